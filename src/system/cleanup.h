// How a run ends early: the temporary files that must not outlive the run, and the signals,
// which end the run without leaving any of them and, once the cut has begun, only at a safe point.
#ifndef TILECUT_CLEANUP_H
#define TILECUT_CLEANUP_H

#include <signal.h>
#include <stddef.h>

// For a process that may be broken (a crash inside a library): writes what
// tilecut's standard output buffer still holds and then `message` to `fd`, removes every
// unfinished file and ends with status 1, calling nothing that could need
// the heap. Safe to call from a signal handler.
[[noreturn]] void end_at_once(int fd, const char *message);

// Writes all `size` bytes to `fd`, again after an interrupted call; false
// if a write fails. Safe to call from a signal handler.
bool write_all(int fd, const void *bytes, size_t size);

// How many files may be noted at once (note_unfinished).
const int most_unfinished_files = 256;

// Notes `path` as a file that is about to be made and must be removed if
// the run ends before it is finished. Returns a handle for forget_unfinished,
// or -1 if the path cannot be held (too long, too many at once, made on
// more than 64 threads, or the run is ending and its files are being removed): then it must not be made.
// After a handle, the attempt to make the file must be followed by
// created_unfinished.
int note_unfinished(const char *path);

// The file just noted is made, or could not be: a removal may go on.
void created_unfinished();

// The file noted under `handle` is finished (renamed into place) or gone.
void forget_unfinished(int handle);

// Removes every noted file, once those being made are made, and lets no
// new one be noted; then the directories note_made_directories named, if
// they are empty. Safe to call from a signal handler.
void remove_unfinished_files();

// The run made the directory `path` and those above it down from the first
// `above` characters of the path (which were there): a run that ends before
// it has written a file into them leaves none of them.
void note_made_directories(const char *path, size_t above);

// Gives signal handlers a stack of their own (SA_ONSTACK), so that a stack
// overflow reaches them too.
void use_signal_stack();

// Makes every signal whose default is to end the process remove the
// unfinished files first and then end it as that signal would; signals
// ignored when the process started stay ignored. Writes past a file size
// limit fail instead of killing the run. Called again after the media
// library has started, it takes back the signals that library took.
void handle_fatal_signals();

// Makes standard output a stream that holds its bytes in a buffer of
// tilecut's own (by line on a terminal), so that a signal handler can
// write out what the run printed; every exit writes them. False if it
// could not be set up (standard output is as it was).
bool buffer_standard_output();

// The same for the options run, with writes that never block: each waits
// until the output takes more, and a signal from outside ends that wait, so
// that a reader that has stopped reading cannot keep the signal from taking
// effect.
bool guard_standard_output();

// Writes out what standard output holds: false, with errno set, if it or
// an earlier write of it failed.
bool flush_standard_output();

// The calling thread is about to enter a library that may crash on what
// it reads: until leave_fragile_library, a crash on this thread is that
// library's failure, which writes what standard output holds and `message`
// (kept by the caller) to `fd` and ends with status 1, as end_at_once. A
// crash on any other thread is tilecut's own and ends the run as that
// signal, as ever.
void enter_fragile_library(int fd, const char *message);
void leave_fragile_library();

// From now on a signal from outside waits for the next safe point
// (stop_if_signalled), so that the lines printed so far are not lost; a
// second one ends the run at once. Crashes never wait.
void hold_signals_until_safe_points();

// Whether a signal has come and waits for the next safe point.
bool signal_waiting();

// A safe point: if a signal has come, flushes standard output, removes the
// unfinished files and ends the process with that signal. The error exit
// calls it first: an error while a signal waits is the signal's doing.
void stop_if_signalled();

// Blocks on the calling thread every signal but a crash, saving the mask
// it had in `before`: a thread started now leaves signals from outside to
// the run's thread, which stops its helpers at a safe point, and only ever
// sees its own crash. Restore with pthread_sigmask(SIG_SETMASK, before).
void block_outside_signals(sigset_t *before);

// Ends the holding: a signal that came is acted on now, and later ones at once.
void release_held_signals();

#endif
