// Standard output in a buffer of tilecut's own, so that a signal handler can write out what the
// run printed, and writes that a reader who stopped reading cannot block for ever.
#ifndef TILECUT_STANDARD_OUTPUT_H
#define TILECUT_STANDARD_OUTPUT_H

#include <stddef.h>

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

// Hands what the buffer holds to standard output without stdio and without
// waiting, then empties it: a reader that has stopped reading must not keep
// a stopped run alive. Safe to call from a signal handler.
void write_buffered_output();

// Writes all `size` bytes to `fd`, again after an interrupted call; false
// if a write fails. Safe to call from a signal handler.
bool write_all(int fd, const void *bytes, size_t size);

#endif
