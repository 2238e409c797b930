// The helpers wait on a generation number, so that each sees every step once; the owner
// counts them back in before it lets a step's failure unwind the state the step shares.
#include "fork_join.h"

#include <signal.h>

#include <new>
#include <system_error>

#include "signals.h"

namespace {

// `seen` is the step the pool was at when the helper was started: a pool
// started again after a stop has run steps before, and only the next are the
// helper's.
void run_helper(fork_join *pool, int number, long long seen)
{
    std::unique_lock<std::mutex> locked(pool->lock);
    for (;;) {
        pool->work_ready.wait(locked, [pool, seen] {
            return pool->closing || pool->generation != seen;
        });
        if (pool->closing)
            return;
        seen = pool->generation;
        const std::function<void(int)> &step = *pool->step;
        locked.unlock();
        std::exception_ptr failure;
        try {
            step(number);
        } catch (...) {
            failure = std::current_exception();
        }
        locked.lock();
        if (failure && !pool->failure)
            pool->failure = failure;
        if (--pool->busy == 0)
            pool->work_done.notify_all();
    }
}

}  // namespace

fork_join::~fork_join()
{
    stop_fork_join(this);
}

void start_fork_join(fork_join *pool, int helpers)
{
    sigset_t before;
    block_outside_signals(&before);
    try {
        for (int i = 1; i <= helpers; i++)
            pool->helpers.emplace_back(run_helper, pool, i, pool->generation);
    } catch (const std::system_error &) {
        // No memory for a thread's stack, or no more threads allowed.
        pthread_sigmask(SIG_SETMASK, &before, NULL);
        stop_fork_join(pool);
        throw std::bad_alloc();
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &before, NULL);
        stop_fork_join(pool);
        throw;
    }
    pthread_sigmask(SIG_SETMASK, &before, NULL);
}

void run_on_all(fork_join *pool, const std::function<void(int)> &step)
{
    if (pool->helpers.empty()) {
        step(0);
        return;
    }
    {
        std::lock_guard<std::mutex> locked(pool->lock);
        pool->step = &step;
        pool->failure = nullptr;
        pool->busy = (int)pool->helpers.size();
        pool->generation++;
    }
    pool->work_ready.notify_all();
    std::exception_ptr failure;
    try {
        step(0);
    } catch (...) {
        failure = std::current_exception();
    }
    std::unique_lock<std::mutex> locked(pool->lock);
    pool->work_done.wait(locked, [pool] { return pool->busy == 0; });
    pool->step = nullptr;
    if (!failure)
        failure = pool->failure;
    pool->failure = nullptr;
    locked.unlock();
    if (failure)
        std::rethrow_exception(failure);
}

void stop_fork_join(fork_join *pool)
{
    {
        std::lock_guard<std::mutex> locked(pool->lock);
        pool->closing = true;
    }
    pool->work_ready.notify_all();
    for (std::thread &helper : pool->helpers)
        helper.join();
    pool->helpers.clear();
    pool->closing = false;
}
