// The walk's geometry and its cutting: where the blocks of a sheet lie, given
// tile size, margin, spacing and the grid's offset, and one block cut out of a band of rows into
// a tile as it would be written, with the test for emptiness.
#ifndef TILECUT_BLOCKS_H
#define TILECUT_BLOCKS_H

#include <stddef.h>
#include <stdint.h>

// The widest and highest tile --tile-size takes: what a tile's rows are
// counted against where they are held in a fixed array.
const int most_tile_side = 1024;

struct block_grid {
    int columns = 0, rows = 0;
    int tile_width = 0, tile_height = 0, margin = 0, spacing = 0;
    int offset_x = 0, offset_y = 0;  // the first block this far right of and below the margin
    int right = 0, bottom = 0;  // the area inside the margin ends here (exclusive)
};

// The blocks of a sheet of `width` x `height` pixels: one starts at every
// x = margin + offset_x + c * (tile_width + spacing) left of right, and
// likewise down; the strips left of and above the first block are not cut.
block_grid make_block_grid(int width, int height, int tile_width, int tile_height, int margin,
                           int spacing, int offset_x = 0, int offset_y = 0);

// Where column `column` and row `row` of blocks start.
int block_left(const block_grid &grid, int column);
int block_top(const block_grid &grid, int row);

// How many rows of the sheet the blocks of row `row` cover inside the margin.
int block_rows_inside(const block_grid &grid, int row);

// The options form's key colour unless --key says otherwise.
const uint8_t default_key[3] = {127, 255, 127};

// How a block becomes a tile, and what counts as empty in it.
struct cut_rule {
    bool rgba = false;             // RGBA tiles, every empty pixel written 0, 0, 0, 0
    // (--alpha, with rgba) a fully transparent pixel is empty and every pixel
    // keeps its alpha; else the sheet's alpha is ignored, and an RGBA tile's
    // pixels that are not empty are opaque.
    bool keep_alpha = false;
    bool has_key = true;           // pads with the key colour (else black)
    bool key_marks_empty = true;   // key-coloured pixels are empty
    uint8_t key[3] = {default_key[0], default_key[1], default_key[2]};
    // A pixel within this of the key on every channel is empty too, even in
    // a picture whose palette lacks the key itself. An RGB tile keeps such a
    // pixel's colour, as it keeps the key's; an RGBA one writes it 0, 0, 0, 0.
    int key_tolerance = 0;
};

// Whether one RGBA pixel is empty under `rule`, as cut_block decides: fully
// transparent with keep_alpha; else the key colour where the key marks empty
// space, or within key_tolerance of the key on every channel.
inline bool empty_pixel(const cut_rule &rule, const uint8_t *pixel)
{
    if (rule.keep_alpha && pixel[3] == 0)
        return true;
    if (!rule.has_key)
        return false;
    int most = 0;
    for (int c = 0; c < 3; c++) {
        int gap = pixel[c] > rule.key[c] ? pixel[c] - rule.key[c] : rule.key[c] - pixel[c];
        most = gap > most ? gap : most;
    }
    return rule.key_tolerance > 0 ? most <= rule.key_tolerance : rule.key_marks_empty && most == 0;
}

// The bytes of one tile as written: W * H * 3 for RGB, W * H * 4 for RGBA.
size_t tile_bytes(int tile_width, int tile_height, bool rgba);

// Cuts block `column` out of `band`, the block row's rows inside the margin
// (block_rows_inside of them, `sheet_width` * 4 bytes each, RGBA), into
// `tile` (tile_bytes long). What the block lacks on the right and bottom is
// empty. Returns false when every pixel of it is empty.
bool cut_block(const block_grid &grid, const cut_rule &rule, const uint8_t *band, int sheet_width,
               int band_rows, int column, uint8_t *tile);

// Whether any of `count` RGBA pixels has alpha below 255: a sheet whose
// transparency is lost without --alpha.
bool any_see_through(const uint8_t *pixels, size_t count);

#endif
