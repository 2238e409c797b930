// Flat art deflated in one pass (see the header): greedy matches with a look one byte ahead,
// then one block, its codes chosen by their exact cost.
#include "flat_deflate.h"

#include <libdeflate.h>
#include <string.h>

#include <algorithm>
#include <utility>

namespace {

const int hash_bits = 12;
const size_t shortest_match = 3, longest_match = 258, farthest_match = 32768;
const int litlen_symbols = 288, distance_symbols = 30, length_symbols = 19;
const int end_of_block = 256;
const int longest_code = 15, longest_length_code = 7;

inline uint32_t hash4(const uint8_t *at)
{
    uint32_t value;
    memcpy(&value, at, 4);
    return (value * 2654435761u) >> (32 - hash_bits);
}

// How many bytes from `at` repeat those from `from`, up to `most`.
inline size_t match_length(const uint8_t *at, const uint8_t *from, size_t most)
{
    size_t n = 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    for (; n + 8 <= most; n += 8) {
        uint64_t a, b;
        memcpy(&a, at + n, 8);
        memcpy(&b, from + n, 8);
        if (a != b)
            return n + (size_t)(__builtin_ctzll(a ^ b) >> 3);
    }
#endif
    while (n < most && at[n] == from[n])
        n++;
    return n;
}

struct match {
    size_t length = 0, distance = 0;
};

// How many of the first 8 bytes two runs share, from the bits where they
// differ (little-endian loads).
inline size_t prefix_length(uint64_t difference)
{
    // The top bit set gives 7 where all 8 are the same, without a branch.
    return (size_t)(difference == 0) + (size_t)(__builtin_ctzll(difference | 1ull << 63) >> 3);
}

inline uint64_t load8(const uint8_t *at)
{
    uint64_t value;
    memcpy(&value, at, 8);
    return value;
}

// The longest match at `pos` among a pixel back, a row back and the last
// place its four bytes were seen (which it then becomes).
struct match_finder {
    const uint8_t *data;
    size_t size, pixel, row, shortest;
    uint32_t *last_seen, generation;
    // The bits of the shortest match's bytes a pixel or a row back, and of
    // a far match's (at least 4), in a little-endian load.
    uint64_t near_bits, far_bits;

    void consider(size_t pos, size_t distance, size_t most, size_t shortest, match *best) const
    {
        if (distance == 0 || distance > pos || distance > farthest_match)
            return;
        size_t length = match_length(data + pos, data + pos - distance, most);
        if (length >= shortest && length > best->length)
            *best = match{length, distance};
    }

    __attribute__((always_inline)) match at(size_t pos)
    {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        if (pos >= pixel && size - pos >= 8 && shortest <= 8)
            return at_inside(pos);
#endif
        match best;
        size_t most = std::min(longest_match, size - pos);
        if (most < shortest)
            return best;
        consider(pos, pixel, most, shortest, &best);
        if (best.length < most)
            consider(pos, row, most, shortest, &best);
        if (most >= 4) {
            uint32_t *slot = &last_seen[hash4(data + pos)];
            uint32_t seen = *slot;
            *slot = generation << 16 | (uint32_t)(pos + 1);
            // A far match of three bytes costs about what they do as literals.
            if (seen >> 16 == generation && best.length < most)
                consider(pos, pos + 1 - (seen & 0xFFFF), most, std::max<size_t>(4, shortest),
                         &best);
        }
        return best;
    }

    // As at(), where the three places' first 8 bytes are all in the data:
    // each compared with one load, without the branches that went mostly
    // unguessed on filtered rows, where nearly every place is a literal.
    __attribute__((always_inline)) match at_inside(size_t pos)
    {
        size_t most = std::min(longest_match, size - pos);
        uint64_t here = load8(data + pos);
        uint32_t *slot = &last_seen[((uint32_t)here * 2654435761u) >> (32 - hash_bits)];
        uint32_t seen = *slot;
        *slot = generation << 16 | (uint32_t)(pos + 1);
        // A place not there is the pixel back again, which never wins over it.
        size_t up = row <= pos && row <= farthest_match ? row : pixel;
        size_t far = pos + 1 - (seen & 0xFFFF);
        size_t far_there =
            (size_t)0 - (size_t)((seen >> 16 == generation) & (far <= farthest_match));
        far = (far & far_there) | (pixel & ~far_there);
        uint64_t by_pixel_bits = here ^ load8(data + pos - pixel);
        uint64_t by_row_bits = here ^ load8(data + pos - up);
        uint64_t by_far_bits = here ^ load8(data + pos - far);
        // Too short a match at all three: most places of filtered rows.
        if (((by_pixel_bits & near_bits) != 0) & ((by_row_bits & near_bits) != 0) &
            ((by_far_bits & far_bits) != 0))
            return match();
        size_t by_pixel = prefix_length(by_pixel_bits), by_row = prefix_length(by_row_bits),
               by_far = prefix_length(by_far_bits);
        if (__builtin_expect((by_pixel == 8) | (by_row == 8) | (by_far == 8), 0) && most > 8) {
            const uint8_t *rest = data + pos + 8;
            if (by_pixel == 8)
                by_pixel += match_length(rest, rest - pixel, most - 8);
            if (by_row == 8)
                by_row += match_length(rest, rest - up, most - 8);
            if (by_far == 8)
                by_far += match_length(rest, rest - far, most - 8);
        }
        match best;
        if (by_pixel >= shortest)
            best = match{by_pixel, pixel};
        if (by_row >= shortest && by_row > best.length)
            best = match{by_row, up};
        // A far match of three bytes costs about what they do as literals.
        if (by_far >= std::max<size_t>(4, shortest) && by_far > best.length)
            best = match{by_far, far};
        return best;
    }
};

// Length symbols 257 to 285 and distance symbols 0 to 29, with their extra bits.
struct coded {
    int symbol, extra_bits;
    uint32_t extra;
};

inline int log2_of(size_t value)
{
    return 63 - __builtin_clzll((unsigned long long)value);
}

inline coded length_code(size_t length)
{
    if (length == longest_match)
        return coded{285, 0, 0};
    size_t v = length - 3;
    if (v < 8)
        return coded{257 + (int)v, 0, 0};
    int k = log2_of(v);
    return coded{257 + 4 * (k - 1) + (int)((v >> (k - 2)) & 3), k - 2,
                 (uint32_t)(v & ((1u << (k - 2)) - 1))};
}

inline coded distance_code(size_t distance)
{
    size_t v = distance - 1;
    if (v < 4)
        return coded{(int)v, 0, 0};
    int k = log2_of(v);
    return coded{2 * k + (int)((v >> (k - 1)) & 1), k - 1, (uint32_t)(v & ((1u << (k - 1)) - 1))};
}

}  // namespace

// A Huffman code, its deepest leaves moved up until it fits, as miniz does.
void deflate_code_lengths(const uint32_t *freq, int count, int limit, uint8_t *length)
{
    std::pair<uint32_t, int> leaves[litlen_symbols];
    int k = 0;
    for (int s = 0; s < count; s++) {
        leaves[k] = {freq[s], s};  // kept only if it occurs: no branch to guess
        k += freq[s] > 0;
    }
    for (int s = 0; k < 2; s++)
        if (freq[s] == 0)
            leaves[k++] = {0, s};
    std::sort(leaves, leaves + k);
    memset(length, 0, (size_t)count);
    uint32_t weight[2 * litlen_symbols];
    int parent[2 * litlen_symbols], depth[2 * litlen_symbols];
    for (int i = 0; i < k; i++)
        weight[i] = leaves[i].first;
    // Two queues: the leaves in order, and the nodes made, whose weights grow.
    int leaf = 0, inner = k;
    for (int made = k; made < 2 * k - 1; made++) {
        int pair[2];
        for (int &x : pair)
            x = leaf < k && (inner >= made || weight[leaf] <= weight[inner]) ? leaf++ : inner++;
        weight[made] = weight[pair[0]] + weight[pair[1]];
        parent[pair[0]] = parent[pair[1]] = made;
    }
    const int deepest = 32;
    int at_length[deepest + 1] = {0};
    depth[2 * k - 2] = 0;
    for (int i = 2 * k - 3; i >= 0; i--) {
        depth[i] = depth[parent[i]] + 1;
        if (i < k)
            at_length[std::min(depth[i], deepest)]++;
    }
    for (int i = limit + 1; i <= deepest; i++) {
        at_length[limit] += at_length[i];
        at_length[i] = 0;
    }
    uint32_t total = 0;
    for (int i = limit; i > 0; i--)
        total += (uint32_t)at_length[i] << (limit - i);
    for (; total != 1u << limit; total--) {
        at_length[limit]--;
        for (int i = limit - 1; i > 0; i--)
            if (at_length[i] > 0) {
                at_length[i]--;
                at_length[i + 1] += 2;
                break;
            }
    }
    // The rarest symbols get the longest codes.
    int next = 0;
    for (int bits = limit; bits > 0; bits--)
        for (int i = 0; i < at_length[bits]; i++)
            length[leaves[next++].second] = (uint8_t)bits;
}

namespace {

inline uint32_t reverse_byte(uint32_t byte)
{
    byte = (byte & 0xF0) >> 4 | (byte & 0x0F) << 4;
    byte = (byte & 0xCC) >> 2 | (byte & 0x33) << 2;
    return (byte & 0xAA) >> 1 | (byte & 0x55) << 1;
}

// Canonical codes of `length`, bit-reversed as deflate's bits go out.
void canonical_codes(const uint8_t *length, int count, uint16_t *code)
{
    // Four counts of each length, so that the many zeros in a row do not
    // wait on one another.
    int at_length[4][longest_code + 1] = {{0}};
    for (int s = 0; s < count; s++)
        at_length[s & 3][length[s]]++;
    uint32_t next[longest_code + 1] = {0};
    for (int bits = 1, value = 0; bits <= longest_code; bits++) {
        int shorter = bits == 1 ? 0
                                : at_length[0][bits - 1] + at_length[1][bits - 1] +
                                      at_length[2][bits - 1] + at_length[3][bits - 1];
        value = (value + shorter) << 1;
        next[bits] = (uint32_t)value;
    }
    for (int s = 0; s < count; s++) {
        if (length[s] == 0)
            continue;
        uint32_t value = next[length[s]]++;
        code[s] = (uint16_t)((reverse_byte(value & 0xFF) << 8 | reverse_byte(value >> 8)) >>
                             (16 - length[s]));
    }
}

struct bit_writer {
    uint8_t *out;
    uint64_t bits = 0;
    int used = 0;

    // At most 32 bits at once; whole bytes go out four at a time.
    void put(uint32_t value, int count)
    {
        bits |= (uint64_t)value << used;
        used += count;
        if (used >= 32) {
            out[0] = (uint8_t)bits;
            out[1] = (uint8_t)(bits >> 8);
            out[2] = (uint8_t)(bits >> 16);
            out[3] = (uint8_t)(bits >> 24);
            out += 4;
            bits >>= 32;
            used -= 32;
        }
    }
    uint8_t *finish()
    {
        for (; used > 0; used -= 8) {
            *out++ = (uint8_t)bits;
            bits >>= 8;
        }
        return out;
    }
};

struct code_set {
    uint8_t length[litlen_symbols];
    uint16_t code[litlen_symbols];
};

// The code lengths of a dynamic block, run-length coded with symbols 16
// (the last again, 3 to 6 times), 17 (3 to 10 zeros) and 18 (11 to 138).
struct header_plan {
    int litlens = 0, distances = 0, lengths_sent = 0;
    std::pair<uint8_t, uint8_t> runs[litlen_symbols + distance_symbols];  // symbol, extra
    int run_count = 0;
    uint32_t freq[length_symbols] = {0};
    code_set codes;
    uint64_t bits = 0;
};

const uint8_t length_order[length_symbols] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                              11, 4,  12, 3, 13, 2, 14, 1, 15};
const int run_extra_bits[length_symbols] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                            0, 0, 0, 0, 0, 0, 2, 3, 7};

void plan_header(const code_set &litlen, const code_set &distance, header_plan *plan)
{
    plan->litlens = litlen_symbols - 2;
    while (plan->litlens > 257 && litlen.length[plan->litlens - 1] == 0)
        plan->litlens--;
    plan->distances = distance_symbols;
    while (plan->distances > 1 && distance.length[plan->distances - 1] == 0)
        plan->distances--;
    uint8_t all[litlen_symbols + distance_symbols];
    int total = plan->litlens + plan->distances;
    memcpy(all, litlen.length, (size_t)plan->litlens);
    memcpy(all + plan->litlens, distance.length, (size_t)plan->distances);
    auto emit = [plan](int symbol, int extra) {
        plan->runs[plan->run_count++] = {(uint8_t)symbol, (uint8_t)extra};
        plan->freq[symbol]++;
    };
    for (int i = 0; i < total;) {
        uint8_t value = all[i];
        int run = 1;
        while (i + run < total && all[i + run] == value)
            run++;
        i += run;
        if (value == 0) {
            for (; run >= 11; run -= std::min(run, 138))
                emit(18, std::min(run, 138) - 11);
            if (run >= 3) {
                emit(17, run - 3);
                run = 0;
            }
        } else {
            emit(value, 0);
            run--;
            for (; run >= 3; run -= std::min(run, 6))
                emit(16, std::min(run, 6) - 3);
        }
        for (; run > 0; run--)
            emit(value, 0);
    }
    deflate_code_lengths(plan->freq, length_symbols, longest_length_code, plan->codes.length);
    canonical_codes(plan->codes.length, length_symbols, plan->codes.code);
    plan->lengths_sent = length_symbols;
    while (plan->lengths_sent > 4 && plan->codes.length[length_order[plan->lengths_sent - 1]] == 0)
        plan->lengths_sent--;
    plan->bits = 5 + 5 + 4 + 3 * (uint64_t)plan->lengths_sent;
    for (int s = 0; s < length_symbols; s++)
        plan->bits += (uint64_t)plan->freq[s] * (plan->codes.length[s] + run_extra_bits[s]);
}

struct fixed_code_sets {
    code_set litlen, distance;
};

// Deflate's fixed codes, made once.
const fixed_code_sets &fixed_codes()
{
    static const fixed_code_sets fixed = [] {
        fixed_code_sets made;
        for (int s = 0; s < litlen_symbols; s++)
            made.litlen.length[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
        canonical_codes(made.litlen.length, litlen_symbols, made.litlen.code);
        memset(made.distance.length, 5, distance_symbols);
        canonical_codes(made.distance.length, distance_symbols, made.distance.code);
        return made;
    }();
    return fixed;
}

uint64_t coded_bits(const uint32_t *litlen_freq, const uint32_t *distance_freq,
                    const code_set &litlen, const code_set &distance)
{
    uint64_t bits = 0;
    for (int s = 0; s < litlen_symbols; s++)
        bits += (uint64_t)litlen_freq[s] * litlen.length[s];
    for (int s = 0; s < distance_symbols; s++)
        bits += (uint64_t)distance_freq[s] * distance.length[s];
    return bits;
}

void put_tokens(const std::vector<uint32_t> &tokens, const code_set &litlen,
                const code_set &distance, bit_writer *out)
{
    for (uint32_t token : tokens) {
        if (token < 256) {
            out->put(litlen.code[token], litlen.length[token]);
            continue;
        }
        // Each code with its extra bits: 20 bits and 28 at most.
        coded length = length_code(token >> 16), away = distance_code(token & 0xFFFF);
        int length_bits = litlen.length[length.symbol], away_bits = distance.length[away.symbol];
        out->put(litlen.code[length.symbol] | length.extra << length_bits,
                 length_bits + length.extra_bits);
        out->put(distance.code[away.symbol] | away.extra << away_bits,
                 away_bits + away.extra_bits);
    }
    out->put(litlen.code[end_of_block], litlen.length[end_of_block]);
}

void put_u32_big_endian(uint8_t *at, uint32_t value)
{
    at[0] = (uint8_t)(value >> 24);
    at[1] = (uint8_t)(value >> 16);
    at[2] = (uint8_t)(value >> 8);
    at[3] = (uint8_t)value;
}

// What the tokens of a block take: each symbol's count, and the extra bits.
struct token_counts {
    uint32_t litlen[litlen_symbols] = {0}, distance[distance_symbols] = {0};
    uint64_t extra_bits = 0;
};

// The matches and literals of `size` bytes of `data` into state->tokens,
// each counted in `counts`, the end of the block too.
void find_tokens(const uint8_t *data, size_t size, size_t pixel, size_t row, size_t shortest,
                 flat_deflater *state, token_counts *counts)
{
    // Each call's entries carry its number, so that the table is cleared
    // only when the numbers run out.
    if (state->last_seen.empty() || ++state->generation == 0x10000) {
        state->last_seen.assign((size_t)1 << hash_bits, 0);
        state->generation = 1;
    }
    // The tokens, the literals' counts and the far matches in locals, the
    // counts in four tables taken in turn: kept in the state and in one
    // table, each literal waited on the store of the last.
    state->tokens.resize(size);
    uint32_t *tokens = state->tokens.data(), *next = tokens;
    uint32_t literals[4][256] = {{0}};
    size_t literal_count = 0, far_matches = 0;
    auto bits_of = [](size_t bytes) { return bytes >= 8 ? ~0ull : (1ull << (8 * bytes)) - 1; };
    match_finder finder{data,
                        size,
                        pixel,
                        row,
                        shortest,
                        state->last_seen.data(),
                        state->generation,
                        bits_of(shortest),
                        bits_of(std::max<size_t>(4, shortest))};
    auto literal = [&](size_t pos) {
        *next++ = data[pos];
        literals[literal_count++ & 3][data[pos]]++;
    };
    match here = finder.at(0);
    for (size_t pos = 0; pos < size;) {
        if (here.length < shortest) {
            literal(pos++);
            here = pos < size ? finder.at(pos) : match();
            continue;
        }
        // A longer match a byte on is worth a literal first.
        if (here.length < 32 && pos + 1 < size) {
            match ahead = finder.at(pos + 1);
            if (ahead.length > here.length) {
                literal(pos++);
                here = ahead;
                continue;
            }
        }
        *next++ = (uint32_t)(here.length << 16 | here.distance);
        far_matches += here.distance != pixel && here.distance != row;
        coded length = length_code(here.length), away = distance_code(here.distance);
        counts->litlen[length.symbol]++;
        counts->distance[away.symbol]++;
        counts->extra_bits += (uint64_t)(length.extra_bits + away.extra_bits);
        pos += here.length;
        here = pos < size ? finder.at(pos) : match();
    }
    state->tokens.resize((size_t)(next - tokens));
    state->far_matches = far_matches;
    for (int value = 0; value < 256; value++)
        counts->litlen[value] =
            literals[0][value] + literals[1][value] + literals[2][value] + literals[3][value];
    counts->litlen[end_of_block]++;
}

// The one block at `out`, of `size` bytes of `data` whose tokens are
// `tokens`: stored, in the fixed codes or in its own, whichever takes the
// fewest bits. Returns its end.
uint8_t *put_block(const uint8_t *data, size_t size, const std::vector<uint32_t> &tokens,
                   const token_counts &counts, uint8_t *out)
{
    code_set own_litlen, own_distance;
    // Symbols 286 and 287 never occur, and get no code.
    deflate_code_lengths(counts.litlen, litlen_symbols - 2, longest_code, own_litlen.length);
    own_litlen.length[286] = own_litlen.length[287] = 0;
    deflate_code_lengths(counts.distance, distance_symbols, longest_code, own_distance.length);
    canonical_codes(own_litlen.length, litlen_symbols, own_litlen.code);
    canonical_codes(own_distance.length, distance_symbols, own_distance.code);
    header_plan plan;
    plan_header(own_litlen, own_distance, &plan);
    const code_set &fixed_litlen = fixed_codes().litlen, &fixed_distance = fixed_codes().distance;
    uint64_t own = 3 + plan.bits + counts.extra_bits +
                   coded_bits(counts.litlen, counts.distance, own_litlen, own_distance);
    uint64_t fixed = 3 + counts.extra_bits +
                     coded_bits(counts.litlen, counts.distance, fixed_litlen, fixed_distance);
    uint64_t stored = 8 * (5 + (uint64_t)size);
    if (stored <= own && stored <= fixed) {
        out[0] = 1;  // the last block, stored
        out[1] = (uint8_t)size;
        out[2] = (uint8_t)(size >> 8);
        out[3] = (uint8_t)~size;
        out[4] = (uint8_t)(~size >> 8);
        memcpy(out + 5, data, size);
        return out + 5 + size;
    }
    bit_writer bits{out};
    bits.put(1, 1);  // the last block
    if (fixed <= own) {
        bits.put(1, 2);  // fixed codes
        put_tokens(tokens, fixed_litlen, fixed_distance, &bits);
        return bits.finish();
    }
    bits.put(2, 2);  // codes of its own
    bits.put((uint32_t)(plan.litlens - 257), 5);
    bits.put((uint32_t)(plan.distances - 1), 5);
    bits.put((uint32_t)(plan.lengths_sent - 4), 4);
    for (int i = 0; i < plan.lengths_sent; i++)
        bits.put(plan.codes.length[length_order[i]], 3);
    for (int i = 0; i < plan.run_count; i++) {
        int symbol = plan.runs[i].first;
        bits.put(plan.codes.code[symbol], plan.codes.length[symbol]);
        bits.put(plan.runs[i].second, run_extra_bits[symbol]);
    }
    put_tokens(tokens, own_litlen, own_distance, &bits);
    return bits.finish();
}

}  // namespace

size_t flat_deflater_bytes(size_t size)
{
    return sizeof(uint32_t) * (((size_t)1 << hash_bits) + size);
}

size_t flat_deflate_bound(size_t size)
{
    return 2 + 5 + size + 4;
}

size_t flat_deflate(const uint8_t *data, size_t size, size_t pixel, size_t row, uint8_t *out,
                    flat_deflater *state, size_t shortest)
{
    static_assert(flat_deflate_most <= 65535, "one stored block");
    token_counts counts;
    find_tokens(data, size, pixel, row, std::max(shortest, shortest_match), state, &counts);
    out[0] = 0x78;  // deflate, a 32 KiB window
    out[1] = 0x5E;  // the fast level; a multiple of 31 with the first byte
    uint8_t *end = put_block(data, size, state->tokens, counts, out + 2);
    put_u32_big_endian(end, libdeflate_adler32(1, data, size));
    return (size_t)(end + 4 - out);
}
