// What a signal handler reads is plain arrays and atomics: the register of unfinished files,
// tilecut's own buffer of standard output, and each thread's count of the files it is making, which
// the removal waits out on a futex. A signal from outside waits for a safe point.
#include "cleanup.h"

#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <linux/futex.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <initializer_list>

namespace {

// Plain arrays with an atomic state each, so that a signal handler can read
// them while any thread notes or forgets a file.
enum slot_state { FREE, FILLING, NOTED };
struct unfinished_slot {
    std::atomic<int> state{FREE};
    char path[PATH_MAX];
};
unfinished_slot unfinished[most_unfinished_files];
// Once the files are being removed no new one may be made, and one being
// made (noted, not yet created) is waited for, so that none outlives the
// removal. Each thread that makes files counts its own creations in a
// register entry of its own, which only it writes: a handler on a thread
// that is itself making one leaves that thread's entry out, as the thread
// cannot go on, whatever point of the count it was stopped at.
std::atomic<bool> registry_closed{false};
struct creating_thread {
    std::atomic<bool> taken{false};
    std::atomic<int> creating{0};
};
creating_thread creating_threads[64];
// Bumped by every creation that ends once the register is closed: the
// removal sleeps on it (a futex) until no other thread is making a file.
std::atomic<int> creations_ended{0};
static_assert(sizeof(std::atomic<int>) == sizeof(int), "a futex is an int");

// This thread's entry, taken at its first file and kept: a run starts at
// most 32 writers. A plain pointer, so that a handler may read it.
thread_local creating_thread *own_entry = nullptr;

creating_thread *this_threads_entry()
{
    if (own_entry == nullptr)
        for (creating_thread &entry : creating_threads) {
            bool expected = false;
            if (entry.taken.compare_exchange_strong(expected, true)) {
                own_entry = &entry;
                break;
            }
        }
    return own_entry;
}

// Whether a thread other than the caller is making a file.
bool others_creating()
{
    const creating_thread *own = own_entry;
    for (const creating_thread &entry : creating_threads)
        if (&entry != own && entry.creating.load() > 0)
            return true;
    return false;
}

// The output directory and how much of its path the run made (mkdir -p),
// removed if the run ends with them empty.
char made_directory[PATH_MAX];
size_t made_above = 0;  // the length of the part of its path that was there
std::atomic<bool> directories_made{false};

// Removes the directories the run made, deepest first, while they are empty.
void remove_made_directories()
{
    if (!directories_made.load())
        return;
    size_t from = made_above;
    char path[PATH_MAX];
    memcpy(path, made_directory, sizeof path);
    size_t length = strlen(path);
    for (;;) {
        while (length > from && path[length - 1] == '/')
            length--;
        path[length] = '\0';
        if (length <= from || rmdir(path) != 0)
            return;
        while (length > from && path[length - 1] != '/')
            length--;
    }
}

// Signals that a fault of the process itself raises: they cannot wait, as
// the code that raised them cannot go on. An abort is the C library finding
// its heap broken.
const int crash_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT};

// Set on a thread while it is inside a library that may crash on what it
// reads: a crash there is that library's failure on the input, said with
// this message, and not tilecut's own. Plain thread-locals, which the
// handler on the thread that crashed reads.
thread_local int library_message_fd = -1;
thread_local const char *library_message = nullptr;

volatile sig_atomic_t holding = 0;         // signals from outside wait for a safe point
volatile sig_atomic_t pending_signal = 0;  // the signal that is waiting, or 0
bool looked_at_start = false;
bool ignored_at_start[NSIG];

bool is_crash_signal(int number)
{
    for (int crash : crash_signals)
        if (number == crash)
            return true;
    return false;
}

// Whether the default action of `number` ends the process.
bool ends_the_process(int number)
{
    switch (number) {
    case SIGKILL:
    case SIGSTOP:
    case SIGCHLD:
    case SIGCONT:
    case SIGTSTP:
    case SIGTTIN:
    case SIGTTOU:
    case SIGURG:
    case SIGWINCH:
        return false;
    default:
        return true;
    }
}

// Standard output's bytes wait here, in a buffer of tilecut's own rather
// than the C library's, so that a handler can write out what the run
// printed before it ended. Filled under the stream's lock; `sent` moves on
// with each write, so that a handler that comes during one writes only the
// rest.
struct output_buffer {
    char bytes[1 << 16];
    size_t size = sizeof bytes;  // how much of it is used
    std::atomic<size_t> held{0};
    std::atomic<size_t> sent{0};
    bool by_line = false;      // a terminal: each line goes out at once
    bool never_block = false;  // the options run's writes (wait_for_output)
};
output_buffer output;

// Hands what the buffer holds to the file without stdio, which a handler
// must not call, and without waiting: a reader that has stopped reading
// must not keep a stopped run alive. A pipe takes PIPE_BUF bytes at once
// whenever poll says it is ready.
void write_buffered_output()
{
    size_t at = output.sent.load(), end = output.held.load();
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
    output.held.store(0);
    output.sent.store(0);
}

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
        if (pending_signal != 0) {
            if (output_ready(500))
                continue;
            output_given_up = 1;
            return false;
        }
        sigset_t all, before;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &before);
        if (pending_signal == 0) {
            struct pollfd ready = {STDOUT_FILENO, POLLOUT, 0};
            ppoll(&ready, 1, NULL, &before);
        }
        pthread_sigmask(SIG_SETMASK, &before, NULL);
    }
}

// Writes out what the buffer holds; the options run's writes take a pipe's
// PIPE_BUF bytes at a time, each only once poll says they fit, so that no
// write blocks. Once it fails, what is held is dropped, as the C library
// drops its buffer, and errno says why.
bool send_held_output()
{
    bool ok = true;
    for (;;) {
        size_t from = output.sent.load(), to = output.held.load();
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
    output.held.store(0);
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
        size_t held = output.held.load();
        if (held == output.size) {
            if (!send_held_output())
                return done > 0 ? (ssize_t)done : -1;
            continue;
        }
        size_t part = output.size - held < length - done ? output.size - held : length - done;
        memcpy(output.bytes + held, bytes + done, part);
        output.held.store(held + part);
        done += part;
    }
    if (output.by_line && memchr(bytes, '\n', length) != NULL && !send_held_output())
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
    // Every exit writes what is held, as the C library's exit would.
    static bool flushed_at_exit = false;
    if (!flushed_at_exit && atexit([] { flush_standard_output(); }) == 0)
        flushed_at_exit = true;
    return true;
}

[[noreturn]] void end_by(int number)
{
    remove_unfinished_files();
    signal(number, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, number);
    pthread_sigmask(SIG_UNBLOCK, &only, NULL);
    raise(number);
    _exit(128 + number);  // not reached: the default action ends the process
}

void on_signal(int number)
{
    if (is_crash_signal(number)) {
        // Named for the thread it happened on.
        if (library_message != nullptr)
            end_at_once(library_message_fd, library_message);
        end_by(number);
    }
    if (holding && pending_signal == 0) {
        pending_signal = number;
        return;
    }
    write_buffered_output();
    end_by(number);
}

bool crash_handled[NSIG];  // a crash signal that on_signal has

void handle_signal(int number)
{
    struct sigaction handler = {};
    handler.sa_handler = on_signal;
    // SA_RESTART: a write of standard output that a waiting signal
    // interrupted would lose its lines. SA_ONSTACK: a stack overflow is
    // caught too.
    handler.sa_flags = SA_RESTART | SA_ONSTACK;
    sigfillset(&handler.sa_mask);  // one handler at a time
    // Fails on the C library's own signals.
    if (sigaction(number, &handler, NULL) == 0 && is_crash_signal(number))
        crash_handled[number] = true;
}

}  // namespace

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

void end_at_once(int fd, const char *message)
{
    write_buffered_output();
    write_all(fd, message, strlen(message));
    remove_unfinished_files();
    _exit(1);
}

int note_unfinished(const char *path)
{
    size_t length = strlen(path);
    if (length >= PATH_MAX)
        return -1;
    creating_thread *own = this_threads_entry();
    if (own == nullptr)
        return -1;
    // Counted before the register is looked at: a removal that begins
    // after this either sees the count or is seen here.
    own->creating.fetch_add(1);
    if (registry_closed.load()) {
        created_unfinished();
        return -1;
    }
    for (int i = 0; i < (int)(sizeof unfinished / sizeof unfinished[0]); i++) {
        int expected = FREE;
        if (unfinished[i].state.compare_exchange_strong(expected, FILLING)) {
            memcpy(unfinished[i].path, path, length + 1);
            unfinished[i].state.store(NOTED);
            return i;
        }
    }
    created_unfinished();
    return -1;
}

void created_unfinished()
{
    own_entry->creating.fetch_sub(1);
    if (registry_closed.load()) {
        creations_ended.fetch_add(1);
        syscall(SYS_futex, &creations_ended, FUTEX_WAKE_PRIVATE, INT_MAX, NULL, NULL, 0);
    }
}

void forget_unfinished(int handle)
{
    // A handler removing the file holds the slot; it frees it itself.
    int expected = NOTED;
    if (handle >= 0)
        unfinished[handle].state.compare_exchange_strong(expected, FREE);
}

void remove_unfinished_files()
{
    registry_closed.store(true);
    // Sleeps until no other thread is making a file. Those threads go on
    // running whatever this one does (a crash is handled on the thread
    // that crashed), and making a file is one call, so each ends.
    for (;;) {
        int ended = creations_ended.load();
        if (!others_creating())
            break;
        syscall(SYS_futex, &creations_ended, FUTEX_WAIT_PRIVATE, ended, NULL, NULL, 0);
    }
    for (unfinished_slot &slot : unfinished) {
        int expected = NOTED;
        if (slot.state.compare_exchange_strong(expected, FILLING)) {
            unlink(slot.path);
            slot.state.store(FREE);
        }
    }
    remove_made_directories();
}

void note_made_directories(const char *path, size_t above)
{
    size_t length = strlen(path);
    if (length >= PATH_MAX || above >= length)
        return;
    memcpy(made_directory, path, length + 1);
    made_above = above;
    directories_made.store(true);
}

void use_signal_stack()
{
    static char signal_stack[65536];
    stack_t alternate = {};
    alternate.ss_sp = signal_stack;
    alternate.ss_size = sizeof signal_stack;
    sigaltstack(&alternate, NULL);
}

void handle_fatal_signals()
{
    use_signal_stack();
    for (int number = 1; number < NSIG; number++) {
        if (!ends_the_process(number))
            continue;
        // A signal ignored by whoever started the run (nohup, a shell's
        // background job) stays ignored.
        if (!looked_at_start) {
            struct sigaction before;
            ignored_at_start[number] =
                sigaction(number, NULL, &before) == 0 && before.sa_handler == SIG_IGN;
        }
        if (ignored_at_start[number])
            continue;
        // Past a file size limit writes then fail and are reported.
        if (number == SIGXFSZ)
            signal(SIGXFSZ, SIG_IGN);
        else
            handle_signal(number);
    }
    looked_at_start = true;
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
    bool ok = send_held_output();
    int reason = errno;
    ok = fflush(stdout) == 0 && ok && !ferror(stdout);
    funlockfile(stdout);
    errno = reason;
    return ok;
}

void enter_fragile_library(int fd, const char *message)
{
    // A crash there must reach the handler, even one ignored at the start.
    for (int crash : crash_signals)
        if (!crash_handled[crash])
            handle_signal(crash);
    library_message_fd = fd;
    library_message = message;
}

void leave_fragile_library()
{
    library_message = nullptr;
}

void hold_signals_until_safe_points()
{
    holding = 1;
}

bool signal_waiting()
{
    return pending_signal != 0;
}

void stop_if_signalled()
{
    int number = pending_signal;
    if (number == 0)
        return;
    // The reader gets every line: a signal that comes while this waits for
    // it ends the run at once.
    holding = 0;
    flush_standard_output();
    end_by(number);
}

void release_held_signals()
{
    holding = 0;
    stop_if_signalled();
}

void block_outside_signals(sigset_t *before)
{
    sigset_t ending;
    sigfillset(&ending);
    for (int crash : crash_signals)
        sigdelset(&ending, crash);
    pthread_sigmask(SIG_BLOCK, &ending, before);
}
