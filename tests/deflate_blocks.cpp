// zlib streams made by hand: a bit writer and canonical codes from lengths,
// as RFC 1951 gives them.
#include "deflate_blocks.h"

#include <stdint.h>
#include <zlib.h>

namespace {

struct bit_writer {
    std::string out;
    uint32_t bits = 0;
    int count = 0;
    // `n` bits of `value`, its lowest first: how header fields go out.
    void put(uint32_t value, int n)
    {
        for (int i = 0; i < n; i++) {
            bits |= ((value >> i) & 1) << count;
            if (++count == 8)
                out += (char)bits, bits = 0, count = 0;
        }
    }
    // A Huffman code goes out from its highest bit.
    void put_code(uint32_t code, int n)
    {
        for (int i = n - 1; i >= 0; i--)
            put((code >> i) & 1, 1);
    }
    void flush()
    {
        if (count > 0)
            out += (char)bits, bits = 0, count = 0;
    }
};

// The canonical code of each symbol from the lengths (RFC 1951, 3.2.2).
std::vector<uint32_t> canonical_codes(const std::vector<int> &lengths)
{
    int count[16] = {0};
    for (int length : lengths)
        count[length]++;
    count[0] = 0;
    uint32_t next[16] = {0}, code = 0;
    for (int bits = 1; bits < 16; bits++) {
        code = (code + count[bits - 1]) << 1;
        next[bits] = code;
    }
    std::vector<uint32_t> codes(lengths.size(), 0);
    for (size_t i = 0; i < lengths.size(); i++)
        if (lengths[i] != 0)
            codes[i] = next[lengths[i]]++;
    return codes;
}

}  // namespace

std::string one_dynamic_block(const std::string &data, const std::vector<int> &literal_lengths,
                              const std::vector<int> &distance_lengths)
{
    bit_writer w;
    w.out = "\x78\x01";
    w.put(1, 1);  // the last block
    w.put(2, 2);  // dynamic codes
    w.put((uint32_t)literal_lengths.size() - 257, 5);
    w.put((uint32_t)distance_lengths.size() - 1, 5);
    w.put(15, 4);  // all 19 code-length codes' lengths follow
    // In their order 16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15:
    // the repeats unused, 0 to 15 in 4 bits each, which is a complete code.
    for (int i = 0; i < 19; i++)
        w.put(i < 3 ? 0 : 4, 3);
    for (int length : literal_lengths)
        w.put_code((uint32_t)length, 4);
    for (int length : distance_lengths)
        w.put_code((uint32_t)length, 4);
    std::vector<uint32_t> codes = canonical_codes(literal_lengths);
    for (unsigned char byte : data)
        w.put_code(codes[byte], literal_lengths[byte]);
    w.put_code(codes[256], literal_lengths[256]);
    w.flush();
    uLong adler = adler32(adler32(0, NULL, 0), (const Bytef *)data.data(), (uInt)data.size());
    for (int shift = 24; shift >= 0; shift -= 8)
        w.out += (char)(adler >> shift);
    return w.out;
}

std::vector<int> literal_lengths_for(bool incomplete)
{
    std::vector<int> lengths(257, 8);
    lengths[255] = 9;
    lengths[256] = incomplete ? 10 : 9;
    return lengths;
}
