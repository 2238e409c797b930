// Maps for Tiled: a map per sheet (TMX or TMJ) that rebuilds it from the
// tiles, and the tile set every map shares (TSX or TSJ). Plain structs in,
// files out; every name goes through a writer that escapes it for XML or
// JSON, and every file through a temporary file and a rename.
#ifndef TILECUT_MAP_IO_H
#define TILECUT_MAP_IO_H

#include <stdint.h>

#include <string>
#include <vector>

struct tile_set_file;

// A tile set as a map names it: in a file of its own, or held in the map.
struct map_tile_set {
    long long first_gid = 1;
    std::string file;                         // relative to the map; or
    const tile_set_file *embedded = nullptr;  // the set itself, written inside the map
};

// One sheet as a map with one orthogonal tile layer.
struct tile_map {
    std::string layer_name;  // the sheet's name, as the editor shows it
    std::vector<map_tile_set> tile_sets;  // in firstgid order
    int columns = 0, rows = 0; // in blocks
    int tile_width = 0, tile_height = 0;
    // columns * rows cells of cell_width bytes (see put_cell), row by row:
    // 0 for empty, else global id and Tiled's flip bits; the caller's, as a
    // map may have millions.
    const uint8_t *cells = nullptr;
    int cell_width = 4;
};

// An animated tile: Tiled shows it as each of its frames in turn, each for
// its duration, in every cell that names it, all in step.
struct tile_animation {
    long long number = 0;              // the animated tile's own number
    std::vector<long long> frames;     // each frame's tile number, in the same tile set
    std::vector<long long> durations;  // each frame's, in milliseconds
};

// The tile set of a run, or with an atlas one atlas of it. Tile id =
// number - first_number, global id = id + 1.
struct tile_set_file {
    std::string name;
    int tile_width = 0, tile_height = 0;
    long long first_number = 0;
    // The tile set's own numbers, ascending; an image collection names each N.png.
    const std::vector<long long> *numbers = nullptr;
    std::string atlas_file;          // empty for an image collection
    int atlas_columns = 0;           // with an atlas: tiles per row
    // With an atlas: the run's tile id in its first slot, and how many ids
    // from there it holds (its rows follow; tilecount is every slot of them).
    long long atlas_first_id = 0, atlas_tiles = 0;
    // With an atlas: the pixels around each tile that repeat its edge; the
    // tile set's margin, and half its spacing.
    int extrude = 0;
    // The ids the run's maps may name, told to a later --append in a tile
    // set file (see listed_tile_count): an atlas's tilecount counts its
    // blank slots too.
    long long run_tiles = 0;
    // The animated tiles among them, by number, ascending; none if null.
    const std::vector<tile_animation> *animations = nullptr;
};

// The number of tile ids the set spans: last - first + 1, or 0 when empty.
long long tile_id_span(const tile_set_file &set);

// Each writes `file_name` through a temporary file beside it, the text
// passed on as it is made, and returns false with errno set on failure (the
// old file of that name untouched).
bool write_tmx_map(const char *file_name, const tile_map &map);
bool write_tmj_map(const char *file_name, const tile_map &map);
bool write_tsx_tile_set(const char *file_name, const tile_set_file &set);
bool write_tsj_tile_set(const char *file_name, const tile_set_file &set);

// The property that tells a later --append how many ids the maps may name.
const char RUN_TILES_PROPERTY[] = "tilecut-tiles";

// A file's name as a map or tile set refers to it. Tiled reads a reference
// with a ':' as a URL ("c:x.png") or one of its own resources (":x.png");
// one that starts with "./" is always a file.
std::string file_reference(const std::string &name);

#endif
