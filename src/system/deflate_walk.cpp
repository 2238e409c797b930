// zlib's rules, from its inflate.c and inftrees.c: at most 286 literal/length and 30 distance codes;
// a repeat of code lengths neither before the first nor past the last; an end of block code; no code
// set over-subscribed, nor incomplete, but that a literal/length or distance set may be one code of
// one bit, and a distance set none at all (RFC 1951 allows both). A walk refuses a little more than
// zlib where that costs nothing (a code-length code of no codes, which zlib refuses a few bits
// later): a refusal only hands the stream to libpng, which then says what zlib says. Each code and
// its extra bits are walked as one item, and a block's header as one, so that a piece that ends
// inside one keeps its bytes for the next.
#include "deflate_walk.h"

#include <string.h>

namespace {

const uint8_t length_extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                  2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
const uint8_t distance_extra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                    6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

enum class code_kind { lengths, literals, distances };

// Makes `code` from the lengths of `n` symbols, or false where zlib's
// inflate_table would refuse them.
bool make_code(walk_code *code, const uint8_t *lengths, int n, code_kind kind)
{
    memset(code->count, 0, sizeof code->count);
    for (int i = 0; i < n; i++)
        code->count[lengths[i]]++;
    code->count[0] = 0;
    int longest = 15;
    while (longest > 0 && code->count[longest] == 0)
        longest--;
    code->longest = longest;
    // No codes at all: zlib takes it for distances only (and for code
    // lengths, to refuse them a little later).
    if (longest == 0 && kind != code_kind::distances)
        return false;
    int left = 1;
    for (int length = 1; length <= 15; length++) {
        left = (left << 1) - code->count[length];
        if (left < 0)
            return false;  // over-subscribed
    }
    if (left > 0 && longest != 0 && (kind == code_kind::lengths || longest != 1))
        return false;  // incomplete
    uint16_t offset[16];
    offset[1] = 0;
    for (int length = 1; length < 15; length++)
        offset[length + 1] = (uint16_t)(offset[length] + code->count[length]);
    uint32_t next[16];
    uint32_t value = 0;
    for (int length = 1; length <= 15; length++) {
        value = (value + code->count[length - 1] * (length > 1)) << 1;
        next[length] = value;
    }
    memset(code->root, 0, sizeof code->root);
    for (int symbol = 0; symbol < n; symbol++) {
        int length = lengths[symbol];
        if (length == 0)
            continue;
        code->symbols[offset[length]++] = (uint16_t)symbol;
        uint32_t canonical = next[length]++;
        if (length > walk_code::root_bits)
            continue;
        // The stream holds a code from its highest bit on.
        uint32_t reversed = 0;
        for (int i = 0; i < length; i++)
            reversed |= ((canonical >> i) & 1) << (length - 1 - i);
        // With the extra bits that follow the code: a code and its extra
        // bits are passed at once.
        int extra = kind == code_kind::literals && symbol >= 257 && symbol <= 285
                        ? length_extra[symbol - 257]
                    : kind == code_kind::distances && symbol < 30 ? distance_extra[symbol]
                                                                  : 0;
        uint32_t entry = (uint32_t)symbol | (uint32_t)length << 16 | (uint32_t)(length + extra) << 24;
        for (uint32_t i = reversed; i < (1u << walk_code::root_bits); i += 1u << length)
            code->root[i] = entry;
    }
    return true;
}

// A code longer than the root's, or none, bit by bit as in zlib's puff.c.
__attribute__((noinline)) int decode_long(const walk_code &code, uint64_t bits, int *length)
{
    int value = 0, first = 0, index = 0;
    for (int n = 1; n <= code.longest; n++) {
        value |= (int)((bits >> (n - 1)) & 1);
        int count = code.count[n];
        if (value - count < first) {
            *length = n;
            return code.symbols[index + value - first];
        }
        index += count;
        first = (first + count) << 1;
        value <<= 1;
    }
    *length = code.longest;
    return -1;
}

// The next symbol of `code` in `bits` (the stream's from its next bit),
// its length in `length`; -1 for bits that are no code of it (`length`
// then the longest code's).
inline int decode(const walk_code &code, uint64_t bits, int *length)
{
    uint32_t entry = code.root[bits & ((1u << walk_code::root_bits) - 1)];
    if (__builtin_expect(entry != 0, 1)) {
        *length = (int)((entry >> 16) & 0xff);
        return (int)(entry & 0xffff);
    }
    return decode_long(code, bits, length);
}

struct fixed_codes {
    walk_code literals, distances;
    fixed_codes()
    {
        uint8_t lengths[288];
        for (int i = 0; i < 288; i++)
            lengths[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
        make_code(&literals, lengths, 288, code_kind::literals);
        memset(lengths, 5, 32);
        make_code(&distances, lengths, 32, code_kind::distances);
    }
};

// Built once, on the first walk's first fixed block.
const fixed_codes &fixed_tables()
{
    static const fixed_codes tables;
    return tables;
}

struct span {
    const uint8_t *bytes;
    size_t length;
    uint64_t end() const { return (uint64_t)length * 8; }
    // At least 57 of the stream's bits from `at` on, zeros past its end.
    uint64_t bits(uint64_t at) const
    {
        size_t byte = (size_t)(at >> 3);
        uint64_t value = 0;
        if (byte + 8 <= length) {
            memcpy(&value, bytes + byte, 8);
        } else {
            for (size_t i = byte; i < length; i++)
                value |= (uint64_t)bytes[i] << (8 * (i - byte));
        }
        return value >> (at & 7);
    }
};

enum class walked { need_more, refused, switched, finished };

// A dynamic block's header from `*at` (just past its type), or false
// with `*result` saying why.
bool read_dynamic_header(deflate_walk *walk, const span &in, uint64_t *at, walked *result)
{
    uint64_t p = *at, end = in.end();
    *result = walked::need_more;
    if (p + 14 > end)
        return false;
    uint64_t bits = in.bits(p);
    int literals = (int)(bits & 31) + 257, distances = (int)((bits >> 5) & 31) + 1;
    int code_lengths = (int)((bits >> 10) & 15) + 4;
    p += 14;
    *result = walked::refused;
    if (literals > 286 || distances > 30)
        return false;  // "too many length or distance symbols"
    static const uint8_t order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5,
                                      11, 4, 12, 3, 13, 2, 14, 1, 15};
    uint8_t lengths[320] = {0};
    *result = walked::need_more;
    if (p + 3 * (uint64_t)code_lengths > end)
        return false;
    for (int i = 0; i < code_lengths; i++, p += 3)
        lengths[order[i]] = (uint8_t)(in.bits(p) & 7);
    walk_code &length_code = walk->dynamic_distances;  // its room until the lengths are read
    *result = walked::refused;
    if (!make_code(&length_code, lengths, 19, code_kind::lengths))
        return false;  // "invalid code lengths set"
    int total = literals + distances;
    memset(lengths, 0, sizeof lengths);
    for (int have = 0; have < total;) {
        bits = in.bits(p);
        int n = 0;
        int symbol = decode(length_code, bits, &n);
        *result = walked::need_more;
        if (p + (uint64_t)n > end)
            return false;
        *result = walked::refused;
        if (symbol < 0)
            return false;
        if (symbol < 16) {
            lengths[have++] = (uint8_t)symbol;
            p += (uint64_t)n;
            continue;
        }
        int extra = symbol == 16 ? 2 : symbol == 17 ? 3 : 7;
        *result = walked::need_more;
        if (p + (uint64_t)(n + extra) > end)
            return false;
        int copies = (int)((bits >> n) & ((1u << extra) - 1)) + (symbol == 18 ? 11 : 3);
        uint8_t repeated = 0;
        *result = walked::refused;
        if (symbol == 16) {
            if (have == 0)
                return false;  // "invalid bit length repeat"
            repeated = lengths[have - 1];
        }
        if (have + copies > total)
            return false;  // "invalid bit length repeat"
        memset(lengths + have, repeated, (size_t)copies);
        have += copies;
        p += (uint64_t)(n + extra);
    }
    *result = walked::refused;
    if (lengths[256] == 0)
        return false;  // "invalid code -- missing end-of-block"
    if (!make_code(&walk->dynamic_literals, lengths, literals, code_kind::literals))
        return false;  // "invalid literal/lengths set"
    if (!make_code(&walk->dynamic_distances, lengths + literals, distances, code_kind::distances))
        return false;  // "invalid distances set"
    walk->literals = &walk->dynamic_literals;
    walk->distances = &walk->dynamic_distances;
    *at = p;
    return true;
}

// A block's header from `*at`, or what stops it.
bool read_header(deflate_walk *walk, const span &in, uint64_t *at, walked *result)
{
    uint64_t p = *at, end = in.end();
    *result = walked::need_more;
    if (p + 3 > end)
        return false;
    uint64_t bits = in.bits(p);
    bool last = (bits & 1) != 0;
    int type = (int)((bits >> 1) & 3);
    p += 3;
    if (type == 0) {
        p = (p + 7) & ~(uint64_t)7;
        if (p + 32 > end)
            return false;
        bits = in.bits(p);
        uint32_t length = (uint32_t)(bits & 0xffff), check = (uint32_t)((bits >> 16) & 0xffff);
        *result = walked::refused;
        if (length != (~check & 0xffff))
            return false;  // "invalid stored block lengths"
        walk->stored_left = length;
        walk->mode = deflate_walk::stored;
        p += 32;
    } else if (type == 1) {
        walk->literals = &fixed_tables().literals;
        walk->distances = &fixed_tables().distances;
        walk->mode = deflate_walk::codes;
    } else if (type == 2) {
        if (!read_dynamic_header(walk, in, &p, result))
            return false;
        walk->mode = deflate_walk::codes;
    } else {
        *result = walked::refused;
        return false;  // "invalid block type"
    }
    walk->last = last;
    *at = p;
    return true;
}

// Walks `in` from `*at` item by item, until it needs more, is refused (at
// the item's start), ends, or stands at an item's start at `switch_at` or
// past it.
walked walk_span(deflate_walk *walk, const span &in, uint64_t *at, uint64_t switch_at)
{
    uint64_t end = in.end();
    for (;;) {
        if (walk->mode == deflate_walk::done)
            return walked::finished;
        if (*at >= switch_at)
            return walked::switched;
        walked result;
        switch (walk->mode) {
        case deflate_walk::header:
            if (!read_header(walk, in, at, &result))
                return result;
            break;
        case deflate_walk::stored: {
            uint64_t bound = switch_at < end ? switch_at : end;
            uint64_t room = (bound - *at) / 8;
            uint64_t passed = walk->stored_left < room ? walk->stored_left : room;
            walk->stored_left -= (uint32_t)passed;
            *at += passed * 8;
            if (walk->stored_left == 0)
                walk->mode = walk->last ? deflate_walk::done : deflate_walk::header;
            else if (*at >= end)
                return walked::need_more;
            break;
        }
        case deflate_walk::codes: {
            const walk_code &literals = *walk->literals, &distances = *walk->distances;
            uint64_t p = *at;
            while (p < switch_at) {
                // A length and distance of codes no longer than the root's,
                // from one load: 20 bits and 28 at most, with their extra bits.
                uint64_t bits = in.bits(p);
                uint32_t entry = literals.root[bits & ((1u << walk_code::root_bits) - 1)];
                uint32_t symbol_of = entry & 0xffff;
                if (symbol_of > 256 && symbol_of <= 285) {
                    uint32_t taken = entry >> 24;
                    uint32_t far = distances.root[(bits >> taken) & ((1u << walk_code::root_bits) - 1)];
                    if (far != 0 && (far & 0xffff) < 30 && p + taken + (far >> 24) <= end) {
                        p += taken + (far >> 24);
                        continue;
                    }
                }
                int n = 0;
                int symbol = decode(literals, in.bits(p), &n);
                if (p + (uint64_t)n > end) {
                    *at = p;
                    return walked::need_more;
                }
                if (symbol < 0 || symbol > 285) {
                    *at = p;
                    return walked::refused;  // "invalid literal/length code"
                }
                if (symbol < 256) {
                    // Literals mostly come in runs: the next ones from the
                    // same load while it holds a whole code.
                    p += (uint64_t)n;
                    uint64_t bits = in.bits(p);
                    int used = 0;
                    while (used <= 57 - 15 - 15) {
                        uint32_t entry = literals.root[(bits >> used) & ((1u << walk_code::root_bits) - 1)];
                        int length = (int)((entry >> 16) & 0xff);
                        if (entry == 0 || (entry & 0xffff) >= 256 || p + (uint64_t)(used + length) > end)
                            break;
                        used += length;
                    }
                    p += (uint64_t)used;
                    continue;
                }
                if (symbol == 256) {
                    p += (uint64_t)n;
                    walk->mode = walk->last ? deflate_walk::done : deflate_walk::header;
                    break;
                }
                uint64_t q = p + (uint64_t)n + length_extra[symbol - 257];
                int distance = q <= end ? decode(distances, in.bits(q), &n) : 0;
                if (q > end || q + (uint64_t)n > end) {
                    *at = p;
                    return walked::need_more;
                }
                if (distance < 0 || distance > 29) {
                    *at = p;
                    return walked::refused;  // "invalid distance code"
                }
                q += (uint64_t)n + distance_extra[distance];
                if (q > end) {
                    *at = p;
                    return walked::need_more;
                }
                p = q;
            }
            *at = p;
            break;
        }
        case deflate_walk::done:
            break;
        }
    }
}

// Keeps the bytes of `in` from the item at `at` for the next piece, or
// false when they are more than a header could take.
bool keep_carry(deflate_walk *walk, const span &in, uint64_t at)
{
    size_t from = (size_t)(at >> 3);
    size_t size = in.length - from;
    if (size > deflate_walk::carry_room)
        return false;
    memmove(walk->carry, in.bytes + from, size);
    walk->carry_size = size;
    walk->carry_bit = (int)(at & 7);
    return true;
}

}  // namespace

void start_deflate_walk(deflate_walk *walk, uint32_t skip)
{
    walk->mode = deflate_walk::header;
    walk->last = false;
    walk->stored_left = 0;
    walk->skip = skip;
    walk->refused = false;
    walk->carry_size = 0;
    walk->carry_bit = 0;
}

size_t walk_deflate(deflate_walk *walk, const uint8_t *bytes, size_t length)
{
    if (walk->refused)
        return 0;
    size_t skipped = walk->skip < length ? walk->skip : length;
    walk->skip -= (uint32_t)skipped;
    size_t base = skipped;
    span in = {bytes + skipped, length - skipped};
    uint64_t at = 0;
    walked result;
    if (walk->carry_size > 0 && in.length > 0) {
        // The item begun in the last piece, walked over both.
        size_t carried = walk->carry_size;
        size_t taken = deflate_walk::joined_room - carried;
        taken = taken < in.length ? taken : in.length;
        memcpy(walk->joined, walk->carry, carried);
        memcpy(walk->joined + carried, in.bytes, taken);
        span joined = {walk->joined, carried + taken};
        uint64_t from = (uint64_t)walk->carry_bit;
        uint64_t switch_at = taken < in.length ? (uint64_t)carried * 8 : ~(uint64_t)0;
        result = walk_span(walk, joined, &from, switch_at);
        walk->carry_size = 0;
        if (result == walked::refused) {
            walk->refused = true;
            size_t byte = (size_t)(from >> 3);
            return base + (byte > carried ? byte - carried : 0);
        }
        if (result == walked::finished)
            return length;
        if (result == walked::need_more) {
            if (taken == in.length && keep_carry(walk, joined, from))
                return length;
            walk->refused = true;  // an item longer than any
            return base + 0;
        }
        at = from - (uint64_t)carried * 8;
    } else if (walk->carry_size > 0) {
        return length;
    }
    result = walk_span(walk, in, &at, ~(uint64_t)0);
    if (result == walked::refused) {
        walk->refused = true;
        return base + (size_t)(at >> 3);
    }
    if (result == walked::need_more && !keep_carry(walk, in, at)) {
        walk->refused = true;
        return base + (size_t)(at >> 3);
    }
    return length;
}
