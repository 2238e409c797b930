// An atlas laid out whole, each tile in its slot with its edge repeated around it, and written
// as one PNG.
#include "atlas.h"

#include <string.h>
#include <sys/stat.h>

#include "map_io.h"

int default_atlas_columns(long long tiles)
{
    int columns = 1;
    while ((long long)columns * columns < tiles)
        columns++;
    return columns;
}

long long atlas_rows(const tile_set_file &set)
{
    long long rows = (set.atlas_tiles + set.atlas_columns - 1) / set.atlas_columns;
    return rows > 0 ? rows : 1;  // a picture of no rows is not a PNG
}

long long atlas_width(const tile_set_file &set)
{
    return (long long)set.atlas_columns * (set.tile_width + 2 * set.extrude);
}

long long atlas_height(const tile_set_file &set)
{
    return atlas_rows(set) * (set.tile_height + 2 * set.extrude);
}

png_write_error write_atlas(const char *file_name, const atlas_picture &atlas)
{
    const tile_set_file &set = *atlas.set;
    int channels = atlas.palette != nullptr ? 1 : atlas.colour == png_colour::rgba ? 4 : 3;
    size_t tile_row_bytes = (size_t)set.tile_width * channels;
    const int e = set.extrude;
    const int slot_width = set.tile_width + 2 * e, slot_height = set.tile_height + 2 * e;
    size_t row_bytes = (size_t)atlas_width(set) * channels;
    long long height = atlas_height(set);
    std::vector<uint8_t> pixels(row_bytes * height);
    for (size_t at = 0; at < pixels.size(); at += channels)
        memcpy(&pixels[at], atlas.blank, channels);
    for (size_t id = 0; id < atlas.tiles.size(); id++) {
        const uint8_t *tile = atlas.tiles[id];
        if (tile == NULL)
            continue;
        size_t left = id % set.atlas_columns * slot_width;
        size_t top = id / set.atlas_columns * slot_height;
        // The slot's every row: the tile's row nearest it, each pixel of it
        // the tile's nearest, so the border repeats the edge and the corners
        // the corner pixel.
        for (int y = 0; y < slot_height; y++) {
            int from_y = y < e ? 0 : y - e >= set.tile_height ? set.tile_height - 1 : y - e;
            const uint8_t *from = tile + from_y * tile_row_bytes;
            uint8_t *to = &pixels[(top + y) * row_bytes + left * channels];
            for (int x = 0; x < e; x++)
                memcpy(to + x * channels, from, channels);
            memcpy(to + e * channels, from, tile_row_bytes);
            for (int x = 0; x < e; x++)
                memcpy(to + (e + set.tile_width + x) * channels,
                       from + tile_row_bytes - channels, channels);
        }
    }
    if (atlas.palette != nullptr) {
        pixels = pack_indices(pixels.data(), (int)atlas_width(set), (int)height,
                              atlas.palette->bit_depth);
        row_bytes = pixels.size() / height;
    }
    std::vector<const uint8_t *> rows(height);
    for (long long y = 0; y < height; y++)
        rows[y] = &pixels[y * row_bytes];
    struct stat written;
    return write_png_file(file_name, rows.data(), (int)atlas_width(set), (int)height,
                          atlas.colour, &written, atlas.palette);
}
