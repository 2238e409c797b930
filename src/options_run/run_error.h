// How an options run ends on an error: code below the run reports a
// run_failure, and the run (run_sheets) ends on it once: one message on
// standard error, the unfinished files removed, status 1; or, once the
// writers are done, the first failure in tile order, as a run on one thread
// meets it.
#ifndef TILECUT_RUN_ERROR_H
#define TILECUT_RUN_ERROR_H

#include <string>

#include "write_pool.h"

// Why the run cannot go on, thrown up to the run.
struct run_failure {
    std::string message;  // printed as "tilecut: MESSAGE"
    // The tiles handed to the writers are written and their lines printed
    // before the message; if one of them could not be written, that is the
    // failure reported instead.
    bool after_writes = false;
};

// The text printf would print, of any length.
std::string formatted(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Throws a run_failure with the formatted message.
[[noreturn]] void options_fail(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Throws a run_failure with the formatted message, to be reported once the
// tiles handed to the writers are written.
[[noreturn]] void options_fail_after_writes(const char *format, ...)
    __attribute__((format(printf, 1, 2)));

// Ends the run on `failure`: finishes `pool` first if the failure asks for
// it, prints "tilecut: MESSAGE" on standard error in place of any progress
// line and removes the unfinished files. Returns the run's status, 1.
int end_failed_run(write_pool *pool, const run_failure &failure);

#endif
