// A zlib stream of flat art in one quick pass: the matches are a pixel back, a row back, or
// where the same four bytes were last seen, and the one block is coded with the fixed codes,
// codes of its own or stored, whichever is shortest. Flat tiles are a few runs each, which a
// general compressor's search and set-up take many times longer to find.
#ifndef TILECUT_FLAT_DEFLATE_H
#define TILECUT_FLAT_DEFLATE_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

// The most bytes flat_deflate takes: positions fit 16 bits and one stored
// block holds them all.
const size_t flat_deflate_most = 65535;

// What flat_deflate keeps from call to call.
struct flat_deflater {
    // By a hash of four bytes: the call's number, and the position after them.
    std::vector<uint32_t> last_seen;
    uint32_t generation = 0;
    std::vector<uint32_t> tokens;     // the last call's: a literal, or a match's length and distance
    size_t far_matches = 0;           // the last call's matches neither a pixel nor a row back
};

// The most a flat_deflater holds after calls of at most `size` bytes.
size_t flat_deflater_bytes(size_t size);

// The most bytes flat_deflate writes for `size` bytes: the stored block's.
size_t flat_deflate_bound(size_t size);

// Deflates `size` bytes of `data` (at most flat_deflate_most), rows of
// `row` bytes of pixels of `pixel` bytes, as a zlib stream into `out`,
// which has room for flat_deflate_bound(size). Returns the stream's size.
// Matches shorter than `shortest` (at least 3) are left as literals: on
// filtered rows of painted colour, as zlib's filtered strategy leaves them,
// a short match costs more bits than its bytes. Throws std::bad_alloc when
// memory runs out.
size_t flat_deflate(const uint8_t *data, size_t size, size_t pixel, size_t row, uint8_t *out,
                    flat_deflater *state, size_t shortest = 3);

// Code lengths of at most `limit` bits for `count` symbols (at most 288)
// of frequencies `freq`, into `length`: a complete code, shortest for the
// frequent, 0 for the symbols that do not occur. At least two symbols get a
// code, as inflaters take no code of one symbol but for distances.
void deflate_code_lengths(const uint32_t *freq, int count, int limit, uint8_t *length);

#endif
