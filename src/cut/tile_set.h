// The tiles written in a run, in number order, with a hash index so that
// finding a repeat costs the same however many tiles there are: a tile's
// hash picks the candidates, and only equal bytes make a match. The hash is
// keyed afresh for each run, so that no sheet can be made whose distinct
// tiles share one. With flips or rotations allowed, every allowed
// orientation of a tile is filed too, so that a block's own hash finds the
// tile it is an orientation of.
#ifndef TILECUT_TILE_SET_H
#define TILECUT_TILE_SET_H

#include <stddef.h>
#include <stdint.h>

#include <unordered_map>
#include <vector>

#include "near_index.h"

// Tiled's flip bits, as a map's cell holds them: applied diagonal first,
// then horizontal, then vertical.
const uint32_t FLIPPED_HORIZONTALLY = 0x80000000u;
const uint32_t FLIPPED_VERTICALLY = 0x40000000u;
const uint32_t FLIPPED_DIAGONALLY = 0x20000000u;
// The bits of a cell below the flip bits: the tile's id.
const uint32_t TILE_ID_MASK = 0x1FFFFFFFu;

// The secret of a run's tile hash. Drawn at random, it keeps the hash from
// being aimed at: distinct tiles that share a hash are compared with each
// other, and a sheet of thousands of them would make the search quadratic.
// Nothing written depends on it: only equal bytes make a match.
struct hash_key {
    uint64_t k0 = 0, k1 = 0;
};

// A key from the system's random source.
hash_key random_hash_key();

// The tile's hash under `key` (SipHash-1-3).
uint64_t tile_hash(const hash_key &key, const uint8_t *tile, size_t bytes);

// A tile filed under the hash of one of its orientations: the set's
// orientations[orientation] of tile `position` has that hash.
struct tile_entry {
    size_t position;
    size_t orientation;
};

struct tile_set {
    size_t tile_bytes = 0;        // every tile has this many bytes, as written
    long long first = 0;          // the number of the first tile: tile id 0 in a map
    long long next = 0;           // the number the next new tile gets
    // Tile k is tile k % tiles_a_chunk of chunk k / tiles_a_chunk. Only the
    // first chunk moves, while it grows to its full size, so adding a tile
    // never copies the others: a copy of them all, each time a single
    // buffer doubled, left the writers idle.
    size_t tiles_a_chunk = 1;
    std::vector<std::vector<uint8_t>> chunks;
    std::vector<long long> numbers;  // tile k's number, ascending
    size_t count = 0;
    hash_key key;
    std::unordered_multimap<uint64_t, tile_entry> index;
    // The orientations a repeat may take, as Tiled's flip bits, exact first.
    int tile_width = 0, tile_height = 0, channels = 0;
    std::vector<uint32_t> orientations = {0};
    // The tile being added drawn in each orientation, one after another:
    // kept from one tile to the next, as it is as big as 8 tiles.
    std::vector<uint8_t> forms;
    // With --tolerance, every tile filed again by what near repeats share.
    near_index near;
};

// A set whose hash has a fresh random key.
tile_set make_tile_set(size_t tile_bytes, long long first);

// Tile k's bytes.
inline const uint8_t *tile_pixels(const tile_set &set, size_t k)
{
    return &set.chunks[k / set.tiles_a_chunk][k % set.tiles_a_chunk * set.tile_bytes];
}

// Lets repeats be mirrored (`flips`) or also turned (`rotations`, square
// tiles only) versions of a tile of `width` x `height` pixels. Before any
// tile is added.
void allow_orientations(tile_set *set, int width, int height, int channels, bool flips,
                        bool rotations);

// `tile` as Tiled draws a tile cell with flip `bits`: diagonal (x and y
// swapped) first, then horizontal, then vertical.
void orient_tile(const uint8_t *tile, int width, int height, int channels, uint32_t bits,
                 uint8_t *out);

// The position of the tile that `tile` (whose tile_hash is `hash`) is an
// allowed orientation of, with the flip bits that draw it so in `bits`; or
// -1. The first orientation in the set's order wins, then the lowest
// position, so that the answer is the same whatever the key.
long long find_tile(const tile_set &set, const uint8_t *tile, uint64_t hash, uint32_t *bits);

// Adds `tile` (whose tile_hash is `hash`) as the next number, filed for
// near repeats too when they are allowed; returns its position.
size_t add_tile(tile_set *set, const uint8_t *tile, uint64_t hash);
// Adds a tile that already has a number (above every number in the set).
size_t add_numbered_tile(tile_set *set, const uint8_t *tile, uint64_t hash, long long number);

#endif
