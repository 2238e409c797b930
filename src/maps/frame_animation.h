// Animated tiles from the frames of one picture: each block's tiles across
// the frames, cut alike, made into the animation Tiled plays in its cell.
#ifndef TILECUT_FRAME_ANIMATION_H
#define TILECUT_FRAME_ANIMATION_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "map_io.h"
#include "tile_set.h"

// One frame's cut: a cell a block as a map holds it (put_cell), 0 for an
// empty block, else the tile's global id and its flip bits.
struct frame_grid {
    const uint8_t *cells = nullptr;
    int cell_width = 4;
};

// What the frames gave.
struct frame_animations {
    // The map of the first frame: a block that changes names its animated
    // tile, under the flip bits of its first frame.
    std::vector<uint32_t> cells;
    // The tiles added to the set, in number order: frame tiles (a block as
    // it stands under its first frame's orientation, or an empty block),
    // then the animated tiles. added_at[k] is the cell that first needed
    // added tile k.
    long long frame_tiles = 0;
    std::vector<size_t> added_at;
    std::vector<tile_animation> added;  // the animated tiles added, in number order
    // What the map shows: its animated cells, the distinct animated tiles
    // they name (added or from before) and those tiles' frames in all.
    long long animated_cells = 0, animated_tiles = 0, frames = 0;
};

// The flip bits that undo `bits`: a quarter turn one way undoes one the
// other way; every other orientation undoes itself.
uint32_t undoing_orientation(uint32_t bits);

// The cells of `frames` (each `cells` cells) whose block is not the same
// in every frame.
size_t changing_cells(const std::vector<frame_grid> &frames, size_t cells);

// What animate_frames holds beside the set for `cells` cells, `changing` of
// them changing: the first frame's map through the animated tiles, and each
// changing cell's sequence and flip bits. The sequences themselves are
// one a distinct animation, and each new one is a tile of the set.
long long animation_work_bytes(size_t cells, size_t changing);

// Makes the animations of `frames` (each `cells` cells of the same grid,
// cut into `set`), each frame `frame_ms` long. A cell whose tile and
// orientation are the same in every frame is a plain cell. Another's
// frames are its tiles in turn, each as it stands under the first frame's
// orientation (found in the set or added); the sequence is cut to its
// shortest period that divides the frame count, and equal frames in a row
// are one frame as long as they are, up to the most of them whose duration
// is at most INT_MAX (as Tiled reads it), the rest frames of their own. Cells of equal frames and durations
// share one animated tile: one of `earlier` if one is equal, else one added
// past the frame tiles, its pixels its first frame's. `blank` is an empty
// block's tile, for a frame where the block is empty. The set's ids must
// fit a cell (TILE_ID_MASK).
frame_animations animate_frames(const std::vector<frame_grid> &frames, size_t cells,
                                int frame_ms, const std::vector<tile_animation> &earlier,
                                const uint8_t *blank, tile_set *set);

#endif
