// Each pixel of a preview is the sheet's, dimmed outside the blocks, tinted inside one by what
// it became, its edge drawn in that colour and its tile's number in a corner, in a 3 x 5 font
// scaled with the block. The marks are kept packed: a streamed sheet has millions of blocks.
#include "preview.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "memory_limit.h"

namespace {

// Digits and the minus sign, 3 pixels wide and 5 high: a row's bits, left pixel highest.
const uint8_t glyphs[11][5] = {
    {7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7},
    {5, 5, 7, 1, 1}, {7, 4, 7, 1, 7}, {7, 4, 7, 5, 7}, {7, 1, 1, 1, 1},
    {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7}, {0, 0, 7, 0, 0},
};

bool glyph_pixel(char c, int x, int y)
{
    int glyph = c == '-' ? 10 : c - '0';
    return (glyphs[glyph][y] >> (2 - x) & 1) != 0;
}

// The label's box: one pixel around its text.
int label_width(const preview_label &label)
{
    return (label.length * 4 - 1) * label.scale + 2;
}

int label_height(const preview_label &label)
{
    return 5 * label.scale + 2;
}

// The largest scale at which the number fits inside the block's edge: a
// 16-pixel block takes scale 1, a 32-pixel one scale 2, a tiny one none.
void fit_label(preview_label *label, long long number, int block_width, int block_height)
{
    label->length = snprintf(label->text, sizeof label->text, "%lld", number);
    for (label->scale = std::max(1, std::min(block_width, block_height) / 16); label->scale > 0;
         label->scale--)
        if (label_width(*label) <= block_width - 2 && label_height(*label) <= block_height - 2)
            return;
}

block_mark mark_at(const preview_marks &marks, long long block)
{
    return (block_mark)marks.bytes[(size_t)block * preview_mark_bytes];
}

long long number_at(const preview_marks &marks, long long block)
{
    const uint8_t *p = &marks.bytes[(size_t)block * preview_mark_bytes + 1];
    uint32_t bits = (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 |
                    (uint32_t)p[3] << 24;
    return (int32_t)bits;
}

// Where `at` falls along one side of the grid: the block's index and `at`'s
// place in it, or -1 in a margin, a spacing or past the last block.
int block_along(int at, int first, int side, int spacing, int count, int end, int *inside)
{
    if (at < first || at >= end)
        return -1;
    long long step = (long long)side + spacing;
    long long index = (at - (long long)first) / step;
    long long offset = at - first - index * step;
    if (index >= count || offset >= side)
        return -1;
    *inside = (int)offset;
    return (int)index;
}

void label_block_row(preview_painter *painter, int row)
{
    const preview_marks &marks = *painter->marks;
    const block_grid &grid = marks.grid;
    int height = std::min(grid.tile_height, grid.bottom - block_top(grid, row));
    for (int column = 0; column < grid.columns; column++) {
        preview_label &label = painter->labels[column];
        long long block = (long long)row * grid.columns + column;
        label = preview_label();
        if (mark_at(marks, block) == block_mark::empty)
            continue;
        int width = std::min(grid.tile_width, grid.right - block_left(grid, column));
        fit_label(&label, number_at(marks, block), width, height);
    }
    painter->labelled_row = row;
}

}  // namespace

rgb_colour block_colour(block_mark mark)
{
    switch (mark) {
    case block_mark::empty: return {128, 128, 128};
    case block_mark::new_tile: return {0, 220, 0};
    case block_mark::repeat: return {0, 120, 255};
    case block_mark::turned_repeat: return {230, 0, 230};
    case block_mark::near_repeat: return {255, 160, 0};
    case block_mark::past_budget: return {255, 0, 0};
    }
    return {0, 0, 0};
}

long long preview_marks_bytes(const block_grid &grid)
{
    return bytes_times(bytes_times(grid.columns, grid.rows), preview_mark_bytes);
}

void start_preview_marks(preview_marks *marks, const block_grid &grid)
{
    marks->grid = grid;
    marks->bytes.clear();
    marks->bytes.reserve((size_t)preview_marks_bytes(grid));
}

void add_block_mark(preview_marks *marks, block_mark mark, long long number)
{
    uint32_t bits = (uint32_t)(int32_t)number;
    uint8_t bytes[preview_mark_bytes] = {(uint8_t)mark, (uint8_t)bits, (uint8_t)(bits >> 8),
                                         (uint8_t)(bits >> 16), (uint8_t)(bits >> 24)};
    marks->bytes.insert(marks->bytes.end(), bytes, bytes + preview_mark_bytes);
}

long long preview_painter_bytes(const block_grid &grid, int width)
{
    long long columns = bytes_times(width, (long long)sizeof(int));
    long long labels = bytes_times(grid.columns, (long long)sizeof(preview_label));
    return bytes_plus(bytes_plus(columns, labels), bytes_times(width, 4 + 3));
}

void start_preview_painter(preview_painter *painter, const preview_marks &marks, int width,
                           bool alpha)
{
    const block_grid &grid = marks.grid;
    painter->marks = &marks;
    painter->width = width;
    painter->alpha = alpha;
    painter->column_at.assign((size_t)width, -1);
    for (int x = 0; x < width; x++) {
        int inside = 0;
        painter->column_at[x] = block_along(x, block_left(grid, 0), grid.tile_width, grid.spacing,
                                            grid.columns, grid.right, &inside);
    }
    painter->labels.assign((size_t)grid.columns, preview_label());
    painter->labelled_row = -1;
}

void paint_preview_row(preview_painter *painter, int y, const uint8_t *sheet_row, uint8_t *out)
{
    const preview_marks &marks = *painter->marks;
    const block_grid &grid = marks.grid;
    int dy = 0;
    int row = grid.columns == 0 ? -1
                                : block_along(y, block_top(grid, 0), grid.tile_height,
                                              grid.spacing, grid.rows, grid.bottom, &dy);
    int block_height = row < 0 ? 0 : std::min(grid.tile_height, grid.bottom - block_top(grid, row));
    if (row >= 0 && painter->labelled_row != row)
        label_block_row(painter, row);
    for (int x = 0; x < painter->width; x++) {
        const uint8_t *in = sheet_row + (size_t)x * 4;
        uint8_t *pixel = out + (size_t)x * 3;
        // The sheet as the tiles see it: its transparency over a checkerboard with --alpha.
        int base[3] = {in[0], in[1], in[2]};
        if (painter->alpha) {
            int checker = ((x / 8 + y / 8) & 1) != 0 ? 204 : 153;
            for (int c = 0; c < 3; c++)
                base[c] = (base[c] * in[3] + checker * (255 - in[3]) + 127) / 255;
        }
        int column = row < 0 ? -1 : painter->column_at[x];
        if (column < 0) {
            // A margin, a spacing, or past the last block: dimmed, as never cut.
            for (int c = 0; c < 3; c++)
                pixel[c] = (uint8_t)(base[c] / 4);
            continue;
        }
        long long block = (long long)row * grid.columns + column;
        block_mark mark = mark_at(marks, block);
        rgb_colour colour = block_colour(mark);
        int left = block_left(grid, column);
        int dx = x - left;
        int block_width = std::min(grid.tile_width, grid.right - left);
        if (dx == 0 || dy == 0 || dx == block_width - 1 || dy == block_height - 1) {
            pixel[0] = colour.r;
            pixel[1] = colour.g;
            pixel[2] = colour.b;
            continue;
        }
        const preview_label &label = painter->labels[column];
        if (label.scale > 0 && dx - 1 < label_width(label) && dy - 1 < label_height(label)) {
            // White digits on black, one pixel of black around them.
            int gx = dx - 2, gy = dy - 2, cell = 4 * label.scale;
            bool lit = gx >= 0 && gy >= 0 && gx < label_width(label) - 2 &&
                       gy < label_height(label) - 2 && gx % cell < 3 * label.scale &&
                       glyph_pixel(label.text[gx / cell], gx % cell / label.scale,
                                   gy / label.scale);
            memset(pixel, lit ? 255 : 0, 3);
            continue;
        }
        if (mark == block_mark::empty) {
            // Grey at half the brightness: nothing was cut here.
            int grey = (base[0] + base[1] + base[2]) / 6;
            memset(pixel, grey, 3);
            continue;
        }
        pixel[0] = (uint8_t)((2 * base[0] + colour.r) / 3);
        pixel[1] = (uint8_t)((2 * base[1] + colour.g) / 3);
        pixel[2] = (uint8_t)((2 * base[2] + colour.b) / 3);
    }
}
