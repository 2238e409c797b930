// The count walks the bands as the run does, on the calling thread, into a
// set of its own that shares the run's hash key, so that one hash finds a
// block in either.
#include "cut_count.h"

#include <vector>

#include "band_reader.h"
#include "memory_limit.h"
#include "near_index.h"

namespace {

// Whether `tile` repeats a tile of `set`, as the run finds repeats.
bool repeats(const tile_set &set, const uint8_t *tile, uint64_t hash, near_probe *probe)
{
    if (set.count == 0)
        return false;
    uint32_t bits = 0;
    if (find_tile(set, tile, hash, &bits) >= 0)
        return true;
    return set.near.tolerance > 0 &&
           find_near_tile(set, tile, 0, set.orientations.size(), probe).position >= 0;
}

}  // namespace

bool count_cut(sheet *s, const block_grid &grid, const count_rule &how, const tile_set &known,
               long long most_tiles, long long most_bytes, cut_count *out, std::string *error,
               const weight_bound *weight, const std::atomic<long long> *most_tiles_now,
               const std::function<bool()> &go_on)
{
    *out = cut_count();
    tile_set found = make_tile_set(known.tile_bytes, 0);
    found.key = known.key;
    allow_orientations(&found, grid.tile_width, grid.tile_height, how.rule.rgba ? 4 : 3,
                       how.flips, how.rotations);
    if (how.tolerance > 0)
        allow_near_repeats(&found, how.tolerance);
    long long band_bytes = band_reader_bytes(grid, s->width);
    std::vector<uint8_t> tile(known.tile_bytes);
    near_probe probe;
    // A sheet held whole is counted where it lies: -t auto counts many
    // grids, most of them stopped a few bands in, and a reader would copy
    // bands ahead for each.
    band_reader reader;
    bool held = s->read_whole;
    if (!held)
        start_band_reader(&reader, s, grid);
    size_t row_bytes = (size_t)s->width * 4;
    for (int row = 0; row < grid.rows && !out->stopped; row++) {
        if (go_on && !go_on()) {
            out->stopped = true;
            break;
        }
        const uint8_t *band = held ? &s->rgba[(size_t)block_top(grid, row) * row_bytes]
                                   : next_band(&reader, row, error);
        if (band == NULL)
            return false;
        int rows = block_rows_inside(grid, row);
        for (int column = 0; column < grid.columns; column++) {
            if (!cut_block(grid, how.rule, band, s->width, rows, column, tile.data()))
                continue;
            out->blocks++;
            bool whole = rows == grid.tile_height &&
                         block_left(grid, column) + grid.tile_width <= grid.right;
            out->whole_blocks += whole;
            uint64_t hash = tile_hash(known.key, tile.data(), tile.size());
            bool repeat = repeats(known, tile.data(), hash, &probe) ||
                          repeats(found, tile.data(), hash, &probe);
            if (!repeat) {
                add_tile(&found, tile.data(), hash);
                out->tiles++;
                out->whole_tiles += whole;
            }
            if (weight != NULL &&
                out->whole_tiles * weight->per_tile + out->blocks > weight->most) {
                out->stopped = out->outweighed = true;
                break;
            }
            if (repeat)
                continue;
            if (out->tiles > most_tiles ||
                (most_tiles_now != NULL &&
                 out->tiles > most_tiles_now->load(std::memory_order_relaxed)) ||
                band_bytes + tile_set_bytes(found, (long long)found.count) > most_bytes) {
                out->stopped = true;
                break;
            }
        }
        if (!held)
            release_band(&reader);
    }
    if (!held)
        stop_band_reader(&reader);
    return true;
}
