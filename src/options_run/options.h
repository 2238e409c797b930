// The options form's command line: which form a command line is, and every
// option of an options run read into one struct, as GNU getopt_long reads them.
#ifndef TILECUT_OPTIONS_H
#define TILECUT_OPTIONS_H

#include <stdint.h>

#include <string>
#include <vector>

#include "blocks.h"
#include "tile_encoder.h"

enum class verbosity { quiet, normal, verbose };
enum class map_format { none, tmx, tmj, ldtk };

struct options {
    long long start = 0;           // number of the first tile written
    std::string output_dir = ".";  // where tiles go; made if missing
    int tile_width = 32, tile_height = 32;
    bool tile_auto = false;        // -t auto: the size is found on the first sheet
    int margin = 0;                // pixels around the sheet's edge that hold no tile
    int spacing = 0;               // pixels between neighbouring tiles
    bool has_key = true;           // false for --key none
    uint8_t key[3] = {default_key[0], default_key[1], default_key[2]};
    bool alpha = false;            // tiles are RGBA, transparent pixels are empty
    verbosity level = verbosity::normal;
    int jobs = 0;                  // threads that cut and write tiles; 0: one per core
    long long memory_limit = 0;    // bytes the band and the tile set may take; 0: half the memory
    std::vector<std::string> sheets;
    // Maps for Tiled, or one LDtk project.
    map_format map = map_format::none;
    std::string tileset_name = "tiles";  // NAME.tsx or NAME.tsj, shared by every map; NAME.ldtk
    bool atlas = false;                  // the tiles packed into NAME.png as well
    int atlas_columns = 0;               // 0: the smallest N with N x N >= tiles
    int extrude = 0;                     // pixels around each atlas tile that repeat its edge
    int atlas_max = 0;                   // most pixels an atlas is wide or high; 0: no limit
    bool embed = false;                  // each map holds the tile set, no NAME.tsx or .tsj
    bool flips = false;                  // mirrored tiles are repeats
    bool rotations = false;              // turned ones too (square tiles only)
    bool append = false;                 // the tiles in the output directory come first
    // The grid, and what counts as a repeat.
    // The grid starts this far right of and below the margin: less than the
    // tile and its spacing, which may pass INT_MAX.
    long long offset_x = 0, offset_y = 0;
    bool offset_auto = false;        // each sheet's offset is the one with the fewest tiles
    int tolerance = 0;               // a repeat's channels may each differ by this much
    int key_tolerance = 0;           // a pixel this near the key on every channel is empty
    long long max_tiles = 0;         // a run that needs more writes none; 0: no budget
    bool no_new_tiles = false;       // --append adds no tile: a block that needs one fails the run
    bool indexed = false;            // tiles are palette PNGs of one palette for the run
    bool preview = false;            // NAME.preview.png: the sheet, each block marked
    // With --frames, how long each sheet is shown, in milliseconds: the
    // sheets are the frames of one picture, its changing blocks animated.
    int frame_ms = 0;
    tile_compression compression = tile_compression::standard;
};

// -t auto's choices for each of W and H.
const int auto_tile_sides[] = {8, 16, 24, 32, 48, 64};

// Whether -t auto may take W x H beside the run's other options: square
// for --rotations and --map=ldtk, larger than --offset, within --atlas-max.
bool tile_size_fits(const options &o, int width, int height);

// A sheet's name without its directory and its extension: what its map and
// its layer are called.
std::string sheet_name(const std::string &path);

// True when the command line is the options form: an argument starts with
// "--", or a short option ("-" and a letter) is the first argument, or is
// anywhere on a line of other than two arguments.
bool is_options_form(int argc, char **argv);

// Reads the options form's command line. A usage error is reported on
// standard error and ends the run with status 2; --help and --version print
// on standard output and end it with status 0.
options parse_options(int argc, char **argv);

#endif
