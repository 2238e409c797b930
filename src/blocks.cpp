// The walk's geometry and its cutting: where the blocks of a sheet lie, given
// tile size, margin and spacing, and one block cut out of a band of rows into
// a tile as it would be written, with the test for emptiness.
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
                           int spacing)
{
    block_grid grid;
    grid.tile_width = tile_width;
    grid.tile_height = tile_height;
    grid.margin = margin;
    grid.spacing = spacing;
    grid.right = (int)std::max(0LL, (long long)width - margin);
    grid.bottom = (int)std::max(0LL, (long long)height - margin);
    grid.columns = count_starts(margin, (long long)tile_width + spacing, grid.right);
    grid.rows = count_starts(margin, (long long)tile_height + spacing, grid.bottom);
    return grid;
}

int block_left(const block_grid &grid, int column)
{
    return (int)(grid.margin + (long long)column * (grid.tile_width + (long long)grid.spacing));
}

int block_top(const block_grid &grid, int row)
{
    return (int)(grid.margin + (long long)row * (grid.tile_height + (long long)grid.spacing));
}

int block_rows_inside(const block_grid &grid, int row)
{
    return std::min(grid.tile_height, grid.bottom - block_top(grid, row));
}

size_t tile_bytes(int tile_width, int tile_height, bool alpha)
{
    return (size_t)tile_width * tile_height * (alpha ? 4 : 3);
}

bool cut_block(const block_grid &grid, const cut_rule &rule, const uint8_t *band, int sheet_width,
               int band_rows, int column, uint8_t *tile)
{
    int left = block_left(grid, column);
    int inside = std::min(grid.tile_width, grid.right - left);
    int channels = rule.alpha ? 4 : 3;
    // An RGBA tile writes every empty pixel as 0, 0, 0, 0; an RGB one keeps
    // the pixel's colour and pads with the key colour.
    uint8_t padding[4] = {0, 0, 0, 0};
    if (!rule.alpha && rule.has_key)
        memcpy(padding, rule.key, 3);
    bool key_test = rule.has_key && rule.key_marks_empty;
    const uint8_t k0 = rule.key[0], k1 = rule.key[1], k2 = rule.key[2];
    bool content = false;
    uint8_t *to = tile;
    for (int y = 0; y < grid.tile_height; y++) {
        int x = 0;
        if (y < band_rows) {
            const uint8_t *from = band + ((size_t)y * sheet_width + left) * 4;
            for (; x < inside; x++, from += 4, to += channels) {
                bool empty = (key_test && from[0] == k0 && from[1] == k1 && from[2] == k2) ||
                             (rule.alpha && from[3] == 0);
                content |= !empty;
                if (rule.alpha && empty)
                    memset(to, 0, 4);
                else
                    memcpy(to, from, channels);
            }
        }
        for (; x < grid.tile_width; x++, to += channels)
            memcpy(to, padding, channels);
    }
    return content;
}
