// The preview of a sheet: what each block became, a few bytes a block,
// noted while the sheet is cut, and the picture drawn from it row by row
// beside the sheet's own rows, so that no preview is ever held whole.
#ifndef TILECUT_PREVIEW_H
#define TILECUT_PREVIEW_H

#include <stdint.h>

#include <vector>

#include "blocks.h"

// What a block became; each has its colour in the preview (block_colour).
enum class block_mark : uint8_t {
    empty,
    new_tile,
    repeat,         // of a written tile, as it is
    turned_repeat,  // of a written tile in another orientation (--flips, --rotations)
    near_repeat,    // within --tolerance of a written tile, not equal to it
    past_budget,    // a new tile past --max-tiles
    animated,       // with --frames, a block that changes: its animated tile
};

struct rgb_colour {
    uint8_t r, g, b;
};

// The colour a block of that kind is outlined and tinted with.
rgb_colour block_colour(block_mark mark);

// Every block's mark and tile number, in the order they are cut.
struct preview_marks {
    block_grid grid;
    std::vector<uint8_t> bytes;  // preview_mark_bytes a block: the mark, then the number
};

const int preview_mark_bytes = 5;

// What the marks of `grid` take, for the memory limit.
long long preview_marks_bytes(const block_grid &grid);

// Starts the marks of a sheet cut on `grid`, with room for every block.
void start_preview_marks(preview_marks *marks, const block_grid &grid);

// The next block became `mark`, of tile `number` (any for an empty block).
void add_block_mark(preview_marks *marks, block_mark mark, long long number);

// Block `block` (in cut order) became `mark`, of tile `number`, after all.
void set_block_mark(preview_marks *marks, size_t block, block_mark mark, long long number);

// Draws the preview's rows from the sheet's, a block at a time; the labels
// of a row of blocks are worked out once for its rows.
struct preview_label {
    char text[16];
    int length = 0;
    int scale = 0;  // 0: the block is too small for it
};

struct preview_painter {
    const preview_marks *marks = nullptr;
    int width = 0;
    bool alpha = false;
    int labelled_row = -1;       // the block row whose labels are in `labels`
    std::vector<preview_label> labels;
};

// What a painter for a sheet `width` pixels wide holds, with a row of the
// sheet and one of the preview.
long long preview_painter_bytes(const block_grid &grid, int width);

// `alpha`: the sheet's transparency is shown over a checkerboard; else its
// colours are drawn as they are, as tiles without --alpha take them.
void start_preview_painter(preview_painter *painter, const preview_marks &marks, int width,
                           bool alpha);

// Row `y` of the preview, `width` RGB pixels, from the sheet's row `y`
// (`width` RGBA pixels).
void paint_preview_row(preview_painter *painter, int y, const uint8_t *sheet_row, uint8_t *out);

#endif
