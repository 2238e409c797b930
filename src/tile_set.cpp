// The tiles written in a run, in number order, with a hash index so that
// finding a repeat costs the same however many tiles there are: a tile's
// hash picks the candidates, and only equal bytes make a match.
#include "tile_set.h"

#include <string.h>

tile_set make_tile_set(size_t tile_bytes, long long first)
{
    tile_set set;
    set.tile_bytes = tile_bytes;
    set.first = first;
    return set;
}

// Eight bytes at a time, each word mixed in by a multiply and a rotation,
// then a final avalanche: quick, and spread well enough for a hash table.
uint64_t tile_hash(const uint8_t *tile, size_t bytes)
{
    const uint64_t multiplier = 0x9E3779B97F4A7C15ULL;
    uint64_t hash = bytes * multiplier;
    size_t i = 0;
    for (; i + 8 <= bytes; i += 8) {
        uint64_t word;
        memcpy(&word, tile + i, 8);
        hash = (hash ^ word) * multiplier;
        hash ^= hash >> 29;
    }
    for (; i < bytes; i++)
        hash = (hash ^ tile[i]) * multiplier;
    hash ^= hash >> 32;
    hash *= 0xD6E8FEB86659FD93ULL;
    hash ^= hash >> 32;
    return hash;
}

long long find_tile(const tile_set &set, const uint8_t *tile, uint64_t hash)
{
    auto range = set.index.equal_range(hash);
    for (auto it = range.first; it != range.second; ++it)
        if (memcmp(&set.pixels[it->second * set.tile_bytes], tile, set.tile_bytes) == 0)
            return (long long)it->second;
    return -1;
}

size_t add_tile(tile_set *set, const uint8_t *tile, uint64_t hash)
{
    size_t position = set->count++;
    set->pixels.insert(set->pixels.end(), tile, tile + set->tile_bytes);
    set->index.emplace(hash, position);
    return position;
}
