// A failure is formatted with vsnprintf and thrown as a run_failure; only end_failed_run
// prints, once it has erased a progress line and, after writes, waited for the writers.
#include "run_error.h"

#include <stdarg.h>
#include <stdio.h>
#include <unistd.h>

#include "unfinished_files.h"

namespace {

std::string formatted_from(const char *format, va_list args)
{
    va_list again;
    va_copy(again, args);
    int size = vsnprintf(NULL, 0, format, again);
    va_end(again);
    std::string text(size > 0 ? (size_t)size : 0, '\0');
    if (size > 0)
        vsnprintf(&text[0], (size_t)size + 1, format, args);
    return text;
}

}  // namespace

std::string formatted(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = formatted_from(format, args);
    va_end(args);
    return text;
}

void options_fail(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    run_failure failure{formatted_from(format, args), false};
    va_end(args);
    throw failure;
}

void options_fail_after_writes(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    run_failure failure{formatted_from(format, args), true};
    va_end(args);
    throw failure;
}

int end_failed_run(write_pool *pool, const run_failure &failure)
{
    std::string message = failure.message;
    std::string error;
    if (failure.after_writes && !finish_write_pool(pool, &error))
        message = error;
    // A progress line may be showing: the message takes its place.
    if (isatty(STDERR_FILENO))
        fputs("\r\033[K", stderr);
    fprintf(stderr, "tilecut: %s\n", message.c_str());
    remove_unfinished_files();
    return 1;
}
