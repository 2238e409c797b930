// Cutting the blocks of one band on several threads: each block becomes
// its tile, the test for emptiness, the tile's hash and the tile of the set
// it repeats, in its own slot, so the run can then take them in block order
// and decide the rest of the repeats and the numbers alone, the same for
// any number of threads.
#ifndef TILECUT_BAND_CUTTER_H
#define TILECUT_BAND_CUTTER_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <vector>

#include "blocks.h"
#include "fork_join.h"
#include "tile_set.h"

// A band's blocks, cut: block c's tile at c * tile bytes, whether it holds
// anything, and for a block that does, its tile_hash and what find_tile
// gives for it in the set as it was when the band was cut (the tile's
// position or -1, and the flip bits), or with --tolerance, where find_tile
// finds none, what find_near_tile gives, with how far off it is. A tile
// added later in the band can never be an exact repeat of a block found
// exact here: it would have been found itself, as the orientations allowed
// undo each other. It may be within N of a block found near, in an earlier
// orientation, which the run then looks for.
struct cut_band_blocks {
    std::vector<uint8_t> tiles;
    std::vector<uint8_t> content;
    std::vector<uint64_t> hashes;
    std::vector<long long> found;
    std::vector<uint32_t> bits;
    std::vector<uint8_t> off;
};

// What cut_band_blocks holds for each block beside its tile.
const size_t cut_block_bytes = sizeof(uint8_t) + sizeof(uint64_t) + sizeof(long long) +
                               sizeof(uint32_t) + sizeof(uint8_t);

struct band_cutter {
    // Its helpers, stopped when it goes, after the band's state below.
    fork_join pool;
    // The band being cut.
    const block_grid *grid = NULL;
    const cut_rule *rule = NULL;
    const uint8_t *band = NULL;
    int sheet_width = 0, band_rows = 0;
    const tile_set *set = NULL;
    cut_band_blocks *out = NULL;
    // Wide: a sheet may have close to INT_MAX columns, and each thread
    // claims past the last one before it stops.
    std::atomic<long long> next_column{0};
};

// Starts `helpers` threads beside the calling one (0: it cuts alone).
void start_band_cutter(band_cutter *cutter, int helpers);

// Cuts every block of `band` (as cut_block takes it) into `out`, sized here,
// and looks each one that holds something up in `set`, which no thread may
// change meanwhile. A failure on any thread is thrown here, once no thread
// uses the band or `out` any more.
void cut_band(band_cutter *cutter, const block_grid &grid, const cut_rule &rule,
              const uint8_t *band, int sheet_width, int band_rows, const tile_set &set,
              cut_band_blocks *out);

void stop_band_cutter(band_cutter *cutter);

#endif
