// How a run ends early: the one error exit, the temporary files that must
// not outlive the run, and the signals that would otherwise leave them.
#include "cleanup.h"

#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace {

// Plain arrays with an atomic state each, so that a signal handler can read
// them while any thread notes or forgets a file.
enum slot_state { FREE, FILLING, NOTED };
struct unfinished_slot {
    std::atomic<int> state{FREE};
    char path[PATH_MAX];
};
unfinished_slot unfinished[64];

void stop_on_signal(int number)
{
    remove_unfinished_files();
    signal(number, SIG_DFL);
    raise(number);
}

}  // namespace

void fail(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    remove_unfinished_files();
    exit(1);
}

int note_unfinished(const char *path)
{
    size_t length = strlen(path);
    if (length >= PATH_MAX)
        return -1;
    for (int i = 0; i < (int)(sizeof unfinished / sizeof unfinished[0]); i++) {
        int expected = FREE;
        if (unfinished[i].state.compare_exchange_strong(expected, FILLING)) {
            memcpy(unfinished[i].path, path, length + 1);
            unfinished[i].state.store(NOTED);
            return i;
        }
    }
    return -1;
}

void forget_unfinished(int handle)
{
    if (handle >= 0)
        unfinished[handle].state.store(FREE);
}

void remove_unfinished_files()
{
    for (unfinished_slot &slot : unfinished) {
        int expected = NOTED;
        if (slot.state.compare_exchange_strong(expected, FILLING)) {
            unlink(slot.path);
            slot.state.store(FREE);
        }
    }
}

void remove_unfinished_files_on_signals()
{
    // SDL turns SIGINT and SIGTERM into quit events, which nothing here reads,
    // unless a handler is already in place.
    signal(SIGINT, stop_on_signal);
    signal(SIGTERM, stop_on_signal);
    signal(SIGHUP, stop_on_signal);
    // Past a file size limit, writes then fail and are reported.
    signal(SIGXFSZ, SIG_IGN);
}
