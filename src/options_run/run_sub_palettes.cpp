// A tile's colours are the palette's colour entries of its pixels, the
// empty colour left out as every sub-palette has it at entry 0; the fit
// works on those numbers, and the run looks each tile's block up only to
// say which failed.
#include "run_sub_palettes.h"

#include <errno.h>
#include <string.h>

#include <algorithm>

#include "map_cells.h"
#include "output_dir.h"
#include "run_error.h"
#include "sub_palettes.h"
#include "text_stream.h"

namespace {

[[noreturn]] void fail_at(const options &o, const run_palette &palette, size_t tile,
                          const std::string &what)
{
    const tile_block &block = palette.tile_blocks[tile];
    options_fail("%s: the block at %d,%d %s", o.sheets[(size_t)block.sheet].c_str(), block.x,
                 block.y, what.c_str());
}

// Each of the set's tiles' colour entries, in the order its pixels bring
// them, without the empty colour (entry 0 when the run has one); fails the
// run at the first tile with more than `room`, so that no more than that
// is kept of each.
std::vector<std::vector<uint32_t>> colours_of_tiles(const options &o, const tile_set &set,
                                                    const run_palette &palette, bool has_empty,
                                                    size_t room)
{
    std::vector<std::vector<uint32_t>> tiles(set.count);
    for (size_t k = 0; k < set.count; k++) {
        const uint8_t *pixels = tile_pixels(set, k);
        std::vector<uint32_t> &colours = tiles[k];
        for (size_t i = 0; i < set.tile_bytes; i += (size_t)palette.channels) {
            long long entry = colour_entry(palette, pixels + i);
            if (entry < 0 || (has_empty && entry == 0))
                continue;
            if (std::find(colours.begin(), colours.end(), (uint32_t)entry) == colours.end())
                colours.push_back((uint32_t)entry);
        }
        if (colours.size() > room)
            fail_at(o, palette, k,
                    formatted("has %zu colours besides the empty one, more than the %zu of a "
                              "sub-palette (--colors=%d)", colours.size(), room, o.colors));
    }
    return tiles;
}

// "#RRGGBB", or "#RRGGBBAA" for a colour not opaque, for each of `entries`.
std::string colour_list(const run_palette &palette, const std::vector<uint32_t> &entries)
{
    std::string list;
    for (uint32_t entry : entries) {
        uint32_t colour = 0;
        for (const auto &known : palette.entries)
            if (known.second == entry)
                colour = known.first;
        list += list.empty() ? "#" : ", #";
        list += (colour & 0xff) == 255 ? formatted("%06x", colour >> 8) : formatted("%08x", colour);
    }
    return list;
}

}  // namespace

void settle_sub_palettes(const options &o, const tile_set &set, run_palette *palette)
{
    // Entry 0 is the empty colour where the run has one: clear in RGBA
    // tiles, else the key; with --key none an RGB run has none.
    bool has_empty = palette->channels == 4 || o.has_key;
    int room = o.colors - 1;
    std::vector<std::vector<uint32_t>> tiles =
        colours_of_tiles(o, set, *palette, has_empty, (size_t)room);
    sub_palette_fit fit = fit_sub_palettes(tiles, o.palettes, room);
    if (!fit.fits) {
        const std::vector<uint32_t> &stuck = tiles[fit.stuck];
        fail_at(o, *palette, fit.stuck,
                formatted("fits in none of the sub-palettes (--palettes=%d --colors=%d): its %zu "
                          "colour%s (%s) and those of the tiles placed before it need more",
                          o.palettes, o.colors, stuck.size(), stuck.size() == 1 ? "" : "s",
                          colour_list(*palette, stuck).c_str()));
    }
    // Every colour of a fit is in a sub-palette, so there are at most
    // 256 of them and palette->colours holds each.
    uint32_t empty = has_empty ? palette->colours[0] : 255;  // black, opaque
    size_t size = (size_t)o.colors;
    std::vector<uint32_t> laid_out((size_t)o.palettes * size, empty);
    palette->sub_entries.assign((size_t)o.palettes * 256, 0);
    for (size_t s = 0; s < fit.palettes.size(); s++) {
        std::fill(palette->sub_entries.begin() + (long)(s * 256),
                  palette->sub_entries.begin() + (long)(s * 256 + 256), (uint8_t)(s * size));
        for (size_t j = 0; j < fit.palettes[s].size(); j++) {
            uint32_t entry = fit.palettes[s][j];
            laid_out[s * size + 1 + j] = palette->colours[entry];
            palette->sub_entries[s * 256 + entry] = (uint8_t)(s * size + 1 + j);
        }
    }
    palette->colours = laid_out;
    palette->tile_subs.assign(fit.tile_palettes.begin(), fit.tile_palettes.end());
    set_palette_chunks(palette, o.indexed_8_bits);
}

void write_palette_map(const options &o, const std::vector<file_identity> &sheets,
                       const std::string &sheet_path, const sheet_map &map, const tile_set &set,
                       const run_palette &palette)
{
    // A cell holds the tile's id + 1 and its flip bits; the id is the tile's
    // number less the set's first.
    std::vector<uint8_t> by_id;
    for (size_t k = 0; k < set.count; k++) {
        size_t id = (size_t)(set.numbers[k] - set.first);
        if (by_id.size() <= id)
            by_id.resize(id + 1, 0);
        by_id[id] = (uint8_t)tile_sub_palette(palette, k);
    }
    std::string path = output_path(o.output_dir, sheet_name(sheet_path) + ".palettes.csv");
    refuse_a_sheet(path, sheets);
    text_stream stream;
    if (!open_output(path.c_str(), &stream.file))
        options_fail("%s: %s", path.c_str(), strerror(errno));
    std::string text;
    bool no_cells = map.columns == 0 || map.rows == 0;
    for (int row = 0; !no_cells && row < map.rows; row++) {
        for (int column = 0; column < map.columns; column++) {
            uint32_t cell = cell_at(map.cells.data(), map.cell_width,
                                    (size_t)row * map.columns + column) & TILE_ID_MASK;
            int sub = cell != 0 && cell - 1 < by_id.size() ? by_id[cell - 1] : 0;
            text += std::to_string(sub);
            text += column + 1 < map.columns ? "," : "\n";
        }
        pass_on(&text, &stream, false);
    }
    if (!finish_stream(path.c_str(), &text, &stream))
        options_fail("%s: %s", path.c_str(), strerror(errno));
}
