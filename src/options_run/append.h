// --append: the tiles already in the output directory, read back into the
// tile set in number order before any sheet is cut, so that repeats of them
// are not written again and new tiles are numbered past them; their kind
// (RGB or RGBA) is the one the run keeps.
#ifndef TILECUT_APPEND_H
#define TILECUT_APPEND_H

#include <vector>

#include "blocks.h"
#include "map_io.h"
#include "options.h"
#include "tile_set.h"

// The tiles in o.output_dir, before the run decides what kind its own are.
struct earlier_tiles {
    std::vector<long long> numbers;  // every N.png there, sorted
    bool rgba = false;               // the lowest one's header says RGBA
    int width = 0, height = 0;       // the lowest one's size, which -t auto takes
};

// Lists the N.png files in o.output_dir and checks that they are numbered
// from o.start without a gap, up to the last one a tile set there lists,
// and reads the lowest one's header; else the run fails (run_failure)
// before anything is written.
earlier_tiles look_at_earlier_tiles(const options &o);

// Adds every tile of `there` to `set`, in number order, each cut by `rule`
// as a block would be, and numbers new tiles past the highest. They must
// be regular PNG files of the run's tile size, and of one kind, the run's
// (rule.rgba), else the run fails (run_failure) before anything is
// written: a tile set without them would draw earlier maps differently.
// What they take is counted against `memory_limit` before each is read.
void read_earlier_tiles(const options &o, const earlier_tiles &there, const cut_rule &rule,
                        long long memory_limit, tile_set *set);

// The animated tiles of the tile set there, by number, numbers and frames
// as `set` (the tiles there, read back) numbers them: from the run's tile set
// files, or those of the other format where the run's are not there, each
// atlas's in turn; none with --embed, whose maps hold their own. An
// animation that cannot be read, or names a tile that is not there, fails
// the run (run_failure) before anything is written.
std::vector<tile_animation> read_earlier_animations(const options &o, const tile_set &set);

#endif
