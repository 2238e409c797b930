// The run's thread and the helpers claim a band's columns eight at a time from an atomic
// counter; a generation number wakes the helpers for each band, and the run waits until all of
// them are idle again. A narrow band is cut on the run's thread alone.
#include "band_cutter.h"

#include <signal.h>

#include <algorithm>
#include <new>

#include "cleanup.h"

namespace {

// Blocks are taken a few at a time: enough to make claiming them cheap,
// few enough to share a band out evenly.
const int columns_a_claim = 8;

// Cuts blocks until none of the band is left.
void cut_claimed(band_cutter *cutter)
{
    const block_grid &grid = *cutter->grid;
    const tile_set &set = *cutter->set;
    cut_band_blocks *out = cutter->out;
    size_t bytes = tile_bytes(grid.tile_width, grid.tile_height, cutter->rule->alpha);
    near_probe probe;
    for (;;) {
        long long first =
            cutter->next_column.fetch_add(columns_a_claim, std::memory_order_relaxed);
        if (first >= grid.columns)
            return;
        long long end = std::min<long long>(first + columns_a_claim, grid.columns);
        for (long long column = first; column < end; column++) {
            uint8_t *tile = &out->tiles[(size_t)column * bytes];
            bool content = cut_block(grid, *cutter->rule, cutter->band, cutter->sheet_width,
                                     cutter->band_rows, (int)column, tile);
            out->content[column] = content;
            if (!content)
                continue;
            uint64_t hash = tile_hash(set.key, tile, bytes);
            out->hashes[column] = hash;
            out->bits[column] = 0;
            out->off[column] = 0;
            if (set.near.tolerance == 0) {
                out->found[column] = find_tile(set, tile, hash, &out->bits[column]);
                continue;
            }
            near_match match = find_near_tile(set, tile, 0, set.orientations.size(), &probe);
            out->found[column] = match.position;
            out->bits[column] = match.bits;
            out->off[column] = (uint8_t)match.off;
        }
    }
}

void run_helper(band_cutter *cutter)
{
    long long seen = 0;
    std::unique_lock<std::mutex> held(cutter->lock);
    for (;;) {
        cutter->work_ready.wait(held, [cutter, seen] {
            return cutter->closing || cutter->generation != seen;
        });
        if (cutter->closing)
            return;
        seen = cutter->generation;
        held.unlock();
        cut_claimed(cutter);
        held.lock();
        if (--cutter->helpers_busy == 0)
            cutter->work_done.notify_one();
    }
}

}  // namespace

band_cutter::~band_cutter()
{
    stop_band_cutter(this);
}

void start_band_cutter(band_cutter *cutter, int helpers)
{
    sigset_t before;
    block_outside_signals(&before);
    try {
        for (int i = 0; i < helpers; i++)
            cutter->helpers.emplace_back(run_helper, cutter);
    } catch (...) {
        // No memory for a thread's stack, or no more threads allowed: out
        // of memory to the run, which stops those started.
        pthread_sigmask(SIG_SETMASK, &before, NULL);
        throw std::bad_alloc();
    }
    pthread_sigmask(SIG_SETMASK, &before, NULL);
}

void cut_band(band_cutter *cutter, const block_grid &grid, const cut_rule &rule,
              const uint8_t *band, int sheet_width, int band_rows, const tile_set &set,
              cut_band_blocks *out)
{
    size_t columns = (size_t)grid.columns;
    out->tiles.resize(columns * tile_bytes(grid.tile_width, grid.tile_height, rule.alpha));
    out->content.resize(columns);
    out->hashes.resize(columns);
    out->found.resize(columns);
    out->bits.resize(columns);
    out->off.resize(columns);
    cutter->grid = &grid;
    cutter->rule = &rule;
    cutter->band = band;
    cutter->sheet_width = sheet_width;
    cutter->band_rows = band_rows;
    cutter->set = &set;
    cutter->out = out;
    cutter->next_column.store(0);
    // A narrow band is cut sooner than helpers wake.
    bool shared = !cutter->helpers.empty() && grid.columns > 2 * columns_a_claim;
    if (shared) {
        std::lock_guard<std::mutex> held(cutter->lock);
        cutter->generation++;
        cutter->helpers_busy = (int)cutter->helpers.size();
        cutter->work_ready.notify_all();
    }
    cut_claimed(cutter);
    if (shared) {
        std::unique_lock<std::mutex> held(cutter->lock);
        cutter->work_done.wait(held, [cutter] { return cutter->helpers_busy == 0; });
    }
}

void stop_band_cutter(band_cutter *cutter)
{
    {
        std::lock_guard<std::mutex> held(cutter->lock);
        cutter->closing = true;
        cutter->work_ready.notify_all();
    }
    for (std::thread &helper : cutter->helpers)
        helper.join();
    cutter->helpers.clear();
}
