// --palettes=N --colors=M in the run: once every sheet is cut, each tile's
// colours fitted to one of the sub-palettes (sub_palettes.h) and the
// palette laid out as the sub-palettes one after the other; and beside
// each map, SHEET.palettes.csv: the sub-palette of each of its cells.
#ifndef TILECUT_RUN_SUB_PALETTES_H
#define TILECUT_RUN_SUB_PALETTES_H

#include <string>
#include <vector>

#include "map_output.h"
#include "options.h"
#include "output_file.h"
#include "run_palette.h"
#include "tile_set.h"

// Fails the run (run_failure), before anything is written, naming the
// first block of a tile with more colours than a sub-palette holds beside
// the empty one, or the block of the tile no sub-palette could take; else
// sets each tile's sub-palette and the palette's colours and chunks: N x M
// entries, entry 0 of each sub-palette the empty colour (black with --key
// none), the colours of each in the order the run met them, the rest of
// it filled with its entry 0.
void settle_sub_palettes(const options &o, const tile_set &set, run_palette *palette);

// Writes DIR/SHEET.palettes.csv for the map of sheet `sheet_path` (SHEET
// its name, as its map's): a line for each row of cells, each cell the
// sub-palette of its tile, an empty cell 0 (its pixels are entry 0 in
// every sub-palette), commas between.
void write_palette_map(const options &o, const std::vector<file_identity> &sheets,
                       const std::string &sheet_path, const sheet_map &map, const tile_set &set,
                       const run_palette &palette);

#endif
