// What an options run holds, counted against --memory: byte counts that
// saturate instead of wrapping, so that a header that claims a huge picture
// can never come out small, and how the counts are said.
#ifndef TILECUT_MEMORY_LIMIT_H
#define TILECUT_MEMORY_LIMIT_H

#include <string>

#include "tile_set.h"

// a * b and a + b for counts of 0 or more, LLONG_MAX when they would pass it.
long long bytes_times(long long a, long long b);
long long bytes_plus(long long a, long long b);

// "512 bytes", "3.0 MiB", "256.0 GiB".
std::string in_bytes(long long bytes);

// What the tile set will take with `count` tiles: each tile's pixels, as
// much again for the vector that holds them to grow into, and its index
// entries: one for each allowed orientation, and with --tolerance the
// near index's for each; and once it holds any, with --flips or
// --rotations, a tile's room for each orientation to draw a new one in.
long long tile_set_bytes(const tile_set &set, long long count);

#endif
