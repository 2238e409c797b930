// How an options run ends on an error: one message on standard error, the
// unfinished files removed, status 1; or, once the writers are done, the
// first failure in tile order, as a run on one thread meets it.
#ifndef TILECUT_RUN_ERROR_H
#define TILECUT_RUN_ERROR_H

#include "write_pool.h"

// Prints "tilecut: MESSAGE" on standard error in place of any progress
// line, removes the unfinished files and ends the run with status 1.
[[noreturn]] void stop(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Ends the run as stop does once the tiles handed to the writers are on
// disk and the lines before them printed; if one of those tiles could not be
// written, that is the failure reported.
[[noreturn]] void stop_after_writes(write_pool *pool, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

#endif
