// Writing new tiles on a pool of threads while the run goes on cutting. The
// run decides every tile's number, so which tiles are written, under which
// names, and what is printed do not depend on the number of threads; a line
// handed to the pool is printed once every tile handed in before it is on
// disk, so standard output comes out in the same order for any number.
#include "write_pool.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "blocks.h"
#include "cleanup.h"
#include "png_io.h"

// A writer's ready tiles and the one it prepares are open temporary files,
// each noted in the register of unfinished files.
static_assert(most_write_threads * (tiles_ready_a_writer + 1) <= most_unfinished_files,
              "the writers' temporary files must fit the register of unfinished files");

namespace {

// Encodes a tile in `scratch` and puts its bytes on disk, not yet named.
// Returns false with `error`.
bool prepare_tile(const tile_job &job, png_memory *scratch, prepared_file *file,
                  std::string *error)
{
    size_t row_bytes = (size_t)job.width * (job.alpha ? 4 : 3);
    const uint8_t *rows[most_tile_side];  // --tile-size takes no higher tile
    for (int y = 0; y < job.height; y++)
        rows[y] = job.pixels.data() + y * row_bytes;
    png_write_error failure = encode_png_tile(rows, job.width, job.height,
                                              job.alpha ? png_colour::rgba : png_colour::rgb,
                                              scratch);
    if (failure == png_write_error::none && !prepare_file(job.path.c_str(), scratch->bytes,
                                                          scratch->size, file))
        failure = png_write_error::open;
    if (failure == png_write_error::none)
        return true;
    *error = job.path + ": " + png_write_reason(failure);
    return false;
}

// Gives a prepared tile its name. Returns false with `error`.
bool name_tile(const write_pool *pool, const tile_job &job, const uint8_t *bytes, size_t size,
               prepared_file *file, std::string *error)
{
    bool kept = false;
    if (name_prepared_file(file, job.path.c_str(), bytes, size, pool->kept, &kept))
        return true;
    *error = job.path + ": " + png_write_reason(kept ? png_write_error::kept
                                                     : png_write_error::finish);
    return false;
}

bool write_tile_file(const write_pool *pool, const tile_job &job, png_memory *scratch,
                     std::string *error)
{
    prepared_file file;
    return prepare_tile(job, scratch, &file, error) &&
           name_tile(pool, job, scratch->bytes, scratch->size, &file, error);
}

// Prints the lines whose tiles are all written. Called with the lock held,
// on the run's thread only, so that lines never interleave.
void print_ready_lines(write_pool *pool)
{
    while (!pool->lines.empty() && pool->lines.front().first <= pool->written_prefix) {
        fputs(pool->lines.front().second.c_str(), stdout);
        fputc('\n', stdout);
        pool->lines.pop_front();
    }
}

// Moves written_prefix past the tiles named ahead that now follow it.
void take_named_ahead(write_pool *pool)
{
    for (auto it = pool->named_ahead.begin();
         it != pool->named_ahead.end() && it->first == pool->written_prefix;
         it = pool->named_ahead.erase(it))
        pool->written_prefix++;
}

// Tile `sequence`, the next in order, is done: named, or failed with
// `error`. A failure abandons every tile prepared past it and takes back
// every one named ahead of it, as a run on one thread never begins them.
void mark_done(write_pool *pool, long long sequence, bool ok, const std::string &error)
{
    if (ok) {
        pool->written_prefix = sequence + 1;
        take_named_ahead(pool);
        return;
    }
    // The lowest failure is the one a run on one thread meets first;
    // written_prefix stops before it.
    if (pool->failed_at < 0 || sequence < pool->failed_at) {
        pool->failed_at = sequence;
        pool->failure = error;
    }
    for (auto it = pool->ready.upper_bound(pool->failed_at); it != pool->ready.end();) {
        abandon_prepared_file(&it->second.file);
        it = pool->ready.erase(it);
    }
    for (auto it = pool->named_ahead.upper_bound(pool->failed_at); it != pool->named_ahead.end();) {
        unlink(it->second.c_str());
        it = pool->named_ahead.erase(it);
    }
}

// Names the prepared tiles in order as far as they are ready. One thread
// at a time does it; the others go on preparing.
void name_ready_tiles(write_pool *pool, std::unique_lock<std::mutex> *held)
{
    if (pool->naming)
        return;
    pool->naming = true;
    for (auto next = pool->ready.find(pool->written_prefix); next != pool->ready.end();
         next = pool->ready.find(pool->written_prefix)) {
        long long sequence = next->first;
        ready_tile tile = std::move(next->second);
        pool->ready.erase(next);
        held->unlock();
        std::string error;
        bool ok = name_tile(pool, tile.job, tile.bytes.data(), tile.bytes.size(), &tile.file,
                            &error);
        held->lock();
        mark_done(pool, sequence, ok, error);
        if (pool->run_waiting)
            pool->room_ready.notify_one();
        if (!ok)
            break;
    }
    pool->naming = false;
}

void run_writer(write_pool *pool)
{
    png_memory scratch;
    std::unique_lock<std::mutex> held(pool->lock);
    for (;;) {
        pool->idle_writers++;
        pool->work_ready.wait(held, [pool] { return pool->closing || !pool->queue.empty(); });
        pool->idle_writers--;
        if (pool->queue.empty()) {
            release_png_memory(&scratch);
            return;
        }
        std::pair<long long, tile_job> next = std::move(pool->queue.front());
        pool->queue.pop_front();
        if (!pool->queue.empty() && pool->idle_writers > 0)
            pool->work_ready.notify_one();
        // Waking a thread costs more than the wait saves: only the run's
        // thread waits for room, and only a writer with nothing to do is woken.
        if (pool->run_waiting)
            pool->room_ready.notify_one();
        // Once a tile has failed, the run ends: later ones are not begun.
        long long sequence = next.first;
        if (pool->failed_at >= 0 && pool->failed_at < sequence)
            continue;
        held.unlock();
        std::string error;
        ready_tile tile;
        bool ok = prepare_tile(next.second, &scratch, &tile.file, &error);
        // A name nothing has can be given now, in any order: a failure
        // before it can take it back and leave the disk as it was. Only a
        // name that replaces a file must wait its turn.
        bool named = ok && name_prepared_file_if_free(&tile.file, next.second.path.c_str());
        if (ok && !named)
            tile.bytes.assign(scratch.bytes, scratch.bytes + scratch.size);
        held.lock();
        if (!ok) {
            mark_done(pool, sequence, false, error);
        } else if (pool->failed_at >= 0 && pool->failed_at < sequence) {
            if (named)
                unlink(next.second.path.c_str());
            else
                abandon_prepared_file(&tile.file);
        } else if (named) {
            pool->named_ahead.emplace(sequence, std::move(next.second.path));
            take_named_ahead(pool);
            name_ready_tiles(pool, &held);
        } else {
            // Names are given in tile order, so that the files on disk after
            // a failure are those a run on one thread leaves: every tile
            // before the failed one, and none after it.
            tile.job = std::move(next.second);
            pool->ready.emplace(sequence, std::move(tile));
            name_ready_tiles(pool, &held);
        }
        if (pool->run_waiting)
            pool->room_ready.notify_one();
    }
}

// Ends the writers after the tiles they have begun.
void stop_writers(write_pool *pool, std::unique_lock<std::mutex> *held)
{
    pool->closing = true;
    pool->work_ready.notify_all();
    held->unlock();
    for (std::thread &worker : pool->workers)
        worker.join();
    pool->workers.clear();
    held->lock();
}

// After a failure: prints what a run on one thread would have printed
// before it, and says why.
bool report_failure(write_pool *pool, std::unique_lock<std::mutex> *held, std::string *error)
{
    stop_writers(pool, held);
    print_ready_lines(pool);
    *error = pool->failure;
    return false;
}

}  // namespace

void start_write_pool(write_pool *pool, int threads, const std::vector<file_identity> &kept)
{
    pool->threads = threads;
    pool->kept = kept;
    if (threads <= 1)
        return;
    // Signals from outside are taken on the run's thread, which stops the
    // writers at a safe point; a writer only ever sees its own crash.
    sigset_t before;
    block_outside_signals(&before);
    for (int i = 0; i < threads; i++)
        pool->workers.emplace_back(run_writer, pool);
    pthread_sigmask(SIG_SETMASK, &before, NULL);
}

bool write_tile_later(write_pool *pool, tile_job job, std::string *error)
{
    if (pool->threads > 1) {
        pool->waiting.emplace_back(pool->handed_in++, std::move(job));
        return pool->waiting.size() < (size_t)pool->threads || pass_on_tiles(pool, error);
    }
    std::unique_lock<std::mutex> held(pool->lock);
    long long sequence = pool->handed_in++;
    std::string why;
    bool ok = write_tile_file(pool, job, &pool->scratch, &why);
    mark_done(pool, sequence, ok, why);
    if (!ok)
        return report_failure(pool, &held, error);
    print_ready_lines(pool);
    return true;
}

bool pass_on_tiles(write_pool *pool, std::string *error)
{
    if (pool->waiting.empty())
        return true;
    std::unique_lock<std::mutex> held(pool->lock);
    // A few tiles a writer wait their turn or their name: enough to keep
    // every writer busy while one names, few enough that the open files
    // (these and one being prepared a writer) stay within the register of
    // unfinished files, which the named fallback uses.
    size_t room = (size_t)pool->threads * tiles_ready_a_writer, coming = pool->waiting.size();
    pool->run_waiting = true;
    pool->room_ready.wait(held, [pool, room, coming] {
        return pool->queue.size() + pool->ready.size() + coming <= room || pool->failed_at >= 0;
    });
    pool->run_waiting = false;
    if (pool->failed_at >= 0) {
        pool->waiting.clear();
        return report_failure(pool, &held, error);
    }
    // Taken out first: if memory runs out halfway, the rest are dropped, not
    // queued again half moved-from when the failing run drains the pool.
    std::vector<std::pair<long long, tile_job>> batch;
    batch.swap(pool->waiting);
    for (std::pair<long long, tile_job> &tile : batch)
        pool->queue.push_back(std::move(tile));
    // One writer is woken here; each writer that takes a tile wakes the next.
    if (pool->idle_writers > 0)
        pool->work_ready.notify_one();
    print_ready_lines(pool);
    return true;
}

void print_in_order(write_pool *pool, std::string line)
{
    std::unique_lock<std::mutex> held(pool->lock);
    pool->lines.emplace_back(pool->handed_in, std::move(line));
    print_ready_lines(pool);
}

bool finish_write_pool(write_pool *pool, std::string *error)
{
    if (!pass_on_tiles(pool, error)) {
        release_png_memory(&pool->scratch);
        return false;
    }
    std::unique_lock<std::mutex> held(pool->lock);
    stop_writers(pool, &held);
    release_png_memory(&pool->scratch);
    print_ready_lines(pool);
    if (pool->failed_at >= 0) {
        *error = pool->failure;
        return false;
    }
    return true;
}
