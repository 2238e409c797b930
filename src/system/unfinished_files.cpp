// What a signal handler reads is plain arrays and atomics: the register of unfinished files and
// each thread's count of the files it is making, which the removal waits out on a futex.
#include "unfinished_files.h"

#include <limits.h>
#include <linux/futex.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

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
creating_thread creating_threads[most_file_making_threads];
// Bumped by every creation that ends once the register is closed: the
// removal sleeps on it (a futex) until no other thread is making a file.
std::atomic<int> creations_ended{0};
static_assert(sizeof(std::atomic<int>) == sizeof(int), "a futex is an int");

// This thread's entry, taken at its first file and kept. A plain pointer,
// so that a handler may read it.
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

}  // namespace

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
