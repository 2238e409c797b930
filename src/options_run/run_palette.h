// --indexed: the run's one palette, the sheets' own where they share one
// that holds every tile's colours, else built in the order the new tiles
// bring their colours (sheet by sheet, block by block), the empty colour
// first; a tile's pixels as its indices; and the palette as a GIMP palette
// file.
#ifndef TILECUT_RUN_PALETTE_H
#define TILECUT_RUN_PALETTE_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "blocks.h"
#include "options.h"
#include "sheet.h"
#include "tile_encoder.h"

// A new tile's first block: its sheet's place among the run's and its corner.
struct tile_block {
    int sheet = 0;
    int x = 0, y = 0;
};

struct run_palette {
    int channels = 3;  // of the tiles: 3 (RGB) or 4 (RGBA)
    // Each colour (R, G, B, A a byte each, every clear pixel 0) and its entry;
    // past 256 they are still counted, for the failure.
    std::unordered_map<uint32_t, uint32_t> entries;
    std::vector<uint32_t> colours;  // the first 256, in entry order
    size_t count = 0;               // the entries given, past 256 too
    // The block that brings the 257th colour, if one does.
    int past_sheet = -1;
    int past_x = 0, past_y = 0;
    tile_palette chunks;  // once every sheet is cut
    // The sheets' own palette, offered when every sheet is a palette PNG of
    // the same PLTE and tRNS, and kept while every new tile's colours are in
    // it: each entry's RGB and its alpha as the tiles have it, and each
    // colour's first entry.
    bool keeps_sheets = false;
    std::vector<uint32_t> sheet_colours;
    std::unordered_map<uint32_t, uint32_t> sheet_entries;
    // With --palettes=N --colors=M (run_sub_palettes.h): M, and each new
    // tile's block; once settled, each tile's sub-palette by its place in
    // the set, and the entry of colour entry c in sub-palette s at
    // s * 256 + c.
    int sub_size = 0;
    std::vector<tile_block> tile_blocks;
    std::vector<uint8_t> tile_subs;
    std::vector<uint8_t> sub_entries;
};

// A palette whose entry 0 is the empty colour of `rule`'s tiles: clear for
// RGBA ones, the key colour for RGB ones (none with --key none).
run_palette make_run_palette(const cut_rule &rule);

// Offers the sheets' own palette when they share one (see keeps_sheets),
// each entry's colour being what `rule` makes of a pixel of it.
void offer_sheet_palette(const std::vector<sheet> &sheets, const cut_rule &rule,
                         run_palette *palette);

// With --append: the palette the tiles there carry, which the run's starts
// as, new colours coming at its end. Each tile's palette is the start of
// the latest, as each run adds to it; a tile there that is not a palette
// PNG, or one of another palette, fails the run (run_failure).
void take_palette_there(const options &o, const std::vector<long long> &numbers,
                        run_palette *palette);

// What the palette takes, for the memory limit.
long long run_palette_bytes(const run_palette &palette);

// Adds the colours of a new tile, the block at `x`, `y` of sheet `sheet`.
void add_tile_colours(run_palette *palette, const uint8_t *tile, size_t bytes, int sheet, int x,
                      int y);

// Takes the sheets' palette if it is still kept; else fails the run
// (run_failure) if the tiles need more than 256 colours, naming the count
// and the block that brings the 257th. Then sets the palette's chunks, the
// bit depth as small as its entries allow.
void settle_run_palette(const options &o, run_palette *palette);

// Sets the palette's chunks from its colours: the bit depth as small as
// their count allows (or 8), and tRNS up to the last entry not opaque.
void set_palette_chunks(run_palette *palette, bool eight_bits);

// The entry of each of `count` pixels, a byte each; a colour not in the
// palette takes entry 0. With sub-palettes, the entries are those of
// sub-palette `sub_palette`.
std::vector<uint8_t> tile_entries(const run_palette &palette, const uint8_t *pixels,
                                  size_t count, int sub_palette = 0);

// The entry of one pixel of a tile's kind, or false if the palette lacks it.
bool find_entry(const run_palette &palette, const uint8_t *pixel, uint8_t *entry);

// The tile's pixels as rows of indices packed at the palette's bit depth.
std::vector<uint8_t> tile_indices(const run_palette &palette, const uint8_t *tile, int width,
                                  int height, int sub_palette = 0);

// The colour entry of a pixel: its place in `entries`, past 256 too; -1
// for a colour not in it.
long long colour_entry(const run_palette &palette, const uint8_t *pixel);

// The sub-palette of the set's tile at `place`; 0 without sub-palettes.
int tile_sub_palette(const run_palette &palette, size_t place);

// Writes the palette as DIR/NAME.gpl, NAME the tile set's, for the paint
// programs (GIMP, Aseprite, Krita). A failure is thrown (run_error.h).
void write_palette_file(const options &o, const run_palette &palette);

#endif
