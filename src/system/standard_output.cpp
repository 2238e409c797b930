// The buffer is filled under the stream's lock and read by a handler through atomics; the options
// run's writes poll first and give up once a signal waits and the reader takes nothing.
#include "standard_output.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "signals.h"

namespace {

// Standard output's bytes wait here, in a buffer of tilecut's own rather
// than the C library's, so that a handler can write out what the run
// printed before it ended. Filled under the stream's lock; `sent` moves on
// with each write, so that a handler that comes during one writes only the
// rest.
struct output_buffer {
    char bytes[1 << 16];
    size_t size = sizeof bytes;  // how much of it is used
    std::atomic<size_t> filled{0};
    std::atomic<size_t> sent{0};
    bool by_line = false;      // a terminal: each line goes out at once
    bool never_block = false;  // the options run's writes (wait_for_output)
};
output_buffer output;

// Whether standard output takes more now, as poll says; an error or a
// closed reader counts, as the write then says why.
bool output_ready(int wait_ms)
{
    struct pollfd ready = {STDOUT_FILENO, POLLOUT, 0};
    return poll(&ready, 1, wait_ms) == 1;
}

volatile sig_atomic_t output_given_up = 0;  // a signal waits and the reader took nothing

// Waits until standard output takes more. A write that would wait for a
// reader that has stopped reading must not keep a signal from taking
// effect: the wait is a ppoll that the signal interrupts (checked with the
// signals blocked, so that none comes between the check and the wait), and
// once a signal waits the reader has half a second to take more, or the
// output is given up and the run ends without the lines it has not taken.
bool wait_for_output()
{
    for (;;) {
        if (output_given_up)
            return false;
        if (output_ready(0))
            return true;
        if (signal_waiting()) {
            if (output_ready(500))
                continue;
            output_given_up = 1;
            return false;
        }
        sigset_t all, before;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &before);
        if (!signal_waiting()) {
            struct pollfd ready = {STDOUT_FILENO, POLLOUT, 0};
            ppoll(&ready, 1, NULL, &before);
        }
        pthread_sigmask(SIG_SETMASK, &before, NULL);
    }
}

// Writes out what the buffer holds; the options run's writes take a pipe's
// PIPE_BUF bytes at a time, each only once poll says they fit, so that no
// write blocks. Once it fails, the rest of the buffer is dropped, as the C library
// drops its buffer, and errno says why.
bool send_filled_output()
{
    bool ok = true;
    for (;;) {
        size_t from = output.sent.load(), to = output.filled.load();
        if (from >= to)
            break;
        if (output.never_block && !wait_for_output()) {
            errno = EINTR;
            ok = false;
            break;
        }
        size_t chunk = to - from;
        if (output.never_block && chunk > PIPE_BUF)
            chunk = PIPE_BUF;
        ssize_t written = write(STDOUT_FILENO, output.bytes + from, chunk);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            ok = false;
            break;
        }
        output.sent.store(from + (size_t)written);
    }
    int reason = errno;
    output.filled.store(0);
    output.sent.store(0);
    errno = reason;
    return ok;
}

// The write function of tilecut's standard output (unbuffered for the C
// library, which hands it every call's bytes): they join the buffer.
ssize_t write_to_buffer(void *, const char *bytes, size_t length)
{
    size_t done = 0;
    while (done < length) {
        size_t filled = output.filled.load();
        if (filled == output.size) {
            if (!send_filled_output())
                return done > 0 ? (ssize_t)done : -1;
            continue;
        }
        size_t part = output.size - filled < length - done ? output.size - filled : length - done;
        memcpy(output.bytes + filled, bytes + done, part);
        output.filled.store(filled + part);
        done += part;
    }
    if (output.by_line && memchr(bytes, '\n', length) != NULL && !send_filled_output())
        return -1;
    return (ssize_t)length;
}

// Makes standard output a stream that writes into tilecut's own buffer.
bool own_standard_output(bool never_block, size_t size)
{
    cookie_io_functions_t functions = {};
    functions.write = write_to_buffer;
    FILE *own = fopencookie(NULL, "w", functions);
    if (own == NULL)
        return false;
    if (setvbuf(own, NULL, _IONBF, 0) != 0 || fflush(stdout) != 0) {
        fclose(own);
        return false;
    }
    // Buffered as the C library buffers standard output: by line on a terminal.
    output.by_line = isatty(STDOUT_FILENO);
    output.never_block = never_block;
    output.size = size < sizeof output.bytes ? size : sizeof output.bytes;
    stdout = own;
    // Every exit writes what is in the buffer, as the C library's exit would.
    static bool flushed_at_exit = false;
    if (!flushed_at_exit && atexit([] { flush_standard_output(); }) == 0)
        flushed_at_exit = true;
    return true;
}

}  // namespace

// A pipe takes PIPE_BUF bytes at once whenever poll says it is ready.
void write_buffered_output()
{
    size_t at = output.sent.load(), end = output.filled.load();
    while (at < end) {
        struct pollfd ready = {STDOUT_FILENO, POLLOUT, 0};
        if (poll(&ready, 1, 0) != 1 || !(ready.revents & POLLOUT))
            break;
        size_t chunk = end - at < PIPE_BUF ? end - at : PIPE_BUF;
        ssize_t written = write(STDOUT_FILENO, output.bytes + at, chunk);
        if (written <= 0)
            break;
        at += (size_t)written;
    }
    output.filled.store(0);
    output.sent.store(0);
}

bool write_all(int fd, const void *bytes, size_t size)
{
    const char *at = (const char *)bytes;
    while (size > 0) {
        ssize_t done = write(fd, at, size);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            return false;
        at += done;
        size -= (size_t)done;
    }
    return true;
}

bool guard_standard_output()
{
    return own_standard_output(true, BUFSIZ);
}

bool buffer_standard_output()
{
    return own_standard_output(false, sizeof output.bytes);
}

bool flush_standard_output()
{
    flockfile(stdout);
    bool ok = send_filled_output();
    int reason = errno;
    ok = fflush(stdout) == 0 && ok && !ferror(stdout);
    funlockfile(stdout);
    errno = reason;
    return ok;
}
