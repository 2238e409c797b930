// --offset=auto: where a sheet's grid lies. Every W x H window of the area
// inside the margin is a whole block at exactly one offset, so one pass over
// the sheet, with rolling hashes of every window, counts the distinct tiles
// and the non-empty blocks of all offsets at once; the offset with the
// fewest tiles a block wins.
#ifndef TILECUT_GRID_FINDER_H
#define TILECUT_GRID_FINDER_H

#include <string>
#include <utility>
#include <vector>

#include "blocks.h"
#include "sheet.h"

// What the search is told: the grid's shape, what is empty, which
// orientations of a tile repeat it, how near a near repeat is (0: only
// equal ones), the threads it may use and the memory its sets may take.
struct grid_search {
    int tile_width = 32, tile_height = 32, margin = 0, spacing = 0;
    cut_rule rule;
    bool flips = false, rotations = false;
    int tolerance = 0;
    int threads = 1;
    // Only offsets X,Y with X % lattice == lattice_x and Y % lattice ==
    // lattice_y are searched, along an axis whose step (tile and spacing) is
    // a multiple of it: -t auto searches each size only where it lines up
    // with the grid a search at 8 x 8 found. 1: every offset.
    int lattice = 1, lattice_x = 0, lattice_y = 0;
    long long set_budget = 0;  // bytes for the offsets' sets of window keys, all passes
    // Called on the calling thread between bands: the run's safe point for
    // a signal from outside, as a long pass would otherwise hold it off.
    void (*between_bands)(void *data) = nullptr;
    void *between_bands_data = nullptr;
};

// What it found. `tiles` and `blocks` are those of the offset taken;
// `tiles_at_zero` those of 0,0, a lower bound when `zero_counted_in_part`.
// `unsure` when an offset had more distinct windows than its share of the
// budget holds, and so might have been better than the one taken.
struct grid_choice {
    int offset_x = 0, offset_y = 0;
    long long tiles = 0, blocks = 0;
    long long tiles_at_zero = 0;
    bool zero_counted_in_part = false;
    bool unsure = false;
    // The offsets the cut is then counted at (cut_count.h), best first: the
    // one taken, then those of the first pass with the fewest tiles a block
    // and the fewest tiles, each with a non-empty whole block.
    std::vector<std::pair<int, int>> shortlist;
};

// How many offsets the shortlist holds at most.
const int grid_shortlist_size = 12;

// The most the offsets' sets take, whatever --memory allows: enough for the
// exact tiles of the few best offsets of any level one would cut, and for
// those that might still beat them to be counted again in few passes.
const long long grid_sets_most_bytes = 48LL << 20;

// What the pass holds beside its sets and the sheet: the two bands it
// reads, the last rows' run hashes and the windows' running sums, and the
// sets' room for the keys of the band to come.
long long grid_finder_bytes(const grid_search &search, int sheet_width, int sheet_height);

// Reads the sheet `s`, from its first row, band by band, and picks the
// offset. Returns false with `error` if the sheet cannot be read; the sheet
// is then at some row past its first (rewind_sheet puts it back).
bool find_grid_offset(sheet *s, const grid_search &search, grid_choice *out, std::string *error);

#endif
