// How a run ends early: the one error exit, the temporary files that must
// not outlive the run, and the signals that would otherwise leave them.
#ifndef TILECUT_CLEANUP_H
#define TILECUT_CLEANUP_H

// Prints the message to standard output, removes every unfinished file and
// ends the run with status 1.
[[noreturn]] void fail(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Notes `path` as a file that is being written and must be removed if the
// run ends before it is finished. Returns a handle for forget_unfinished, or
// -1 if the path cannot be held (too long, or too many at once).
int note_unfinished(const char *path);

// The file noted under `handle` is finished (renamed into place) or gone.
void forget_unfinished(int handle);

// Removes every noted file. Safe to call from a signal handler.
void remove_unfinished_files();

// Makes the signals that end the process remove the unfinished files first,
// and makes writes past a file size limit fail instead of killing the run.
void remove_unfinished_files_on_signals();

#endif
