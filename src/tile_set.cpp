// The tiles written in a run, in number order, with a hash index so that
// finding a repeat costs the same however many tiles there are: a tile's
// hash picks the candidates, and only equal bytes make a match. With flips
// or rotations allowed, a tile is filed under a key that every allowed
// orientation of it shares, and a match says in which orientation.
#include "tile_set.h"

#include <string.h>

#include <algorithm>

tile_set make_tile_set(size_t tile_bytes, long long first)
{
    tile_set set;
    set.tile_bytes = tile_bytes;
    set.first = first;
    set.next = first;
    // About a megabyte a chunk.
    set.tiles_a_chunk = std::max<size_t>(1, ((size_t)1 << 20) / tile_bytes);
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
        if (memcmp(tile_pixels(set, it->second), tile, set.tile_bytes) == 0)
            return (long long)it->second;
    return -1;
}

size_t add_numbered_tile(tile_set *set, const uint8_t *tile, uint64_t hash, long long number)
{
    size_t position = set->count++;
    size_t full = set->tiles_a_chunk * set->tile_bytes;
    if (position % set->tiles_a_chunk == 0) {
        set->chunks.emplace_back();
        if (position > 0)
            set->chunks.back().reserve(full);
    }
    // The first chunk grows as it fills, so that a set of a few tiles holds
    // no more than a few tiles' room.
    std::vector<uint8_t> &chunk = set->chunks.back();
    if (chunk.size() == chunk.capacity())
        chunk.reserve(std::min(full, std::max(chunk.capacity() * 2, set->tile_bytes)));
    chunk.insert(chunk.end(), tile, tile + set->tile_bytes);
    set->numbers.push_back(number);
    set->index.emplace(hash, position);
    return position;
}

size_t add_numbered_copy(tile_set *set, const uint8_t *tile, uint64_t hash, long long number)
{
    size_t position = add_numbered_tile(set, tile, hash, number);
    auto range = set->index.equal_range(hash);
    for (auto it = range.first; it != range.second; ++it)
        if (it->second == position) {
            set->index.erase(it);
            break;
        }
    return position;
}

size_t add_tile(tile_set *set, const uint8_t *tile, uint64_t hash)
{
    return add_numbered_tile(set, tile, hash, set->next++);
}

void orient_tile(const uint8_t *tile, int width, int height, int channels, uint32_t bits,
                 uint8_t *out)
{
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) {
            // Undo the steps last first: vertical, horizontal, diagonal.
            int from_x = x, from_y = y;
            if (bits & FLIPPED_VERTICALLY)
                from_y = height - 1 - from_y;
            if (bits & FLIPPED_HORIZONTALLY)
                from_x = width - 1 - from_x;
            if (bits & FLIPPED_DIAGONALLY)
                std::swap(from_x, from_y);
            memcpy(out + ((size_t)y * width + x) * channels,
                   tile + ((size_t)from_y * width + from_x) * channels, channels);
        }
}

void allow_orientations(tile_set *set, int width, int height, int channels, bool flips,
                        bool rotations)
{
    set->tile_width = width;
    set->tile_height = height;
    set->channels = channels;
    set->orientations = {0};
    if (flips || rotations)
        set->orientations.insert(set->orientations.end(),
                                 {FLIPPED_HORIZONTALLY, FLIPPED_VERTICALLY,
                                  FLIPPED_HORIZONTALLY | FLIPPED_VERTICALLY});
    if (rotations)
        for (size_t i = 0; i < 4; i++)
            set->orientations.push_back(FLIPPED_DIAGONALLY | set->orientations[i]);
    // Which orientation undoes which, found by trying them on a square whose
    // pixels all differ: the quarter turns undo each other.
    const int side = 3;
    uint8_t square[side * side], turned[side * side], back[side * side];
    for (int i = 0; i < side * side; i++)
        square[i] = (uint8_t)i;
    set->undoing.assign(set->orientations.size(), 0);
    for (size_t i = 0; i < set->orientations.size(); i++)
        for (size_t j = 0; j < set->orientations.size(); j++) {
            orient_tile(square, side, side, 1, set->orientations[i], turned);
            orient_tile(turned, side, side, 1, set->orientations[j], back);
            if (memcmp(square, back, sizeof square) == 0)
                set->undoing[i] = (int)j;
        }
}

void make_tile_forms(const tile_set &set, const uint8_t *tile, tile_forms *out)
{
    size_t count = set.orientations.size();
    out->forms.resize(count * set.tile_bytes);
    out->key = UINT64_MAX;
    for (size_t i = 0; i < count; i++) {
        uint8_t *form = &out->forms[i * set.tile_bytes];
        orient_tile(tile, set.tile_width, set.tile_height, set.channels, set.orientations[i], form);
        out->key = std::min(out->key, tile_hash(form, set.tile_bytes));
    }
}

long long find_oriented_tile(const tile_set &set, const tile_forms &forms, uint32_t *bits)
{
    auto range = set.index.equal_range(forms.key);
    // The block is tile T drawn with bits o when T is the block undone by o.
    for (size_t o = 0; o < set.orientations.size(); o++) {
        const uint8_t *undone = &forms.forms[set.undoing[o] * set.tile_bytes];
        for (auto it = range.first; it != range.second; ++it)
            if (memcmp(tile_pixels(set, it->second), undone, set.tile_bytes) == 0) {
                *bits = set.orientations[o];
                return (long long)it->second;
            }
    }
    return -1;
}
