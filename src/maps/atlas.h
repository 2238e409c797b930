// The atlas picture of a tile set: its size, and the picture laid out and
// written as one PNG.
#ifndef TILECUT_ATLAS_H
#define TILECUT_ATLAS_H

#include <stdint.h>

#include <vector>

#include "png_io.h"
#include "tile_encoder.h"

struct tile_set_file;

// The slots an atlas of `tiles` tiles has per row by default: the smallest
// N with N x N >= tiles (at least 1).
int default_atlas_columns(long long tiles);
// An atlas's rows, at least 1, and its size in pixels: each slot is the
// tile and its extrusion on every side.
long long atlas_rows(const tile_set_file &set);
long long atlas_width(const tile_set_file &set);
long long atlas_height(const tile_set_file &set);

// The atlas of the set: its tiles in id order from atlas_first_id, row by
// row, atlas_columns a row, each surrounded by `extrude` pixels that repeat
// its edge; a slot without a tile (the end of the last row, numbers
// skipped) holds `blank`. `tiles[i]` is the tile of id atlas_first_id + i
// (NULL if none), tile_width x tile_height pixels of 3 bytes (rgb) or 4
// (rgba), row by row.
struct atlas_picture {
    const tile_set_file *set = nullptr;
    std::vector<const uint8_t *> tiles;
    png_colour colour = png_colour::rgb;
    uint8_t blank[4] = {0, 0, 0, 0};
    // With --indexed: the tiles are an entry a byte, blank slots the entry
    // blank[0], written packed with this palette.
    const tile_palette *palette = nullptr;
};
png_write_error write_atlas(const char *file_name, const atlas_picture &atlas);

#endif
