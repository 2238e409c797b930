// Positions are reckoned in long long, as margin and spacing may be as large as an int. A block
// is cut row by row from the band, the emptiness test folded into the copy (an RGB pixel stored as
// four bytes that the next one overwrites), and padding fills what lies past the sheet's edge.
#include "blocks.h"

#include <string.h>

#include <algorithm>

namespace {

// How many of margin + k * step lie before `end`, reckoned wide: margin and
// spacing may be as large as an int holds.
int count_starts(long long margin, long long step, long long end)
{
    if (end <= margin)
        return 0;
    return (int)((end - margin + step - 1) / step);
}

}  // namespace

block_grid make_block_grid(int width, int height, int tile_width, int tile_height, int margin,
                           int spacing, int offset_x, int offset_y)
{
    block_grid grid;
    grid.tile_width = tile_width;
    grid.tile_height = tile_height;
    grid.margin = margin;
    grid.spacing = spacing;
    grid.offset_x = offset_x;
    grid.offset_y = offset_y;
    grid.right = (int)std::max(0LL, (long long)width - margin);
    grid.bottom = (int)std::max(0LL, (long long)height - margin);
    grid.columns = count_starts((long long)margin + offset_x, (long long)tile_width + spacing,
                                grid.right);
    grid.rows = count_starts((long long)margin + offset_y, (long long)tile_height + spacing,
                             grid.bottom);
    return grid;
}

int block_left(const block_grid &grid, int column)
{
    return (int)((long long)grid.margin + grid.offset_x +
                 (long long)column * (grid.tile_width + (long long)grid.spacing));
}

int block_top(const block_grid &grid, int row)
{
    return (int)((long long)grid.margin + grid.offset_y +
                 (long long)row * (grid.tile_height + (long long)grid.spacing));
}

int block_rows_inside(const block_grid &grid, int row)
{
    return std::min(grid.tile_height, grid.bottom - block_top(grid, row));
}

size_t tile_bytes(int tile_width, int tile_height, bool rgba)
{
    return (size_t)tile_width * tile_height * (rgba ? 4 : 3);
}

namespace {

uint32_t load_pixel(const uint8_t *from)
{
    uint32_t pixel;
    memcpy(&pixel, from, 4);
    return pixel;
}

// One row of a block to RGB, and whether any of its pixels is not empty.
// Each pixel is stored as four bytes, the fourth overwritten by the next
// pixel, which is cheaper than three single bytes; the last one is stored
// as three so as not to pass the row.
bool cut_rgb_row(const uint8_t *from, int count, bool key_test, uint32_t key, uint8_t *to)
{
    uint32_t content = 0;
    int x = 0;
    for (; x + 1 < count; x++) {
        uint32_t pixel = load_pixel(from + 4 * x);
        content |= key_test ? (pixel ^ key) & 0xFFFFFF : 1;
        memcpy(to + 3 * x, &pixel, 4);
    }
    if (x < count) {
        uint32_t pixel = load_pixel(from + 4 * x);
        content |= key_test ? (pixel ^ key) & 0xFFFFFF : 1;
        memcpy(to + 3 * x, &pixel, 3);
    }
    return content != 0;
}

// One row of a block to RGBA, every empty pixel as 0, 0, 0, 0, and without
// keep_alpha every other one opaque.
bool cut_rgba_row(const uint8_t *from, int count, bool key_test, uint32_t key, bool keep_alpha,
                  uint8_t *to)
{
    uint32_t content = 0;
    uint32_t opaque = keep_alpha ? 0 : 0xFF000000u;
    for (int x = 0; x < count; x++) {
        uint32_t pixel = load_pixel(from + 4 * x);
        bool empty = (key_test && ((pixel ^ key) & 0xFFFFFF) == 0) ||
                     (keep_alpha && (pixel >> 24) == 0);
        content |= !empty;
        pixel = empty ? 0 : pixel | opaque;
        memcpy(to + 4 * x, &pixel, 4);
    }
    return content != 0;
}

// cut_rgb_row and cut_rgba_row with --key-tolerance: a pixel at a time.
bool cut_near_key_row(const uint8_t *from, int count, const cut_rule &rule, uint8_t *to)
{
    bool content = false;
    int channels = rule.rgba ? 4 : 3;
    for (int x = 0; x < count; x++) {
        const uint8_t *pixel = from + 4 * x;
        bool empty = empty_pixel(rule, pixel);
        content |= !empty;
        if (rule.rgba && empty)
            memset(to + 4 * x, 0, 4);
        else
            memcpy(to + channels * x, pixel, channels);
        if (rule.rgba && !empty && !rule.keep_alpha)
            to[4 * x + 3] = 255;
    }
    return content;
}

}  // namespace

bool cut_block(const block_grid &grid, const cut_rule &rule, const uint8_t *band, int sheet_width,
               int band_rows, int column, uint8_t *tile)
{
    int left = block_left(grid, column);
    int inside = std::min(grid.tile_width, grid.right - left);
    int channels = rule.rgba ? 4 : 3;
    // An RGBA tile writes every empty pixel as 0, 0, 0, 0; an RGB one keeps
    // the pixel's colour and pads with the key colour.
    uint8_t padding[4] = {0, 0, 0, 0};
    if (!rule.rgba && rule.has_key)
        memcpy(padding, rule.key, 3);
    bool key_test = rule.has_key && rule.key_marks_empty;
    bool near_test = rule.has_key && rule.key_tolerance > 0;
    // The key as a pixel loaded from memory, red in the lowest byte.
    uint8_t key_bytes[4] = {rule.key[0], rule.key[1], rule.key[2], 0};
    uint32_t key = load_pixel(key_bytes);
    size_t row_bytes = (size_t)grid.tile_width * channels;
    bool content = false;
    for (int y = 0; y < grid.tile_height; y++) {
        uint8_t *to = tile + y * row_bytes;
        int x = 0;
        if (y < band_rows && inside > 0) {
            const uint8_t *from = band + ((size_t)y * sheet_width + left) * 4;
            if (near_test)
                content |= cut_near_key_row(from, inside, rule, to);
            else if (rule.rgba)
                content |= cut_rgba_row(from, inside, key_test, key, rule.keep_alpha, to);
            else
                content |= cut_rgb_row(from, inside, key_test, key, to);
            x = inside;
        }
        for (; x < grid.tile_width; x++)
            memcpy(to + x * channels, padding, channels);
    }
    return content;
}

bool any_see_through(const uint8_t *pixels, size_t count)
{
    // Every pixel's bytes and-ed together: a loop the compiler makes wide.
    uint32_t all = 0xFFFFFFFFu;
    for (size_t i = 0; i < count; i++)
        all &= load_pixel(pixels + 4 * i);
    return (all >> 24) != 0xFF;
}
