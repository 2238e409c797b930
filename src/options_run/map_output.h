// The files --map adds once every sheet is cut: the atlas or atlases (with
// --atlas), the tile sets every map shares (or holds, with --embed), and a
// map of each sheet (or the LDtk project), in that order, so that no file ever names one that is
// not there yet; and the block maps they are made from, kept until then.
#ifndef TILECUT_MAP_OUTPUT_H
#define TILECUT_MAP_OUTPUT_H

#include <stdint.h>

#include <vector>

#include "map_io.h"
#include "options.h"
#include "output_file.h"
#include "tile_set.h"

// A sheet's map: one cell a block, row by row, 0 for an empty block, else
// the tile's global id and its flip bits, each as wide as the widest needs
// (put_cell).
struct sheet_map {
    int columns = 0, rows = 0;
    int cell_width = 1;
    std::vector<uint8_t> cells;
};

// Adds `cell` to the map, whose cells must be at least cell_width(cell)
// bytes wide and have room for it.
void add_map_cell(sheet_map *map, uint32_t cell);

// Makes every cell of the map `width` bytes wide, with room for `blocks`.
void widen_map_cells(sheet_map *map, int width, long long blocks);

// What the map's cells take, for the memory limit: they are kept until
// every sheet is cut.
long long map_cells_bytes(const sheet_map &map);

// The global id a map gives tile number `number`; fails the run (after the
// writes handed in, run_error.h) if it would need one of the flip bits.
uint32_t map_id(const tile_set &set, long long number);

// With --map=ldtk and --append, a project there that is not one tilecut
// made, or that cannot be read, fails the run (before anything is written).
void check_ldtk_append(const options &o);

// With --atlas-max, fails the run (run_failure) if an animated tile and
// one of its frames would be in different atlases; before the tiles are
// written, so that the larger --atlas-max it asks for finds none of them.
void check_animations_in_atlases(const options &o, const tile_set &set,
                                 const std::vector<tile_animation> &animations);

// Writes the atlas, the tile set and maps[i] for o.sheets[i], never over
// one of `sheets`, the atlas RGBA if `rgba` (as the tiles are); fails the
// run if one cannot be written, or if the atlas, the tiles and the maps'
// cells would take more than `memory_limit` bytes. With `palette` (--indexed)
// the atlas is a palette PNG of it. The tile sets hold `animations`
// (--frames, and those there from before with --append).
// The maps and the tile set are written as their text is made.
void write_map_files(const options &o, bool rgba, const std::vector<file_identity> &sheets,
                     const tile_set &set, const std::vector<sheet_map> &maps,
                     long long memory_limit, const struct run_palette *palette,
                     const std::vector<tile_animation> *animations = nullptr);

#endif
