// A few threads that each run one step of their owner's work beside the owner's own thread,
// then wait for the next: the owner gets back every step done, or the first failure thrown on
// any thread once all of them have stopped using what the step reads.
#ifndef TILECUT_FORK_JOIN_H
#define TILECUT_FORK_JOIN_H

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

struct fork_join {
    std::vector<std::thread> helpers;
    std::mutex lock;
    std::condition_variable work_ready, work_done;
    long long generation = 0;  // one a step, so that a helper runs each step once
    int busy = 0;
    bool closing = false;
    const std::function<void(int)> *step = nullptr;
    std::exception_ptr failure;  // the first a helper threw in this step

    ~fork_join();  // stops and joins the helpers
};

// Starts `helpers` threads, with the signals from outside blocked so that only the owner's
// thread takes them. A thread that cannot start is std::bad_alloc, the others stopped.
void start_fork_join(fork_join *pool, int helpers);

// Runs step(number) on every helper (1 and up) and on this thread (0), and returns once every
// one has returned. If any threw, the first of this thread's or, failing that, the first of the
// helpers' is thrown here, after all have stopped.
void run_on_all(fork_join *pool, const std::function<void(int)> &step);

void stop_fork_join(fork_join *pool);

#endif
