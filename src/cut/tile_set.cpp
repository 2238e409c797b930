// Tiles lie in chunks of about a megabyte, found through a multimap keyed by SipHash. A tile
// that may be flipped is filed once for each orientation that draws it differently, and a
// candidate is compared by walking its pixels in that orientation, so no turned copy is kept.
#include "tile_set.h"

#include <fcntl.h>
#include <stddef.h>
#include <string.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

hash_key random_hash_key()
{
    uint64_t words[2] = {0, 0};
    if (getrandom(words, sizeof words, 0) != (ssize_t)sizeof words) {
        // Without a random source the key is still unknown outside the
        // process: the clock, the process and where its stack lies.
        struct timespec now = {};
        clock_gettime(CLOCK_MONOTONIC, &now);
        words[0] = (uint64_t)now.tv_nsec * 0x9E3779B97F4A7C15ULL ^ (uint64_t)now.tv_sec;
        words[1] = (uint64_t)getpid() << 32 ^ (uint64_t)(uintptr_t)&now;
    }
    hash_key key;
    key.k0 = words[0];
    key.k1 = words[1];
    return key;
}

namespace {

inline uint64_t rotate(uint64_t x, int bits)
{
    return (x << bits) | (x >> (64 - bits));
}

struct sip_state {
    uint64_t v0, v1, v2, v3;
};

inline void sip_round(sip_state *s)
{
    s->v0 += s->v1;
    s->v1 = rotate(s->v1, 13);
    s->v1 ^= s->v0;
    s->v0 = rotate(s->v0, 32);
    s->v2 += s->v3;
    s->v3 = rotate(s->v3, 16);
    s->v3 ^= s->v2;
    s->v0 += s->v3;
    s->v3 = rotate(s->v3, 21);
    s->v3 ^= s->v0;
    s->v2 += s->v1;
    s->v1 = rotate(s->v1, 17);
    s->v1 ^= s->v2;
    s->v2 = rotate(s->v2, 32);
}

inline void sip_word(sip_state *s, uint64_t word)
{
    s->v3 ^= word;
    sip_round(s);
    s->v0 ^= word;
}

}  // namespace

// SipHash with one round a word and three at the end: a keyed function made
// for hash tables that face chosen input, and about as quick as the
// unkeyed multiply-and-shift it replaces.
uint64_t tile_hash(const hash_key &key, const uint8_t *tile, size_t bytes)
{
    sip_state s = {key.k0 ^ 0x736f6d6570736575ULL, key.k1 ^ 0x646f72616e646f6dULL,
                   key.k0 ^ 0x6c7967656e657261ULL, key.k1 ^ 0x7465646279746573ULL};
    size_t i = 0;
    for (; i + 8 <= bytes; i += 8) {
        uint64_t word;
        memcpy(&word, tile + i, 8);
        sip_word(&s, word);
    }
    uint64_t last = (uint64_t)bytes << 56;
    for (int shift = 0; i < bytes; i++, shift += 8)
        last |= (uint64_t)tile[i] << shift;
    sip_word(&s, last);
    s.v2 ^= 0xff;
    sip_round(&s);
    sip_round(&s);
    sip_round(&s);
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

tile_set make_tile_set(size_t tile_bytes, long long first)
{
    tile_set set;
    set.tile_bytes = tile_bytes;
    set.first = first;
    set.next = first;
    // About a megabyte a chunk.
    set.tiles_a_chunk = std::max<size_t>(1, ((size_t)1 << 20) / tile_bytes);
    set.key = random_hash_key();
    return set;
}

namespace {

// Where a tile drawn with flip bits takes its pixels from: pixel (x, y) of
// the drawn tile is pixel start + x * step_x + y * step_y of the tile.
struct pixel_walk {
    ptrdiff_t start, step_x, step_y;
};

pixel_walk walk_for(int width, int height, uint32_t bits)
{
    // Tiled applies diagonal, horizontal, vertical: undone last first.
    bool h = (bits & FLIPPED_HORIZONTALLY) != 0, v = (bits & FLIPPED_VERTICALLY) != 0;
    ptrdiff_t w = width;
    pixel_walk walk;
    if (bits & FLIPPED_DIAGONALLY) {
        walk.start = (h ? (w - 1) * w : 0) + (v ? height - 1 : 0);
        walk.step_x = h ? -w : w;
        walk.step_y = v ? -1 : 1;
    } else {
        walk.start = (v ? (ptrdiff_t)(height - 1) * w : 0) + (h ? w - 1 : 0);
        walk.step_x = h ? -1 : 1;
        walk.step_y = v ? -w : w;
    }
    return walk;
}

// Whether a row of `width` pixels of `channels` bytes at `to` is the
// pixels of `tile` from `from` on, `step` pixels apart.
template <int channels>
bool same_row(const uint8_t *tile, ptrdiff_t from, ptrdiff_t step, const uint8_t *to, int width)
{
    unsigned differ = 0;
    for (int x = 0; x < width; x++, from += step) {
        const uint8_t *a = tile + from * channels, *b = to + x * channels;
        for (int c = 0; c < channels; c++)
            differ |= a[c] ^ b[c];
    }
    return differ == 0;
}

// Whether `block` is `tile` drawn with flip `bits`, compared row by row so
// that a wrong candidate is left early.
bool draws_as(const uint8_t *tile, int width, int height, int channels, uint32_t bits,
              const uint8_t *block, size_t tile_bytes)
{
    if (bits == 0)
        return memcmp(tile, block, tile_bytes) == 0;
    pixel_walk walk = walk_for(width, height, bits);
    size_t row_bytes = (size_t)width * channels;
    for (int y = 0; y < height; y++) {
        const uint8_t *to = block + y * row_bytes;
        ptrdiff_t from = walk.start + y * walk.step_y;
        if (walk.step_x == 1) {
            if (memcmp(tile + from * channels, to, row_bytes) != 0)
                return false;
            continue;
        }
        if (channels == 3 ? !same_row<3>(tile, from, walk.step_x, to, width)
                          : !same_row<4>(tile, from, walk.step_x, to, width))
            return false;
    }
    return true;
}

}  // namespace

namespace {

// orient_tile for pixels of `channels` bytes, known to the compiler so that
// each pixel is one move.
template <int channels>
void orient_pixels(const uint8_t *tile, int width, int height, const pixel_walk &walk,
                   uint8_t *out)
{
    for (int y = 0; y < height; y++) {
        ptrdiff_t from = walk.start + y * walk.step_y;
        uint8_t *to = out + (size_t)y * width * channels;
        for (int x = 0; x < width; x++, from += walk.step_x)
            memcpy(to + (size_t)x * channels, tile + from * channels, channels);
    }
}

}  // namespace

void orient_tile(const uint8_t *tile, int width, int height, int channels, uint32_t bits,
                 uint8_t *out)
{
    pixel_walk walk = walk_for(width, height, bits);
    if (channels == 3)
        orient_pixels<3>(tile, width, height, walk, out);
    else
        orient_pixels<4>(tile, width, height, walk, out);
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
}

long long find_tile(const tile_set &set, const uint8_t *tile, uint64_t hash, uint32_t *bits)
{
    long long best = -1;
    size_t best_orientation = SIZE_MAX;
    auto range = set.index.equal_range(hash);
    for (auto it = range.first; it != range.second; ++it) {
        const tile_entry &entry = it->second;
        if (entry.orientation > best_orientation ||
            (entry.orientation == best_orientation && (long long)entry.position > best))
            continue;
        if (draws_as(tile_pixels(set, entry.position), set.tile_width, set.tile_height,
                     set.channels, set.orientations[entry.orientation], tile, set.tile_bytes)) {
            best = (long long)entry.position;
            best_orientation = entry.orientation;
        }
    }
    if (best >= 0)
        *bits = set.orientations[best_orientation];
    return best;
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
    set->index.emplace(hash, tile_entry{position, 0});
    // Each other orientation that draws the tile differently is filed under
    // its own hash; one that draws it as an earlier one would never win.
    size_t count = set->orientations.size();
    if (count > 1) {
        // Made once: a new tile of 1024 x 1024 RGBA pixels would otherwise
        // ask for 32 MiB, zeroed, each time.
        std::vector<uint8_t> &forms = set->forms;
        forms.resize(count * set->tile_bytes);
        uint64_t hashes[8];  // allow_orientations gives at most 8
        memcpy(forms.data(), tile, set->tile_bytes);
        hashes[0] = hash;
        for (size_t o = 1; o < count; o++) {
            uint8_t *form = &forms[o * set->tile_bytes];
            orient_tile(tile, set->tile_width, set->tile_height, set->channels,
                        set->orientations[o], form);
            hashes[o] = tile_hash(set->key, form, set->tile_bytes);
            bool seen = false;
            for (size_t earlier = 0; earlier < o && !seen; earlier++)
                seen = hashes[earlier] == hashes[o] &&
                       memcmp(&forms[earlier * set->tile_bytes], form, set->tile_bytes) == 0;
            if (!seen)
                set->index.emplace(hashes[o], tile_entry{position, o});
        }
    }
    file_near_tile(set, position, count > 1 ? set->forms.data() : tile);
    return position;
}

size_t add_tile(tile_set *set, const uint8_t *tile, uint64_t hash)
{
    return add_numbered_tile(set, tile, hash, set->next++);
}
