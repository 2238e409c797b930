// How an options run ends on an error: one message on standard error, the
// unfinished files removed, status 1; or, once the writers are done, the
// first failure in tile order, as a run on one thread meets it.
#include "run_error.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "cleanup.h"

void stop(const char *format, ...)
{
    // A progress line may be showing: the message takes its place.
    if (isatty(STDERR_FILENO))
        fputs("\r\033[K", stderr);
    fputs("tilecut: ", stderr);
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fputc('\n', stderr);
    remove_unfinished_files();
    exit(1);
}

void stop_after_writes(write_pool *pool, const char *format, ...)
{
    char message[8192];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof message, format, args);
    va_end(args);
    std::string error;
    if (!finish_write_pool(pool, &error))
        stop("%s", error.c_str());
    stop("%s", message);
}
