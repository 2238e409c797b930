// How the classic run ends on an error: its message on standard output,
// the unfinished files removed, status 1.
#ifndef TILECUT_CLASSIC_FAIL_H
#define TILECUT_CLASSIC_FAIL_H

// Prints the message to standard output, removes every unfinished file and
// ends the run with status 1; a signal that waits is acted on first.
[[noreturn]] void classic_fail(const char *format, ...) __attribute__((format(printf, 1, 2)));

#endif
