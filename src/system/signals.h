// The signal policy: a crash ends the run at once, named for the thread it happened on; a signal
// from outside ends it without leaving an unfinished file and, once the cut has begun, only at a
// safe point.
#ifndef TILECUT_SIGNALS_H
#define TILECUT_SIGNALS_H

#include <signal.h>

// For a process that may be broken (a crash inside a library): writes what
// tilecut's standard output buffer still holds and then `message` to `fd`, removes every
// unfinished file and ends with status 1, calling nothing that could need
// the heap. Safe to call from a signal handler.
[[noreturn]] void end_at_once(int fd, const char *message);

// Gives signal handlers a stack of their own (SA_ONSTACK), so that a stack
// overflow reaches them too.
void use_signal_stack();

// Makes every signal whose default is to end the process remove the
// unfinished files first and then end it as that signal would; signals
// ignored when the process started stay ignored. Writes past a file size
// limit fail instead of killing the run. Called again after the media
// library has started, it takes back the signals that library took.
void handle_fatal_signals();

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
void delay_signals_until_safe_points();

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

// Ends the delay: a signal that came is acted on now, and later ones at once.
void release_delayed_signals();

#endif
