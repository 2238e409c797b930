// The tiles written in a run, in number order, with a hash index so that
// finding a repeat costs the same however many tiles there are: a tile's
// hash picks the candidates, and only equal bytes make a match. With flips
// or rotations allowed, a tile is filed under a key that every allowed
// orientation of it shares, and a match says in which orientation.
#ifndef TILECUT_TILE_SET_H
#define TILECUT_TILE_SET_H

#include <stddef.h>
#include <stdint.h>

#include <unordered_map>
#include <vector>

// Tiled's flip bits, as a map's cell holds them: applied diagonal first,
// then horizontal, then vertical.
const uint32_t FLIPPED_HORIZONTALLY = 0x80000000u;
const uint32_t FLIPPED_VERTICALLY = 0x40000000u;
const uint32_t FLIPPED_DIAGONALLY = 0x20000000u;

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
    std::unordered_multimap<uint64_t, size_t> index;  // key -> position in number order
    // The orientations a repeat may take, as Tiled's flip bits, exact first;
    // and for each, the one that undoes it.
    int tile_width = 0, tile_height = 0, channels = 0;
    std::vector<uint32_t> orientations = {0};
    std::vector<int> undoing;
};

tile_set make_tile_set(size_t tile_bytes, long long first);

// Tile k's bytes.
inline const uint8_t *tile_pixels(const tile_set &set, size_t k)
{
    return &set.chunks[k / set.tiles_a_chunk][k % set.tiles_a_chunk * set.tile_bytes];
}

uint64_t tile_hash(const uint8_t *tile, size_t bytes);

// Lets repeats be mirrored (`flips`) or also turned (`rotations`, square
// tiles only) versions of a tile of `width` x `height` pixels.
void allow_orientations(tile_set *set, int width, int height, int channels, bool flips,
                        bool rotations);

// `tile` as Tiled draws a tile cell with flip `bits`: diagonal (x and y
// swapped) first, then horizontal, then vertical.
void orient_tile(const uint8_t *tile, int width, int height, int channels, uint32_t bits,
                 uint8_t *out);

// A block in every allowed orientation, and the key it is filed under.
struct tile_forms {
    std::vector<uint8_t> forms;  // one tile per allowed orientation, in the set's order
    uint64_t key = 0;
};
void make_tile_forms(const tile_set &set, const uint8_t *tile, tile_forms *out);

// The position of the tile that `forms` is an allowed orientation of, with
// the flip bits that draw it so in `bits`, exact first; or -1.
long long find_oriented_tile(const tile_set &set, const tile_forms &forms, uint32_t *bits);

// The position of the tile equal to `tile`, or -1.
long long find_tile(const tile_set &set, const uint8_t *tile, uint64_t hash);

// Adds `tile` as the next number; returns its position.
size_t add_tile(tile_set *set, const uint8_t *tile, uint64_t hash);
// Adds a tile that already has a number (above every number in the set).
size_t add_numbered_tile(tile_set *set, const uint8_t *tile, uint64_t hash, long long number);
// The same for a copy of a tile already in the set: it keeps its number, for
// the maps that name it, but is never found, so a repeat gets the lowest.
size_t add_numbered_copy(tile_set *set, const uint8_t *tile, uint64_t hash, long long number);

#endif
