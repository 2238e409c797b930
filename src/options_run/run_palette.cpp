// A colour is packed into one number with its alpha, so that an RGB and an
// RGBA run look colours up alike; a clear pixel is one colour whatever its
// R, G and B, as no viewer shows them.
#include "run_palette.h"

#include <errno.h>
#include <string.h>

#include "memory_limit.h"
#include "output_file.h"
#include "output_dir.h"
#include "run_error.h"
#include "tile_budget.h"

namespace {

uint32_t colour_of(const uint8_t *pixel, int channels)
{
    uint8_t alpha = channels == 4 ? pixel[3] : 255;
    if (alpha == 0)
        return 0;
    return (uint32_t)pixel[0] << 24 | (uint32_t)pixel[1] << 16 | (uint32_t)pixel[2] << 8 | alpha;
}

void add_colour(run_palette *palette, uint32_t colour)
{
    uint32_t entry = (uint32_t)palette->entries.size();
    if (!palette->entries.emplace(colour, entry).second)
        return;
    if (entry < 256)
        palette->colours.push_back(colour);
}

}  // namespace

run_palette make_run_palette(const cut_rule &rule)
{
    run_palette palette;
    palette.channels = rule.rgba ? 4 : 3;
    if (rule.rgba)
        add_colour(&palette, 0);
    else if (rule.has_key)
        add_colour(&palette, (uint32_t)rule.key[0] << 24 | (uint32_t)rule.key[1] << 16 |
                                 (uint32_t)rule.key[2] << 8 | 255);
    return palette;
}

long long run_palette_bytes(const run_palette &palette)
{
    // A node of the map and its bucket, counted twice for the table to grow into.
    return bytes_times((long long)palette.entries.size(), 2 * (8 + 2 * (long long)sizeof(void *))) +
           (long long)(palette.colours.capacity() * sizeof(uint32_t)) +
           (long long)(palette.tile_blocks.capacity() * sizeof(tile_block)) +
           (long long)(palette.tile_subs.capacity() + palette.sub_entries.capacity());
}

void add_tile_colours(run_palette *palette, const uint8_t *tile, size_t bytes, int sheet, int x,
                      int y)
{
    for (size_t i = 0; i < bytes; i += (size_t)palette->channels)
        add_colour(palette, colour_of(tile + i, palette->channels));
    if (palette->sub_size != 0)
        palette->tile_blocks.push_back({sheet, x, y});
    if (palette->entries.size() > 256 && palette->past_sheet < 0) {
        palette->past_sheet = sheet;
        palette->past_x = x;
        palette->past_y = y;
    }
}

void settle_run_palette(const options &o, run_palette *palette)
{
    size_t count = palette->entries.size();
    if (count > 256)
        options_fail("%s: the block at %d,%d brings the 257th colour: the tiles need %zu colours, "
                     "more than the 256 of a palette (--indexed)",
                     o.sheets[(size_t)palette->past_sheet].c_str(), palette->past_x,
                     palette->past_y, count);
    tile_palette &chunks = palette->chunks;
    chunks.bit_depth = count <= 2 ? 1 : count <= 4 ? 2 : count <= 16 ? 4 : 8;
    bool clear = false;
    for (uint32_t colour : palette->colours)
        clear = clear || (colour & 0xff) != 255;
    for (uint32_t colour : palette->colours) {
        chunks.entries.push_back((uint8_t)(colour >> 24));
        chunks.entries.push_back((uint8_t)(colour >> 16));
        chunks.entries.push_back((uint8_t)(colour >> 8));
        if (clear)
            chunks.alphas.push_back((uint8_t)colour);
    }
    // An empty palette (every sheet empty, --key none) still needs an entry.
    if (chunks.entries.empty())
        chunks.entries.assign(3, 0);
    // tRNS stops at the last entry that is not opaque.
    while (!chunks.alphas.empty() && chunks.alphas.back() == 255)
        chunks.alphas.pop_back();
}

std::vector<uint8_t> tile_entries(const run_palette &palette, const uint8_t *pixels,
                                  size_t count, int sub_palette)
{
    std::vector<uint8_t> entries(count, 0);
    for (size_t i = 0; i < count; i++) {
        auto found = palette.entries.find(colour_of(pixels + i * palette.channels,
                                                    palette.channels));
        if (found != palette.entries.end())
            entries[i] = (uint8_t)found->second;
        if (palette.sub_size != 0)
            entries[i] = found != palette.entries.end() && found->second < 256
                             ? palette.sub_entries[(size_t)sub_palette * 256 + found->second]
                             : (uint8_t)(sub_palette * palette.sub_size);
    }
    return entries;
}

std::vector<uint8_t> tile_indices(const run_palette &palette, const uint8_t *tile, int width,
                                  int height, int sub_palette)
{
    std::vector<uint8_t> entries =
        tile_entries(palette, tile, (size_t)width * height, sub_palette);
    return pack_indices(entries.data(), width, height, palette.chunks.bit_depth);
}

void write_palette_file(const options &o, const run_palette &palette)
{
    std::string name = o.tileset_name + ".gpl";
    std::string path = o.output_dir == "." ? name : o.output_dir + "/" + name;
    std::string text = "GIMP Palette\nName: " + o.tileset_name + "\nColumns: 16\n#\n";
    for (size_t i = 0; i < palette.colours.size(); i++) {
        uint32_t colour = palette.colours[i];
        bool clear = (colour & 0xff) == 0;
        text += formatted("%3u %3u %3u\t%s%zu\n", colour >> 24, (colour >> 16) & 0xff,
                          (colour >> 8) & 0xff, clear ? "clear " : "", i);
    }
    bool kept = false;
    if (!write_file_at_once(path.c_str(), text.data(), text.size(), {}, &kept))
        options_fail("%s: %s", path.c_str(), strerror(errno));
}

long long colour_entry(const run_palette &palette, const uint8_t *pixel)
{
    auto found = palette.entries.find(colour_of(pixel, palette.channels));
    return found != palette.entries.end() ? (long long)found->second : -1;
}

int tile_sub_palette(const run_palette &palette, size_t place)
{
    return place < palette.tile_subs.size() ? palette.tile_subs[place] : 0;
}
