// A colour is packed into one number with its alpha, so that an RGB and an
// RGBA run look colours up alike; a clear pixel is one colour whatever its
// R, G and B, as no viewer shows them. A sheet's palette is kept with every
// entry, used or not; a colour it holds twice is written as its first entry,
// the one index the colour can be told back to.
#include "run_palette.h"

#include <errno.h>
#include <string.h>

#include <algorithm>

#include "memory_limit.h"
#include "output_file.h"
#include "output_dir.h"
#include "png_io.h"
#include "run_error.h"
#include "tile_budget.h"

namespace {

// Packs red into the top byte and alpha into the lowest, so the rest of the code reads alpha back
// with & 0xff. An RGB pixel 255,128,0 gives 0xFF8000FF.
uint32_t colour_of(const uint8_t *pixel, int channels)
{
    uint8_t alpha = channels == 4 ? pixel[3] : 255;
    // Every clear pixel shares the number 0, which opaque black (0x000000FF) can't collide with.
    if (alpha == 0)
        return 0;
    return (uint32_t)pixel[0] << 24 | (uint32_t)pixel[1] << 16 | (uint32_t)pixel[2] << 8 | alpha;
}

// The running count is the number the next new colour gets, so entries are numbered in the order
// colours are first met.
void add_colour(run_palette *palette, uint32_t colour)
{
    // emplace leaves a colour already in the map alone, which keeps its first entry number and
    // leaves the count as it was.
    if (!palette->entries.emplace(colour, (uint32_t)palette->count).second)
        return;
    // The list stops at 256 while the map and the count go on, so that settle_run_palette can name
    // the full number of colours needed.
    if (palette->count < 256)
        palette->colours.push_back(colour);
    palette->count++;
}

}  // namespace

// Entry 0 is taken before any tile is seen, which settle_sub_palettes relies on when it leaves the
// empty colour out. The key gets alpha 255 because colour_of gives that to a pixel of three
// channels.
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

void offer_sheet_palette(const std::vector<sheet> &sheets, const cut_rule &rule,
                         run_palette *palette)
{
    // One sheet without a palette, or with another one, ends the offer with keeps_sheets still
    // false, and the run builds its own.
    for (const sheet &s : sheets)
        if (s.own_palette.empty() || s.own_palette != sheets[0].own_palette ||
            s.own_alphas != sheets[0].own_alphas)
            return;
    // Each entry cut as a pixel of a sheet one entry a pixel: the colour the
    // tiles hold wherever the sheets have it.
    const std::vector<uint8_t> &own = sheets[0].own_palette;
    // The sheet's palette holds four bytes an entry, so 12 bytes are 3 entries.
    int count = (int)(own.size() / 4);
    cut_rule entry_rule = rule;
    entry_rule.key_marks_empty = sheets[0].key_marks_empty;
    block_grid grid = make_block_grid(count, 1, count, 1, 0, 0);
    std::vector<uint8_t> cut(tile_bytes(count, 1, rule.rgba));
    cut_block(grid, entry_rule, own.data(), count, 1, 0, cut.data());
    for (int i = 0; i < count; i++) {
        uint32_t colour = colour_of(&cut[(size_t)i * palette->channels], palette->channels);
        // Of two equal entries the map keeps the lower index, while sheet_colours below receives
        // both, so positions still match the sheet's own.
        palette->sheet_entries.emplace(colour, (uint32_t)i);
        const uint8_t *rgb = &own[(size_t)i * 4];
        // The RGB comes from the sheet and the alpha from the cut. An entry 255,0,255 that the cut
        // makes clear is listed as 0xFF00FF00, though its key in the map is 0.
        palette->sheet_colours.push_back((uint32_t)rgb[0] << 24 | (uint32_t)rgb[1] << 16 |
                                         (uint32_t)rgb[2] << 8 | (colour & 0xff));
    }
    palette->keeps_sheets = true;
}

void take_palette_there(const options &o, const std::vector<long long> &numbers,
                        run_palette *palette)
{
    // The longest palette read so far, with the tile it came from, which the mismatch message
    // names.
    std::vector<uint32_t> latest;
    std::string latest_path;
    for (long long number : numbers) {
        std::string path = tile_path(o.output_dir, number);
        png_stream stream;
        png_open_result opened = open_png_stream(path.c_str(), NULL, &stream);
        std::vector<uint32_t> own;
        for (int i = 0; i < stream.palette_entries; i++) {
            const uint8_t *entry = stream.palette[i];
            own.push_back((uint32_t)entry[0] << 24 | (uint32_t)entry[1] << 16 |
                          (uint32_t)entry[2] << 8 | entry[3]);
        }
        // Copied before the stream is closed, since the message is built after that.
        std::string reason = stream.reason;
        close_png_stream(&stream);
        if (opened == png_open_result::failed || opened == png_open_result::not_png)
            options_fail("%s: %s", path.c_str(), reason.c_str());
        if (own.empty())
            options_fail("%s is not a palette PNG: --indexed with --append adds to the palette "
                         "of the tiles there; leave out --indexed, or cut into another directory",
                         path.c_str());
        // Only the shorter length is compared, so one palette must be the start of the other,
        // whichever tile is read first. Palettes of 4 and 6 entries agree when the first 4 are
        // equal; for the first tile, latest is empty and agrees with anything.
        std::vector<uint32_t> &shorter = own.size() < latest.size() ? own : latest;
        std::vector<uint32_t> &longer = own.size() < latest.size() ? latest : own;
        if (!std::equal(shorter.begin(), shorter.end(), longer.begin()))
            options_fail("%s has another palette than %s: --indexed with --append adds to the "
                         "one palette of the tiles there; cut into another directory",
                         path.c_str(), latest_path.c_str());
        if (own.size() > latest.size()) {
            latest.swap(own);
            latest_path = path;
        }
    }
    // With no tiles there, the palette stays as make_run_palette set it.
    if (latest.empty())
        return;
    // Entry for entry as it is; a colour there twice is told back to its first.
    palette->entries.clear();
    palette->colours.clear();
    palette->count = 0;
    for (uint32_t colour : latest) {
        uint8_t pixel[4] = {(uint8_t)(colour >> 24), (uint8_t)(colour >> 16),
                            (uint8_t)(colour >> 8), (uint8_t)colour};
        // The count goes up even when emplace finds the colour already there, so numbers follow
        // positions. Entries A, B, A map A to 0 and B to 1, and the next new colour becomes 3.
        palette->entries.emplace(colour_of(pixel, 4), (uint32_t)palette->count++);
        palette->colours.push_back(colour);
    }
}

// An estimate: 8 bytes for a colour and its entry plus two pointers, doubled, comes to 48 bytes a
// colour with 8-byte pointers. The vectors count by capacity, not by size.
long long run_palette_bytes(const run_palette &palette)
{
    // A node of the map and its bucket, counted twice for the table to grow into.
    long long node = 2 * (8 + 2 * (long long)sizeof(void *));
    long long colours = (long long)(palette.entries.size() + palette.sheet_entries.size());
    return bytes_times(colours, node) +
           (long long)((palette.colours.capacity() + palette.sheet_colours.capacity()) *
                       sizeof(uint32_t)) +
           (long long)(palette.tile_blocks.capacity() * sizeof(tile_block)) +
           (long long)(palette.tile_subs.capacity() + palette.sub_entries.capacity());
}

// Must be called once for each new tile in the set's order, because fail_at looks up tile_blocks
// by the tile's place in the set.
void add_tile_colours(run_palette *palette, const uint8_t *tile, size_t bytes, int sheet, int x,
                      int y)
{
    for (size_t i = 0; i < bytes; i += (size_t)palette->channels) {
        uint32_t colour = colour_of(tile + i, palette->channels);
        add_colour(palette, colour);
        // Empty space the sheets' palette lacks: the key colour, or clear.
        if (palette->keeps_sheets && palette->sheet_entries.count(colour) == 0)
            palette->keeps_sheets = false;
    }
    if (palette->sub_size != 0)
        palette->tile_blocks.push_back({sheet, x, y});
    // The count only grows, so the first tile to pass 256 is recorded and later ones leave it
    // alone. A tile that takes the count from 255 to 258 is the one named.
    if (palette->count > 256 && palette->past_sheet < 0) {
        palette->past_sheet = sheet;
        palette->past_x = x;
        palette->past_y = y;
    }
}

// The swap comes first so that the count, the limit and the chunks all work on the palette finally
// chosen. Colours the run counted itself don't matter once the sheets' palette is kept.
void settle_run_palette(const options &o, run_palette *palette)
{
    if (palette->keeps_sheets) {
        palette->entries.swap(palette->sheet_entries);
        palette->colours.swap(palette->sheet_colours);
    }
    size_t count = palette->keeps_sheets ? palette->colours.size() : palette->count;
    if (count > 256)
        options_fail("%s: the block at %d,%d brings the 257th colour: the tiles need %zu colours, "
                     "more than the 256 of a palette (--indexed)",
                     o.sheets[(size_t)palette->past_sheet].c_str(), palette->past_x,
                     palette->past_y, count);
    set_palette_chunks(palette, o.indexed_8_bits);
}

// Starts from fresh chunks, as settle_sub_palettes calls it after laying the colours out anew.
void set_palette_chunks(run_palette *palette, bool eight_bits)
{
    size_t count = palette->colours.size();
    tile_palette &chunks = palette->chunks;
    chunks = tile_palette();
    // 5 colours take 4 bits and 17 take 8.
    chunks.bit_depth = count <= 2 ? 1 : count <= 4 ? 2 : count <= 16 ? 4 : 8;
    if (eight_bits)
        chunks.bit_depth = 8;
    // Alphas are gathered only if some colour isn't opaque. Alphas 0, 255, 128, 255 are then cut
    // to the first three below.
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
        // Each sub-palette has a row of 256 in sub_entries, whatever its size. A colour without a
        // place in the row takes the sub-palette's own entry 0: sub-palette 2 of size 16 gives 32.
        if (palette.sub_size != 0)
            entries[i] = found != palette.entries.end() && found->second < 256
                             ? palette.sub_entries[(size_t)sub_palette * 256 + found->second]
                             : (uint8_t)(sub_palette * palette.sub_size);
    }
    return entries;
}

// Gives the colour's entry without regard to sub-palettes, and leaves *entry untouched when it
// returns false.
bool find_entry(const run_palette &palette, const uint8_t *pixel, uint8_t *entry)
{
    auto found = palette.entries.find(colour_of(pixel, palette.channels));
    if (found == palette.entries.end())
        return false;
    *entry = (uint8_t)found->second;
    return true;
}

// Needs the chunks set first, since the packing uses their bit depth.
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
        // The format has no alpha, so a wholly clear colour is marked in its name, as "clear 0"; a
        // partly clear one is named by its index alone.
        text += formatted("%3u %3u %3u\t%s%zu\n", colour >> 24, (colour >> 16) & 0xff,
                          (colour >> 8) & 0xff, clear ? "clear " : "", i);
    }
    bool kept = false;
    if (!write_file_at_once(path.c_str(), text.data(), text.size(), {}, &kept))
        options_fail("%s: %s", path.c_str(), strerror(errno));
}

// Not narrowed to a byte as in find_entry, so entries past 255 stay distinct while tiles are
// fitted to sub-palettes.
long long colour_entry(const run_palette &palette, const uint8_t *pixel)
{
    auto found = palette.entries.find(colour_of(pixel, palette.channels));
    return found != palette.entries.end() ? (long long)found->second : -1;
}

// tile_subs is empty until settle_sub_palettes fills it, hence the 0.
int tile_sub_palette(const run_palette &palette, size_t place)
{
    return place < palette.tile_subs.size() ? palette.tile_subs[place] : 0;
}
