// Writers encode a tile in memory and put it in an unnamed file; names are given in tile order
// by one thread at a time, but a name nothing has yet is given at once. After a failure, the tiles
// past the last one written in order are written again, one by one, on the run's thread.
#include "write_pool.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <initializer_list>
#include <new>
#include <system_error>

#include "png_io.h"
#include "signals.h"
#include "unfinished_files.h"

namespace {

// Encodes a tile in `scratch` and puts its bytes on disk, not yet named.
// Returns false with `error`; throws std::bad_alloc when memory runs out.
bool prepare_tile(const tile_job &job, tile_encoder *scratch, prepared_file *file,
                  std::string *error)
{
    int channels = job.alpha ? 4 : 3;
    if (job.palette != nullptr)
        encode_palette_tile(job.pixels.data(), job.width, job.height, *job.palette, scratch);
    else
        encode_tile(job.pixels.data(), (size_t)job.width * channels, job.width, job.height,
                    channels, scratch);
    if (prepare_file(job.path.c_str(), scratch->bytes.data(), scratch->size, file))
        return true;
    *error = job.path + ": " + png_write_reason(png_write_error::open);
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

bool write_tile_file(const write_pool *pool, const tile_job &job, tile_encoder *scratch,
                     std::string *error)
{
    prepared_file file;
    return prepare_tile(job, scratch, &file, error) &&
           name_tile(pool, job, scratch->bytes.data(), scratch->size, &file, error);
}

// Prints the lines whose tiles are all written. Called under the lock,
// on the run's thread only, so that lines never interleave.
void print_ready_lines(write_pool *pool)
{
    while (!pool->lines.empty() && pool->lines.front().first <= pool->written_prefix) {
        fputs(pool->lines.front().second.c_str(), stdout);
        fputc('\n', stdout);
        pool->lines.pop_front();
    }
}

// Files the lines of the tiles handed in but not yet passed on among the
// lines to print, each to come right after its tile. Called under the lock,
// before anything later is filed, so that the lines stay in order.
void file_waiting_lines(write_pool *pool)
{
    for (std::pair<long long, tile_job> &tile : pool->waiting) {
        if (tile.second.line.empty())
            continue;
        // Nothing moves if the lines cannot grow.
        pool->lines.emplace_back(tile.first + 1, std::move(tile.second.line));
        tile.second.line.clear();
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

// Tile `sequence` could not be written: it is kept for the run's thread,
// and no writer begins another until that thread has settled it.
void keep_failed(write_pool *pool, long long sequence, tile_job job)
{
    pool->failed.emplace(sequence, std::move(job));
    pool->paused = true;
}

// Names the prepared tiles in order as far as they are ready. One thread
// at a time does it; the others go on preparing.
void name_ready_tiles(write_pool *pool, std::unique_lock<std::mutex> *locked)
{
    if (pool->naming)
        return;
    pool->naming = true;
    try {
        for (auto next = pool->ready.find(pool->written_prefix);
             next != pool->ready.end() && !pool->paused;
             next = pool->ready.find(pool->written_prefix)) {
            long long sequence = next->first;
            ready_tile tile = std::move(next->second);
            pool->ready.erase(next);
            locked->unlock();
            std::string error;
            bool ok = name_tile(pool, tile.job, tile.bytes.data(), tile.bytes.size(),
                                &tile.file, &error);
            locked->lock();
            if (!ok) {
                keep_failed(pool, sequence, std::move(tile.job));
                break;
            }
            pool->written_prefix = sequence + 1;
            take_named_ahead(pool);
            if (pool->run_waiting)
                pool->room_ready.notify_one();
        }
    } catch (const std::bad_alloc &) {
        if (!locked->owns_lock())
            locked->lock();
        pool->naming = false;
        throw;
    }
    pool->naming = false;
}

// A writer's ready tiles and the ones it prepares are open temporary files,
// each noted in the register of unfinished files.
static_assert(most_write_threads * (tiles_ready_a_writer + tiles_taken_at_once) <=
                  most_unfinished_files,
              "the writers' temporary files must fit the register of unfinished files");
// Each writer, and the run's thread, which writes tiles again after a failure.
static_assert(most_write_threads + 1 <= most_file_making_threads,
              "every thread that makes files must have its count in the register");

// Tiles a writer has taken, and what became of each.
struct taken_tiles {
    std::pair<long long, tile_job> jobs[tiles_taken_at_once];
    ready_tile tiles[tiles_taken_at_once];
    bool ok[tiles_taken_at_once] = {};
    bool named[tiles_taken_at_once] = {};
    size_t count = 0;
};

// Tile `i` of `taken` is lost when memory ran out: no file of it may stay.
void lose_tile(taken_tiles *taken, size_t i)
{
    if (taken->named[i])
        unlink(taken->jobs[i].second.path.c_str());
    else
        abandon_prepared_file(&taken->tiles[i].file);
}

// Prepares the tiles a writer has taken and names each, now if nothing has
// its name, else in its turn. Called with the lock let go; returns with it.
void write_taken_tiles(write_pool *pool, std::unique_lock<std::mutex> *locked, taken_tiles *taken,
                       tile_encoder *scratch)
{
    size_t prepared = 0, filed = 0;
    try {
        for (; prepared < taken->count; prepared++) {
            const tile_job &job = taken->jobs[prepared].second;
            ready_tile &tile = taken->tiles[prepared];
            std::string error;
            // Out of memory in the encoder is caught below.
            taken->ok[prepared] = prepare_tile(job, scratch, &tile.file, &error);
            // A name nothing has can be given now, in any order: a failure
            // before it can take it back and leave the disk as it was. Only a
            // name that replaces a file must wait its turn.
            taken->named[prepared] = taken->ok[prepared] &&
                                     name_prepared_file_if_free(&tile.file, job.path.c_str());
            if (taken->ok[prepared] && !taken->named[prepared])
                tile.bytes.assign(scratch->bytes.data(), scratch->bytes.data() + scratch->size);
        }
        locked->lock();
        for (; filed < taken->count; filed++) {
            long long sequence = taken->jobs[filed].first;
            tile_job &job = taken->jobs[filed].second;
            // A map allocates its node before it moves anything in.
            if (!taken->ok[filed]) {
                keep_failed(pool, sequence, std::move(job));
            } else if (taken->named[filed]) {
                pool->named_ahead.emplace(sequence, std::move(job));
            } else {
                taken->tiles[filed].job = std::move(job);
                pool->ready.emplace(sequence, std::move(taken->tiles[filed]));
            }
        }
    } catch (const std::bad_alloc &) {
        // The tiles not yet filed are lost, the one being prepared too; the
        // run's thread ends the run.
        if (!locked->owns_lock())
            locked->lock();
        for (size_t i = filed; i < taken->count && i <= prepared; i++)
            lose_tile(taken, i);
        long long lost = taken->jobs[filed].first;
        if (!pool->out_of_memory || lost < pool->out_of_memory_at) {
            pool->out_of_memory_at = lost;
            pool->out_of_memory_sheet = taken->jobs[filed].second.sheet;
        }
        pool->out_of_memory = true;
        pool->paused = true;
        return;
    }
    // Names are given in tile order, so that the files on disk after a
    // failure are those a run on one thread leaves: every tile before the
    // failed one, and none after it.
    take_named_ahead(pool);
    try {
        name_ready_tiles(pool, locked);
    } catch (const std::bad_alloc &) {
        long long lost = taken->jobs[0].first;
        if (!pool->out_of_memory || lost < pool->out_of_memory_at) {
            pool->out_of_memory_at = lost;
            pool->out_of_memory_sheet = taken->jobs[0].second.sheet;
        }
        pool->out_of_memory = true;
        pool->paused = true;
    }
}

void run_writer(write_pool *pool)
{
    tile_encoder scratch;  // its compressor is made on the first tile
    scratch.compression = pool->compression;
    taken_tiles taken;
    std::unique_lock<std::mutex> locked(pool->lock);
    for (;;) {
        pool->idle_writers++;
        pool->work_ready.wait(locked, [pool] {
            return pool->closing || (!pool->queue.empty() && !pool->paused);
        });
        pool->idle_writers--;
        if (pool->queue.empty() || pool->paused) {
            release_tile_encoder(&scratch);
            return;
        }
        // A share of the queue, so that the idle writers get some too.
        size_t share = pool->queue.size() / (size_t)(pool->idle_writers + 1);
        taken.count = std::max<size_t>(1, std::min(share, (size_t)tiles_taken_at_once));
        for (size_t i = 0; i < taken.count; i++) {
            taken.jobs[i] = std::move(pool->queue.front());
            taken.tiles[i] = ready_tile();
            taken.ok[i] = taken.named[i] = false;
            pool->queue.pop_front();
        }
        pool->taken = taken.jobs[taken.count - 1].first + 1;
        pool->busy++;
        // Waking a thread costs more than the wait saves: only the run's
        // thread waits for room, and only a writer with nothing to do is
        // woken, once the lock is let go so that it need not wait for it.
        bool wake_writer = !pool->queue.empty() && pool->idle_writers > 0;
        bool wake_run = pool->run_waiting;
        locked.unlock();
        if (wake_writer)
            pool->work_ready.notify_one();
        if (wake_run)
            pool->room_ready.notify_one();
        write_taken_tiles(pool, &locked, &taken, &scratch);
        pool->busy--;
        if (pool->run_waiting)
            pool->room_ready.notify_one();
    }
}

// Ends the writers after the tiles they have begun.
void stop_writers(write_pool *pool, std::unique_lock<std::mutex> *locked)
{
    pool->closing = true;
    pool->work_ready.notify_all();
    locked->unlock();
    for (std::thread &worker : pool->workers)
        worker.join();
    pool->workers.clear();
    locked->lock();
}

// Takes back tile `sequence` from wherever it waits, leaving no file of
// it, and moves its job to `again` (if not NULL). A tile a writer lost
// when memory ran out waits nowhere.
void take_back(write_pool *pool, long long sequence,
               std::vector<std::pair<long long, tile_job>> *again)
{
    auto prepared = pool->ready.find(sequence);
    if (prepared != pool->ready.end()) {
        abandon_prepared_file(&prepared->second.file);
        if (again != NULL)
            again->emplace_back(sequence, std::move(prepared->second.job));
        pool->ready.erase(prepared);
        return;
    }
    for (std::map<long long, tile_job> *tiles : {&pool->named_ahead, &pool->failed}) {
        auto it = tiles->find(sequence);
        if (it == tiles->end())
            continue;
        if (tiles == &pool->named_ahead)
            unlink(it->second.path.c_str());
        if (again != NULL)
            again->emplace_back(sequence, std::move(it->second));
        tiles->erase(it);
        return;
    }
}

// A tile could not be written. Beside it, other writers may have filled the
// disk with tiles after it, or taken the space it needed: what failed may
// be no failure of a run on one thread. So, once the writers are idle, every
// tile after the last written in order is taken back (those named ahead
// removed) and written again one at a time, in order, on this thread, as a
// run on one thread writes them; the first that fails there is the run's
// failure. Returns false with failed_at and failure set, or true when all
// were written and the writers may go on. Called under the lock.
bool settle_failure(write_pool *pool, std::unique_lock<std::mutex> *locked)
{
    pool->run_waiting = true;
    pool->room_ready.wait(*locked, [pool] { return pool->busy == 0; });
    pool->run_waiting = false;
    std::vector<std::pair<long long, tile_job>> again;
    for (long long sequence = pool->written_prefix; sequence < pool->taken; sequence++)
        take_back(pool, sequence, pool->out_of_memory ? NULL : &again);
    if (pool->out_of_memory) {
        pool->failed_at = pool->written_prefix;
        pool->failure = pool->out_of_memory_sheet != nullptr
                            ? std::string(pool->out_of_memory_sheet) + ": out of memory"
                            : "out of memory";
        return false;
    }
    for (std::pair<long long, tile_job> &tile : again) {
        std::string why;
        if (!write_tile_file(pool, tile.second, &pool->scratch, &why)) {
            pool->failed_at = tile.first;
            pool->failure = why;
            return false;
        }
        pool->written_prefix = tile.first + 1;
    }
    pool->paused = false;
    if (!pool->queue.empty())
        pool->work_ready.notify_all();
    return true;
}

// After a failure: prints what a run on one thread would have printed
// before it, and says why.
bool report_failure(write_pool *pool, std::unique_lock<std::mutex> *locked, std::string *error)
{
    pool->queue.clear();
    pool->waiting.clear();
    stop_writers(pool, locked);
    print_ready_lines(pool);
    *error = pool->failure;
    return false;
}

// Waits until the writers have written every tile queued, settling any
// failure on the way. Returns false with failed_at and failure set.
bool wait_for_queued(write_pool *pool, std::unique_lock<std::mutex> *locked)
{
    for (;;) {
        pool->run_waiting = true;
        pool->room_ready.wait(*locked, [pool] {
            return pool->paused || (pool->queue.empty() && pool->written_prefix == pool->taken);
        });
        pool->run_waiting = false;
        if (!pool->paused)
            return true;
        if (!settle_failure(pool, locked))
            return false;
    }
}

}  // namespace

thread_split split_jobs(int jobs)
{
    thread_split split;
    if (jobs <= 1)
        return split;
    split.cutters = (jobs - 1) / 3;
    split.writers = jobs - split.cutters;
    return split;
}

long long write_pool_bytes(int threads, tile_compression compression, size_t tile_bytes,
                           int tile_height, size_t path_bytes)
{
    // A tile's file is at most its pixels, a filter byte a row, a few bytes
    // a deflate block and an IDAT chunk, and the chunks around them.
    long long encoded = (long long)tile_bytes + tile_height + (long long)tile_bytes / 256 + 256;
    long long encoder = tile_encoder_bytes(compression, tile_bytes, tile_height);
    long long a_tile = (long long)tile_bytes + encoded + (long long)path_bytes + 256;
    if (threads <= 1)
        return a_tile + encoder;
    // Waiting to be passed on (threads), queued or prepared and waiting for
    // its name (4 a writer, see pass_on_tiles), named ahead of its turn (as
    // many again), being prepared (those a writer takes at once), being named
    // (one) and being handed in (one). The run's thread keeps an encoder too,
    // for the tiles it writes again after a failure.
    return ((1LL + 2 * tiles_ready_a_writer + tiles_taken_at_once) * threads + 2) * a_tile +
           (threads + 1LL) * encoder;
}

write_pool::~write_pool()
{
    std::unique_lock<std::mutex> locked(lock);
    queue.clear();
    stop_writers(this, &locked);
    release_tile_encoder(&scratch);
}

void start_write_pool(write_pool *pool, int threads, tile_compression compression,
                      const std::vector<file_identity> &kept)
{
    pool->threads = threads;
    pool->compression = compression;
    pool->scratch.compression = compression;
    pool->kept = kept;
    if (threads <= 1)
        return;
    // Signals from outside are taken on the run's thread, which stops the
    // writers at a safe point; a writer only ever sees its own crash.
    sigset_t before;
    block_outside_signals(&before);
    try {
        for (int i = 0; i < threads; i++)
            pool->workers.emplace_back(run_writer, pool);
    } catch (const std::system_error &) {
        // No memory for the thread's stack, or no more threads allowed.
        pthread_sigmask(SIG_SETMASK, &before, NULL);
        throw std::bad_alloc();
    } catch (const std::bad_alloc &) {
        pthread_sigmask(SIG_SETMASK, &before, NULL);
        throw;
    }
    pthread_sigmask(SIG_SETMASK, &before, NULL);
}

bool write_tile_later(write_pool *pool, tile_job job, std::string *error)
{
    if (pool->threads > 1) {
        pool->waiting.emplace_back(pool->handed_in++, std::move(job));
        return pool->waiting.size() < (size_t)pool->threads || pass_on_tiles(pool, error);
    }
    std::unique_lock<std::mutex> locked(pool->lock);
    long long sequence = pool->handed_in++;
    std::string why;
    if (!write_tile_file(pool, job, &pool->scratch, &why)) {
        pool->failed_at = sequence;
        pool->failure = why;
        return report_failure(pool, &locked, error);
    }
    pool->written_prefix = sequence + 1;
    print_ready_lines(pool);
    if (!job.line.empty()) {
        fputs(job.line.c_str(), stdout);
        fputc('\n', stdout);
    }
    return true;
}

bool pass_on_tiles(write_pool *pool, std::string *error)
{
    if (pool->waiting.empty())
        return true;
    std::unique_lock<std::mutex> locked(pool->lock);
    // A few tiles a writer wait their turn or their name: enough to keep
    // every writer busy while one names, few enough that the open files
    // (these and one being prepared a writer) stay within the register of
    // unfinished files, which the named fallback uses. Tiles named ahead of
    // their turn are closed, but kept for a failure until their turn: as
    // many again may wait so, a bound of their own, so that the run is not
    // held up each time one writer falls behind.
    size_t room = (size_t)pool->threads * tiles_ready_a_writer, coming = pool->waiting.size();
    for (;;) {
        pool->run_waiting = true;
        pool->room_ready.wait(locked, [pool, room, coming] {
            return (pool->queue.size() + pool->ready.size() + coming <= room &&
                    pool->named_ahead.size() <= room) ||
                   pool->paused;
        });
        pool->run_waiting = false;
        if (!pool->paused)
            break;
        if (!settle_failure(pool, &locked))
            return report_failure(pool, &locked, error);
    }
    file_waiting_lines(pool);
    // Taken out first: if memory runs out halfway, the rest are dropped, not
    // queued again half moved-from when the failing run drains the pool.
    std::vector<std::pair<long long, tile_job>> batch;
    batch.swap(pool->waiting);
    try {
        for (std::pair<long long, tile_job> &tile : batch)
            pool->queue.push_back(std::move(tile));
        print_ready_lines(pool);
    } catch (...) {
        // The failing run waits for the tiles queued so far: the writers
        // must hear of them.
        locked.unlock();
        pool->work_ready.notify_all();
        throw;
    }
    // One writer is woken here; each writer that takes a tile wakes the next.
    bool wake = pool->idle_writers > 0;
    locked.unlock();
    if (wake)
        pool->work_ready.notify_one();
    return true;
}

void print_in_order(write_pool *pool, std::string line)
{
    std::unique_lock<std::mutex> locked(pool->lock);
    file_waiting_lines(pool);
    pool->lines.emplace_back(pool->handed_in, std::move(line));
    print_ready_lines(pool);
}

bool wait_for_writes(write_pool *pool, std::string *error)
{
    if (!pass_on_tiles(pool, error))
        return false;
    std::unique_lock<std::mutex> locked(pool->lock);
    if (pool->threads > 1 && !wait_for_queued(pool, &locked))
        return report_failure(pool, &locked, error);
    print_ready_lines(pool);
    return true;
}

bool finish_write_pool(write_pool *pool, std::string *error)
{
    bool ok = wait_for_writes(pool, error);
    std::unique_lock<std::mutex> locked(pool->lock);
    stop_writers(pool, &locked);
    release_tile_encoder(&pool->scratch);
    print_ready_lines(pool);
    if (!ok)
        return false;
    if (pool->failed_at >= 0) {
        *error = pool->failure;
        return false;
    }
    return true;
}
