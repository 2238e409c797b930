// The tiles written in a run, in number order, with a hash index so that
// finding a repeat costs the same however many tiles there are: a tile's
// hash picks the candidates, and only equal bytes make a match.
#ifndef TILECUT_TILE_SET_H
#define TILECUT_TILE_SET_H

#include <stddef.h>
#include <stdint.h>

#include <unordered_map>
#include <vector>

struct tile_set {
    size_t tile_bytes = 0;        // every tile has this many bytes, as written
    long long first = 0;          // the number of the first tile
    std::vector<uint8_t> pixels;  // tile k at k * tile_bytes
    size_t count = 0;
    std::unordered_multimap<uint64_t, size_t> index;  // hash -> position in number order
};

tile_set make_tile_set(size_t tile_bytes, long long first);

uint64_t tile_hash(const uint8_t *tile, size_t bytes);

// The position (number - first) of the tile equal to `tile`, or -1.
long long find_tile(const tile_set &set, const uint8_t *tile, uint64_t hash);

// Adds `tile` as the next number; returns its position.
size_t add_tile(tile_set *set, const uint8_t *tile, uint64_t hash);

#endif
