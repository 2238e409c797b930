// Maps for Tiled: a map per sheet (TMX or TMJ) that rebuilds it from the
// tiles, the tile set every map shares (TSX or TSJ), and the atlas picture.
// Plain structs in, files out; every name goes through a writer that escapes
// it for XML or JSON, and every file through a temporary file and a rename.
// Read back: only the tile count a tile set says it holds.
#ifndef TILECUT_MAP_IO_H
#define TILECUT_MAP_IO_H

#include <stdint.h>

#include <string>
#include <vector>

#include "output_file.h"
#include "png_io.h"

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

// A map's cells as they are held: each in as many bytes as the widest of
// them needs (1, 2 or 4), Tiled's three flip bits at the top, the global id
// below them; so a map of millions of blocks and few tiles takes a byte a
// block. cell_width says how many bytes `cell` needs.
int cell_width(uint32_t cell);
void put_cell(uint8_t *at, int width, uint32_t cell);
uint32_t cell_at(const uint8_t *cells, int width, size_t i);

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
};

// Escaped text for XML attributes and character data: markup characters,
// quotes and the white space an attribute would fold become references;
// what XML 1.0 cannot hold at all (other control characters, bytes that are
// not UTF-8) becomes U+FFFD.
std::string xml_escaped(const std::string &text);
// A JSON string, quotes included: control characters as \u escapes, bytes
// that are not UTF-8 as U+FFFD.
std::string json_quoted(const std::string &text);
// Whether `text` reaches an XML or JSON reader unchanged: valid UTF-8 with
// no character XML 1.0 refuses. A file name must be, or it names another file.
bool survives_markup(const std::string &text);

// The slots an atlas of `tiles` tiles has per row by default: the smallest
// N with N x N >= tiles (at least 1).
int default_atlas_columns(long long tiles);
// The number of tile ids the set spans: last - first + 1, or 0 when empty.
long long tile_id_span(const tile_set_file &set);
// An atlas's rows, at least 1, and its size in pixels: each slot is the
// tile and its extrusion on every side.
long long atlas_rows(const tile_set_file &set);
long long atlas_width(const tile_set_file &set);
long long atlas_height(const tile_set_file &set);

// A file being written as its text is made. A map of millions of cells
// would otherwise stand whole in memory, beside the cells it was made from.
struct text_stream {
    output_file file;
    int error = 0;  // errno of the first write that failed
};

// Passes `text` on to the file once it has grown, all but its last
// character, which the writers look back at; or all of it if `all`.
void pass_on(std::string *text, text_stream *stream, bool all);
// Passes on the rest of `text` and gives the file its name. Returns false
// with errno set, the file removed.
bool finish_stream(const char *file_name, std::string *text, text_stream *stream);

// JSON text built value by value; every string goes through json_quoted.
// Members of objects stand on lines of their own; arrays of numbers on one.
// `out` holds what is not yet passed on to `stream`.
struct json_writer {
    std::string out;
    text_stream stream;
    struct level {
        bool is_object;
        bool empty;
        bool holds_objects;  // an array whose elements go on lines of their own
    };
    std::vector<level> open;
    bool after_key = false;
};
void json_key(json_writer *w, const char *key);
void json_begin(json_writer *w, bool is_object);  // an object, or an array
void json_end(json_writer *w);
void json_string(json_writer *w, const std::string &value);
void json_number(json_writer *w, long long value);
void json_bool(json_writer *w, bool value);
void json_member(json_writer *w, const char *key, const std::string &value);
void json_member(json_writer *w, const char *key, long long value);

// Each writes `file_name` through a temporary file beside it, the text
// passed on as it is made, and returns false with errno set on failure (the
// old file of that name untouched).
bool write_tmx_map(const char *file_name, const tile_map &map);
bool write_tmj_map(const char *file_name, const tile_map &map);
bool write_tsx_tile_set(const char *file_name, const tile_set_file &set);
bool write_tsj_tile_set(const char *file_name, const tile_set_file &set);

// The atlas of the set: its tiles in id order from atlas_first_id, row by
// row, atlas_columns a row, each surrounded by `extrude` pixels that repeat
// its edge; a slot without a tile (the end of the last row, numbers
// skipped) holds `blank`. `tiles[i]` is the tile of id atlas_first_id + i
// (NULL if none), tile_width x tile_height pixels of 3 bytes (rgb) or 4
// (rgba), row by row.
struct atlas_picture {
    const tile_set_file *set = nullptr;
    std::vector<const uint8_t *> tiles;
    png_colour colour = png_colour::rgb;
    uint8_t blank[4] = {0, 0, 0, 0};
};
png_write_error write_atlas(const char *file_name, const atlas_picture &atlas);

// How many tiles the tile set in `file_name` says the maps may name (its
// tilecut-tiles property, else its tilecount: the tile set's own, read as
// XML or JSON, so that no name passes for them), or -1 when it is not there,
// not a regular file, or says none.
long long listed_tile_count(const char *file_name);

// Whether the tile set in `file_name` (TSX or TSJ) names `image` as its
// picture: an atlas tile set of that atlas.
bool tile_set_names_image(const char *file_name, const std::string &image);

#endif
