// Cutting one sheet of an options run: its grid (given, or found with
// --offset=auto), its memory checked, its bands read and cut, and each
// block taken in order as empty, a repeat or a new tile.
#ifndef TILECUT_SHEET_CUT_H
#define TILECUT_SHEET_CUT_H

#include <set>
#include <string>

#include "band_cutter.h"
#include "map_output.h"
#include "options.h"
#include "preview.h"
#include "run_words.h"
#include "sheet.h"
#include "tile_budget.h"
#include "tile_set.h"
#include "write_pool.h"

// What one sheet gave.
struct sheet_tally {
    sheet_counts counts;
    sheet_map map;        // with --map
    preview_marks marks;  // with --preview
    int offset_x = 0, offset_y = 0;  // the grid's, given or found
};

// What the run holds beside the sheet being cut, counted against --memory.
struct run_memory {
    long long limit = 0;
    long long writers = 0;       // the writers' queue at its fullest
    long long earlier_maps = 0;  // the cells of the sheets cut so far, kept for their maps
    // With --max-tiles and --preview, the marks of the sheets cut so far,
    // kept until the budget is known.
    long long earlier_marks = 0;
};

// An empty tile set of `width` x `height` tiles as the run's options make it:
// its first number, the orientations allowed, near repeats.
tile_set run_tile_set(const options &o, int width, int height, const cut_rule &rule);

// Walks the sheet's blocks band by band, adding new tiles to `set` and
// handing them to the writers, or with --max-tiles noting them in
// `deferring`. What the bands, the whole picture if it is held, the map's
// cells, the tile set and what the run holds beside them take must stay
// within the limit; a failure is thrown (run_error.h).
sheet_tally cut_sheet(sheet *s, int sheet_index, const options &o, const cut_rule &rule,
                      const std::set<std::string> &sheets_there, const run_memory &memory,
                      band_cutter *cutter, tile_set *set, deferred_output *deferring,
                      write_pool *pool, int jobs);

// -t auto's choice on one sheet: the size, the offset (given, or found as
// --offset=auto finds it at that size) and what the cut writes there.
struct size_choice {
    int width = 0, height = 0, offset_x = 0, offset_y = 0;
    cut_count count;
    // With --offset=auto: what the cut at 0,0 of that size writes, and
    // whether its search could not count every offset.
    cut_count zero;
    bool unsure = false;
};

// The size, of each of W and H in auto_tile_sides that tile_size_fits, whose
// cut of the opened sheet `s` has the lowest score: its tiles' pixels and
// one for each non-empty block. A tie goes to the larger tile, then the
// wider. The sheet is left at its first row; a failure is thrown.
size_choice choose_tile_size(sheet *s, const options &o, const cut_rule &rule,
                             const run_memory &memory, write_pool *pool, int jobs);

// -t auto's size is chosen the same at any -j: the run is refused, before
// anything is written, when the cut of `s` at the size `chosen` (with
// `sized` its options, and `memory` the run's writers' queue) cannot hold
// the tiles its count found, where the cut would stop part way.
void check_chosen_cut(sheet *s, const options &sized, const cut_rule &rule,
                      const run_memory &memory, const size_choice &chosen);

#endif
