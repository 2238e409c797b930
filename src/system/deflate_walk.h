// A deflate stream's blocks walked as zlib reads them, without inflating
// them: where zlib would refuse the stream first. zlib refuses a block
// whose header gives a code set it does not take (a code left unused but
// where RFC 1951 allows it) as it reads the header; ISA-L takes such a set
// and refuses only a code the data uses that the set leaves out, so the
// reader that inflates with ISA-L walks each piece of the stream here
// before ISA-L sees it.
#ifndef TILECUT_DEFLATE_WALK_H
#define TILECUT_DEFLATE_WALK_H

#include <stddef.h>
#include <stdint.h>

// A canonical code as zlib would take it: the symbols of codes up to
// `root_bits` long looked up at once, longer ones bit by bit.
struct walk_code {
    static constexpr int root_bits = 10;
    // symbol | length << 16 | (length and extra bits) << 24, or 0: longer or unused
    uint32_t root[1 << root_bits];
    uint16_t count[16];             // codes of each length
    uint16_t symbols[320];          // by length, then by symbol
    int longest = 0;
};

struct deflate_walk {
    enum walk_mode { header, codes, stored, done } mode = header;
    bool last = false;           // in the stream's last block
    uint32_t stored_left = 0;    // bytes of a stored block still to pass
    uint32_t skip = 0;           // bytes before the deflate data (the zlib header)
    bool refused = false;        // once refused, every byte after is too
    const walk_code *literals = nullptr, *distances = nullptr;
    walk_code dynamic_literals, dynamic_distances;
    // The bytes of an item (a block's header, a code and its extra bits)
    // that the last piece ended inside, and where in the first the item
    // starts; `joined` holds them before the next piece's first bytes.
    static constexpr size_t carry_room = 1024, joined_room = 3072;
    uint8_t carry[carry_room];
    size_t carry_size = 0;
    int carry_bit = 0;
    uint8_t joined[joined_room];
};

// Starts a walk whose deflate data begins `skip` bytes on.
void start_deflate_walk(deflate_walk *walk, uint32_t skip);

// Walks the stream's next `length` bytes; returns how many of them come
// before the byte where the first thing zlib refuses starts (a block's
// header, or a code), or `length` when zlib refuses nothing there. Once
// something is refused, every later piece returns 0.
size_t walk_deflate(deflate_walk *walk, const uint8_t *bytes, size_t length);

#endif
