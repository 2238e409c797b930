// The run's thread and the helpers claim a band's columns eight at a time from an atomic
// counter, a step of the fork-join pool for each band. A narrow band is cut on the run's thread
// alone.
#include "band_cutter.h"

#include <algorithm>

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
    size_t bytes = tile_bytes(grid.tile_width, grid.tile_height, cutter->rule->rgba);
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
            // An exact repeat before a near one: the one a user expects.
            out->found[column] = find_tile(set, tile, hash, &out->bits[column]);
            if (out->found[column] >= 0 || set.near.tolerance == 0)
                continue;
            near_match match = find_near_tile(set, tile, 0, set.orientations.size(), &probe);
            out->found[column] = match.position;
            out->bits[column] = match.bits;
            out->off[column] = (uint8_t)match.off;
        }
    }
}

}  // namespace

void start_band_cutter(band_cutter *cutter, int helpers)
{
    start_fork_join(&cutter->pool, helpers);
}

void cut_band(band_cutter *cutter, const block_grid &grid, const cut_rule &rule,
              const uint8_t *band, int sheet_width, int band_rows, const tile_set &set,
              cut_band_blocks *out)
{
    size_t columns = (size_t)grid.columns;
    out->tiles.resize(columns * tile_bytes(grid.tile_width, grid.tile_height, rule.rgba));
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
    if (grid.columns <= 2 * columns_a_claim) {
        cut_claimed(cutter);
        return;
    }
    // Small enough to be held without an allocation.
    std::function<void(int)> step = [cutter](int) { cut_claimed(cutter); };
    run_on_all(&cutter->pool, step);
}

void stop_band_cutter(band_cutter *cutter)
{
    stop_fork_join(&cutter->pool);
}
