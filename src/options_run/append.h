// --append: the tiles already in the output directory, read back into the
// tile set in number order before any sheet is cut, so that repeats of them
// are not written again and new tiles are numbered past them.
#ifndef TILECUT_APPEND_H
#define TILECUT_APPEND_H

#include "options.h"
#include "tile_set.h"

// Adds every N.png in o.output_dir to `set`, in number order, and numbers
// new tiles past the highest. They must be numbered from o.start without a
// gap, up to the last one a tile set there lists, and be regular PNG files
// of the run's tile size and kind (RGB, or RGBA with --alpha), else the run
// fails (run_failure) before anything is written: a tile set without them
// would draw earlier maps differently. What they take is counted against
// `memory_limit` before each is read.
void read_earlier_tiles(const options &o, long long memory_limit, tile_set *set);

#endif
