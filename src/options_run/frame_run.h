// --frames in the options run: once every frame is cut, the blocks that
// change become animated tiles, their new tiles written or held back as a
// cut's are, and the first frame's map names them.
#ifndef TILECUT_FRAME_RUN_H
#define TILECUT_FRAME_RUN_H

#include <set>
#include <string>
#include <vector>

#include "blocks.h"
#include "map_io.h"
#include "map_output.h"
#include "memory_ledger.h"
#include "options.h"
#include "preview.h"
#include "tile_budget.h"
#include "tile_set.h"
#include "write_pool.h"

// The frames' maps made one, with the animations of the run.
struct frame_result {
    sheet_map map;                          // the first frame's, through the animated tiles
    std::vector<tile_animation> animations;  // `earlier`, then those added, by number
};

// Animates `maps` (o.sheets' cuts, in order, on one grid whose first
// block is at `offset_x`, `offset_y`): the tiles added go to the writers, or
// with `deferring` are noted there; the summary line says what the frames
// gave. `memory_limit` holds the animations' work and the set beside what
// the run holds (`beside`: the frames' maps, the writers' queue, what is
// deferred). A failure is thrown (run_error.h).
frame_result animate_run_frames(const options &o, const cut_rule &rule,
                                const std::vector<sheet_map> &maps,
                                const std::vector<tile_animation> &earlier,
                                const std::set<std::string> &sheets_there, int offset_x,
                                int offset_y, const memory_ledger &beside,
                                long long memory_limit, tile_set *set,
                                deferred_output *deferring, write_pool *pool);

// With --preview: the first frame's blocks that changed are marked as
// their animated tile's.
void mark_animated_blocks(const frame_result &made, const tile_set &set, preview_marks *marks);

#endif
