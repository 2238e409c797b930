// Sub-palettes (--palettes=N --colors=M): which of `count` sub-palettes,
// each with room for `room` colours, every tile's colours go in. A packing
// problem with no fast exact answer, so: the simple way first, two better
// ones where it fails. Pure: colours are numbers, a tile is its colours.
#ifndef TILECUT_SUB_PALETTES_H
#define TILECUT_SUB_PALETTES_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

struct sub_palette_fit {
    bool fits = false;
    // When it fits: each tile's sub-palette, numbered in the order the
    // tiles first take them, and each sub-palette's colours, ascending
    // (unused ones empty).
    std::vector<int> tile_palettes;
    std::vector<std::vector<uint32_t>> palettes;
    // When it does not: the tile the simple way could not place.
    size_t stuck = 0;
};

// The simple way: the tiles by colour count, most first (ties in tile
// order), each put in the first sub-palette whose colours and its own fit
// in `room`.
sub_palette_fit first_fit_decreasing(const std::vector<std::vector<uint32_t>> &tiles, int count,
                                     int room);

// Fits the tiles (each a list of distinct colours, at most `room` of them):
// the simple way; where it fails, each tile in the sub-palette it shares the
// most colours with (an empty one if it shares none); where that fails too,
// a search of the tiles no other holds, up to a bounded number of steps. Fits whenever the simple way does;
// deterministic.
sub_palette_fit fit_sub_palettes(const std::vector<std::vector<uint32_t>> &tiles, int count,
                                 int room);

#endif
