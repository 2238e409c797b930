// A waiting signal is acted on before the message, as the call that failed may have failed
// only through it; the message goes through printf, so it follows the lines already buffered.
#include "classic_fail.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include "signals.h"
#include "unfinished_files.h"

void classic_fail(const char *format, ...)
{
    // A call interrupted by a waiting signal fails: the signal is the cause.
    stop_if_signalled();
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    remove_unfinished_files();
    exit(1);
}
