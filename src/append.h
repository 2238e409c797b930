// --append: the tiles already in the output directory, read back into the
// tile set in number order before any sheet is cut, so that repeats of them
// are not written again and new tiles are numbered past them.
#ifndef TILECUT_APPEND_H
#define TILECUT_APPEND_H

#include "options.h"
#include "tile_set.h"

// A tile's file name as tilecut writes it: a number in canonical form and
// ".png". Returns false for any other name.
bool tile_number(const char *name, long long *number);

// Adds every N.png in o.output_dir of the tile size to `set`, in number
// order, and numbers new tiles past the highest N.png there. A file of
// another size is left out with a warning; one that cannot be read ends the
// run.
void read_earlier_tiles(const options &o, tile_set *set);

#endif
