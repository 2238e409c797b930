// Cutting the blocks of one band on several threads: each block becomes
// its tile, the test for emptiness and the tile's hash, in its own slot, so
// the run can then take them in block order and decide repeats and numbers
// alone, the same for any number of threads.
#ifndef TILECUT_BAND_CUTTER_H
#define TILECUT_BAND_CUTTER_H

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "blocks.h"

// A band's blocks, cut: block c's tile at c * tile bytes, whether it holds
// anything, and (when asked for) its tile_hash.
struct cut_band_blocks {
    std::vector<uint8_t> tiles;
    std::vector<uint8_t> content;
    std::vector<uint64_t> hashes;
};

struct band_cutter {
    std::vector<std::thread> helpers;
    std::mutex lock;
    std::condition_variable work_ready, work_done;
    long long generation = 0;  // one a band, so a helper takes each band once
    int helpers_busy = 0;
    bool closing = false;
    // The band being cut.
    const block_grid *grid = NULL;
    const cut_rule *rule = NULL;
    const uint8_t *band = NULL;
    int sheet_width = 0, band_rows = 0;
    bool hash = false;
    cut_band_blocks *out = NULL;
    std::atomic<int> next_column{0};
};

// Starts `helpers` threads beside the calling one (0: it cuts alone).
void start_band_cutter(band_cutter *cutter, int helpers);

// Cuts every block of `band` (as cut_block takes it) into `out`, sized here,
// with tile_hash of each block that holds something if `hash`.
void cut_band(band_cutter *cutter, const block_grid &grid, const cut_rule &rule,
              const uint8_t *band, int sheet_width, int band_rows, bool hash,
              cut_band_blocks *out);

void stop_band_cutter(band_cutter *cutter);

#endif
