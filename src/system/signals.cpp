// What a handler reads is plain thread-locals and sig_atomic_t flags; a handler writes out what
// standard output holds and removes the unfinished files before the signal ends the process.
#include "signals.h"

#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "standard_output.h"
#include "unfinished_files.h"

namespace {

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

volatile sig_atomic_t delaying = 0;        // signals from outside wait for a safe point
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
    if (delaying && pending_signal == 0) {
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

void end_at_once(int fd, const char *message)
{
    write_buffered_output();
    write_all(fd, message, strlen(message));
    remove_unfinished_files();
    _exit(1);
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

void delay_signals_until_safe_points()
{
    delaying = 1;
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
    delaying = 0;
    flush_standard_output();
    end_by(number);
}

void release_delayed_signals()
{
    delaying = 0;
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
