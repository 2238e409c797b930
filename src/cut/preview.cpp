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

// Pixels `from` to `to` (not included) of a row at a quarter of their brightness.
void dim_pixels(uint8_t *row, int from, int to)
{
    for (uint8_t *p = row + (size_t)from * 3; p < row + (size_t)to * 3; p++)
        *p = (uint8_t)(*p / 4);
}

void paint_pixels(uint8_t *row, int from, int to, rgb_colour colour)
{
    for (uint8_t *p = row + (size_t)from * 3; p < row + (size_t)to * 3; p += 3) {
        p[0] = colour.r;
        p[1] = colour.g;
        p[2] = colour.b;
    }
}

// Row `y` of the label's box, from `at`: white digits on black, one pixel
// of black around them.
void paint_label(uint8_t *at, const preview_label &label, int y)
{
    int box = label_width(label), cell = 4 * label.scale, gy = y - 1;
    bool text_row = gy >= 0 && gy < 5 * label.scale;
    for (int x = 0; x < box; x++) {
        int gx = x - 1;
        bool lit = text_row && gx >= 0 && gx < box - 2 && gx % cell < 3 * label.scale &&
                   glyph_pixel(label.text[gx / cell], gx % cell / label.scale, gy / label.scale);
        memset(at + (size_t)x * 3, lit ? 255 : 0, 3);
    }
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
    case block_mark::animated: return {0, 210, 210};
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
    size_t at = marks->bytes.size();
    marks->bytes.resize(at + preview_mark_bytes);
    set_block_mark(marks, at / preview_mark_bytes, mark, number);
}

void set_block_mark(preview_marks *marks, size_t block, block_mark mark, long long number)
{
    uint32_t bits = (uint32_t)(int32_t)number;
    uint8_t bytes[preview_mark_bytes] = {(uint8_t)mark, (uint8_t)bits, (uint8_t)(bits >> 8),
                                         (uint8_t)(bits >> 16), (uint8_t)(bits >> 24)};
    std::copy(bytes, bytes + preview_mark_bytes, &marks->bytes[block * preview_mark_bytes]);
}

long long preview_painter_bytes(const block_grid &grid, int width)
{
    long long labels = bytes_times(grid.columns, (long long)sizeof(preview_label));
    return bytes_plus(labels, bytes_times(width, 4 + 3));
}

void start_preview_painter(preview_painter *painter, const preview_marks &marks, int width,
                           bool alpha)
{
    painter->marks = &marks;
    painter->width = width;
    painter->alpha = alpha;
    painter->labels.assign((size_t)marks.grid.columns, preview_label());
    painter->labelled_row = -1;
}

void paint_preview_row(preview_painter *painter, int y, const uint8_t *sheet_row, uint8_t *out)
{
    const preview_marks &marks = *painter->marks;
    const block_grid &grid = marks.grid;
    int width = painter->width;
    // The sheet as the tiles see it: its transparency over a checkerboard with --alpha.
    for (int x = 0; x < width; x++) {
        const uint8_t *in = sheet_row + (size_t)x * 4;
        uint8_t *pixel = out + (size_t)x * 3;
        if (!painter->alpha) {
            memcpy(pixel, in, 3);
            continue;
        }
        int checker = ((x / 8 + y / 8) & 1) != 0 ? 204 : 153;
        for (int c = 0; c < 3; c++)
            pixel[c] = (uint8_t)((in[c] * in[3] + checker * (255 - in[3]) + 127) / 255);
    }
    int dy = 0;
    int row = grid.columns == 0 ? -1
                                : block_along(y, block_top(grid, 0), grid.tile_height,
                                              grid.spacing, grid.rows, grid.bottom, &dy);
    if (row < 0) {
        dim_pixels(out, 0, width);
        return;
    }
    if (painter->labelled_row != row)
        label_block_row(painter, row);
    int block_height = std::min(grid.tile_height, grid.bottom - block_top(grid, row));
    bool edge_row = dy == 0 || dy == block_height - 1;
    int x = 0;
    for (int column = 0; column < grid.columns; column++) {
        int left = block_left(grid, column);
        // Wide: a block may start within a tile of INT_MAX.
        int end = (int)std::min<long long>((long long)left + grid.tile_width, grid.right);
        // A margin or a spacing before the block: dimmed, as never cut.
        dim_pixels(out, x, left);
        x = end;
        block_mark mark = mark_at(marks, (long long)row * grid.columns + column);
        rgb_colour colour = block_colour(mark);
        if (edge_row) {
            paint_pixels(out, left, end, colour);
            continue;
        }
        paint_pixels(out, left, left + 1, colour);
        paint_pixels(out, end - 1, end, colour);
        uint8_t *pixel = out + (size_t)(left + 1) * 3;
        if (mark == block_mark::empty) {
            // Grey at half the brightness: nothing was cut here.
            for (int i = left + 1; i < end - 1; i++, pixel += 3)
                memset(pixel, (pixel[0] + pixel[1] + pixel[2]) / 6, 3);
            continue;
        }
        for (int i = left + 1; i < end - 1; i++, pixel += 3) {
            pixel[0] = (uint8_t)((2 * pixel[0] + colour.r) / 3);
            pixel[1] = (uint8_t)((2 * pixel[1] + colour.g) / 3);
            pixel[2] = (uint8_t)((2 * pixel[2] + colour.b) / 3);
        }
        const preview_label &label = painter->labels[column];
        if (label.scale > 0 && dy - 1 < label_height(label))
            paint_label(out + (size_t)(left + 1) * 3, label, dy - 1);
    }
    dim_pixels(out, x, width);
}
