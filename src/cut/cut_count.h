// What the cut at one grid would write, counted without writing: every block
// it cuts, edge blocks too, matched as the run matches them (exact, in the
// orientations allowed, within --tolerance), against the run's tiles so far
// and those the count itself finds. --offset=auto ranks its few best offsets
// by it, so that the offset taken and the count it says are the cut's.
#ifndef TILECUT_CUT_COUNT_H
#define TILECUT_CUT_COUNT_H

#include <atomic>
#include <functional>
#include <string>

#include "blocks.h"
#include "sheet.h"
#include "tile_set.h"

// How the run matches blocks beside its set's own tiles.
struct count_rule {
    cut_rule rule;
    bool flips = false, rotations = false;
    int tolerance = 0;
};

struct cut_count {
    long long tiles = 0;         // new tiles the cut writes
    long long blocks = 0;        // non-empty blocks it cuts
    long long whole_blocks = 0;  // of those, the ones wholly inside the sheet
    long long whole_tiles = 0;   // new tiles first found in a whole block
    bool stopped = false;        // past most_tiles or most_bytes: `tiles` is a lower bound
    bool outweighed = false;     // stopped past the weight bound: every count is a lower bound
};

// -t auto's bound on a count: its weight is `per_tile` for each new tile
// first found in a whole block and one for each non-empty block, and the
// count stops once that is more than `most`, as such a size cannot win.
struct weight_bound {
    long long per_tile = 0, most = 0;
};

// Counts the cut of sheet `s` (at its first row) along `grid`, beside the
// run's set `known`. Stops once it has more than `most_tiles` tiles, or more
// than `most_tiles_now` holds (unless NULL; counts side by side lower it as
// they finish), or its own tiles and bands would take more than `most_bytes`,
// or its weight more than `weight` allows (unless NULL), or `go_on` (if set)
// says no before a band. Returns false with `error` if the sheet cannot be
// read; the sheet is then past its first row. Reads nothing but `s` and
// `known`: counts of a sheet held whole may run on several threads at once.
bool count_cut(sheet *s, const block_grid &grid, const count_rule &how, const tile_set &known,
               long long most_tiles, long long most_bytes, cut_count *out, std::string *error,
               const weight_bound *weight = NULL,
               const std::atomic<long long> *most_tiles_now = NULL,
               const std::function<bool()> &go_on = std::function<bool()>());

#endif
