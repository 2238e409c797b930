// Unit tests of the core's pure parts, linked against tilecut_core: the cases
// a run of the binary cannot reach or would hide (names no shell passes, the
// grid's edges, every orientation, counts past what memory holds).
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <libdeflate.h>

#include "blocks.h"
#include "map_io.h"
#include "memory_limit.h"
#include "tile_encoder.h"
#include "tile_name.h"
#include "tile_set.h"

namespace {

const std::string FFFD = "\xEF\xBF\xBD";

struct escape_case {
    std::string text, xml, json;  // json without its quotes
    bool survives;
};

TEST(CoreEscaping, EveryNameReachesXmlAndJsonAsItsOwnText)
{
    const escape_case cases[] = {
        {"", "", "", true},
        {"tiles", "tiles", "tiles", true},
        {"a&b<c>d", "a&amp;b&lt;c&gt;d", "a&b<c>d", true},
        {"\"it's\"", "&quot;it&apos;s&quot;", "\\\"it's\\\"", true},
        {"back\\slash/", "back\\slash/", "back\\\\slash/", true},
        // An attribute would fold them into spaces.
        {"a\tb\nc\rd", "a&#9;b&#10;c&#13;d", "a\\u0009b\\u000ac\\u000dd", true},
        {std::string("a\0b", 3), "a" + FFFD + "b", "a\\u0000b", false},
        {"\x01\x1f", FFFD + FFFD, "\\u0001\\u001f", false},
        {"\x7f", "\x7f", "\x7f", true},
        {"caf\xC3\xA9", "caf\xC3\xA9", "caf\xC3\xA9", true},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", true},
        // Bytes that are not UTF-8: each becomes one U+FFFD.
        {"\xff", FFFD, FFFD, false},
        {"a\xC3", "a" + FFFD, "a" + FFFD, false},
        {"\xC3(", FFFD + "(", FFFD + "(", false},
        {"\xC0\xAF", FFFD + FFFD, FFFD + FFFD, false},              // overlong "/"
        {"\xED\xA0\x80", FFFD + FFFD + FFFD, FFFD + FFFD + FFFD, false},  // a surrogate
        {"\xF4\x90\x80\x80", FFFD + FFFD + FFFD + FFFD, FFFD + FFFD + FFFD + FFFD, false},
        // UTF-8, but not a character XML 1.0 holds; JSON holds it.
        {"\xEF\xBF\xBE", FFFD, "\xEF\xBF\xBE", false},
    };
    for (const escape_case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        EXPECT_EQ(xml_escaped(c.text), c.xml);
        EXPECT_EQ(json_quoted(c.text), "\"" + c.json + "\"");
        EXPECT_EQ(survives_markup(c.text), c.survives);
    }
}

TEST(CoreTileNames, OnlyTheNamesTilecutWritesAreTiles)
{
    const struct {
        const char *name;
        bool is_tile;
        long long number;
    } cases[] = {
        {"0.png", true, 0},
        {"7.png", true, 7},
        {"-7.png", true, -7},
        {"2147483647.png", true, INT_MAX},
        {"-2147483648.png", true, INT_MIN},
        {"2147483648.png", false, 0},
        {"-2147483649.png", false, 0},
        {"99999999999999999999.png", false, 0},
        {"-99999999999999999999.png", false, 0},
        {"07.png", false, 0},
        {"-0.png", false, 0},
        {"+7.png", false, 0},
        {" 7.png", false, 0},
        {"7 .png", false, 0},
        {"7.PNG", false, 0},
        {"7.png.1-0.tmp", false, 0},
        {"7.pngx", false, 0},
        {"7png", false, 0},
        {"7", false, 0},
        {".png", false, 0},
        {"-.png", false, 0},
        {"0x7.png", false, 0},
        {"tiles.png", false, 0},
        {"", false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        long long number = 12345;
        EXPECT_EQ(tile_number(c.name, &number), c.is_tile);
        EXPECT_EQ(number, c.is_tile ? c.number : 12345);
    }
}

TEST(CoreBlockGrid, BlocksStartInsideTheMarginAtEveryStep)
{
    const struct {
        int width, height, tile_width, tile_height, margin, spacing;
        int columns, rows;
        int last_left, last_top, last_rows;  // of the last block, when there is one
    } cases[] = {
        {250, 128, 32, 32, 0, 0, 8, 4, 224, 96, 32},    // a narrow last column
        {64, 64, 32, 32, 0, 0, 2, 2, 32, 32, 32},       // an exact fit
        {5, 3, 32, 32, 0, 0, 1, 1, 0, 0, 3},            // smaller than one tile
        {0, 0, 32, 32, 0, 0, 0, 0, 0, 0, 0},
        {1, 1, 1, 1, 0, 0, 1, 1, 0, 0, 1},
        {10, 10, 4, 4, 5, 0, 0, 0, 0, 0, 0},            // the margins meet
        {10, 10, 4, 4, 6, 0, 0, 0, 0, 0, 0},            // the margins overlap
        {100, 50, 15, 16, 1, 2, 6, 3, 86, 37, 12},
        {40, 40, 16, 16, 0, 30, 1, 1, 0, 0, 16},        // spacing past the edge
        {33, 33, 16, 16, 0, 1, 2, 2, 17, 17, 16},       // a start on the edge is no block
        {35, 35, 16, 16, 0, 1, 3, 3, 34, 34, 1},        // one pixel before it is
        {100, 100, 8, 8, INT_MAX, 0, 0, 0, 0, 0, 0},
        {INT_MAX, 2000, 1024, 1024, 0, INT_MAX, 1, 1, 0, 0, 1024},
        {INT_MAX, INT_MAX, 1024, 1024, 0, 0, 2097152, 2097152, INT_MAX - 1023,
         INT_MAX - 1023, 1023},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " tile " << c.tile_width
                                        << "x" << c.tile_height << " margin " << c.margin
                                        << " spacing " << c.spacing);
        block_grid grid = make_block_grid(c.width, c.height, c.tile_width, c.tile_height,
                                          c.margin, c.spacing);
        EXPECT_EQ(grid.columns, c.columns);
        EXPECT_EQ(grid.rows, c.rows);
        if (grid.columns > 0 && grid.rows > 0) {
            EXPECT_EQ(block_left(grid, grid.columns - 1), c.last_left);
            EXPECT_EQ(block_top(grid, grid.rows - 1), c.last_top);
            EXPECT_EQ(block_rows_inside(grid, grid.rows - 1), c.last_rows);
        }
    }
}

// A 3 x 3 tile of one channel a pixel, each pixel its own letter, and the
// tile Tiled draws for each flip: diagonal (x and y swapped) first, then
// horizontal, then vertical.
const char PLAIN[] = "abcdefghi";
const struct {
    uint32_t bits;
    const char *drawn;
} ORIENTED[] = {
    {0, "abcdefghi"},
    {FLIPPED_HORIZONTALLY, "cbafedihg"},
    {FLIPPED_VERTICALLY, "ghidefabc"},
    {FLIPPED_HORIZONTALLY | FLIPPED_VERTICALLY, "ihgfedcba"},
    {FLIPPED_DIAGONALLY, "adgbehcfi"},
    {FLIPPED_DIAGONALLY | FLIPPED_HORIZONTALLY, "gdahebifc"},   // turned clockwise
    {FLIPPED_DIAGONALLY | FLIPPED_VERTICALLY, "cfibehadg"},     // turned anticlockwise
    {FLIPPED_DIAGONALLY | FLIPPED_HORIZONTALLY | FLIPPED_VERTICALLY, "ifchebgda"},
};

// `letters` as pixels of `channels` bytes, each byte of a pixel different.
std::vector<uint8_t> tile_of(const char *letters, int channels)
{
    std::vector<uint8_t> tile;
    for (const char *at = letters; *at != '\0'; at++)
        for (int k = 0; k < channels; k++)
            tile.push_back((uint8_t)(*at + 32 * k));
    return tile;
}

TEST(CoreOrientations, EachFlipDrawsTheTileAsTiledDoes)
{
    for (int channels : {3, 4})
        for (const auto &o : ORIENTED) {
            SCOPED_TRACE(testing::Message() << channels << " channels, " << o.drawn);
            std::vector<uint8_t> plain = tile_of(PLAIN, channels), out(plain.size());
            orient_tile(plain.data(), 3, 3, channels, o.bits, out.data());
            EXPECT_EQ(out, tile_of(o.drawn, channels));
        }
    // Not square: the flips alone.
    std::vector<uint8_t> wide = tile_of("abcdef", 3), out(wide.size());
    orient_tile(wide.data(), 3, 2, 3, FLIPPED_HORIZONTALLY, out.data());
    EXPECT_EQ(out, tile_of("cbafed", 3));
    orient_tile(wide.data(), 3, 2, 3, FLIPPED_VERTICALLY, out.data());
    EXPECT_EQ(out, tile_of("defabc", 3));
    orient_tile(wide.data(), 3, 2, 3, FLIPPED_HORIZONTALLY | FLIPPED_VERTICALLY, out.data());
    EXPECT_EQ(out, tile_of("fedcba", 3));
}

// A set of 3 x 3 RGB tiles of `letters`, orientations allowed as given.
tile_set set_of(const std::vector<const char *> &letters, bool flips, bool rotations)
{
    tile_set set = make_tile_set(tile_bytes(3, 3, false), 0);
    allow_orientations(&set, 3, 3, 3, flips, rotations);
    for (const char *each : letters) {
        std::vector<uint8_t> tile = tile_of(each, 3);
        add_tile(&set, tile.data(), tile_hash(set.key, tile.data(), tile.size()));
    }
    return set;
}

long long find(const tile_set &set, const char *letters, uint32_t *bits)
{
    std::vector<uint8_t> block = tile_of(letters, 3);
    *bits = 0xFFFFFFFF;
    return find_tile(set, block.data(), tile_hash(set.key, block.data(), block.size()), bits);
}

TEST(CoreOrientations, ABlockIsFoundInEveryAllowedOrientationAndNoOther)
{
    for (int allowed = 0; allowed < 3; allowed++) {
        bool flips = allowed >= 1, rotations = allowed == 2;
        tile_set set = set_of({"zzzzzzzzz", PLAIN}, flips, rotations);
        for (const auto &o : ORIENTED) {
            SCOPED_TRACE(testing::Message() << "flips " << flips << " rotations " << rotations
                                            << ", block " << o.drawn);
            bool may = o.bits == 0 || (o.bits & FLIPPED_DIAGONALLY ? rotations : flips);
            uint32_t bits;
            EXPECT_EQ(find(set, o.drawn, &bits), may ? 1 : -1);
            if (may) {
                EXPECT_EQ(bits, o.bits);
            }
        }
    }
}

TEST(CoreOrientations, TheExactTileWinsThenTheFirstOrientationThenTheLowestNumber)
{
    const struct {
        std::vector<const char *> tiles;
        const char *block;
        long long position;
        uint32_t bits;
    } cases[] = {
        // Symmetric left to right: every flip draws it, the plain one wins.
        {{"abaabaaba"}, "abaabaaba", 0, 0},
        // Tile 0 mirrored is the block, tile 1 is the block itself.
        {{"cbafedihg", PLAIN}, PLAIN, 1, 0},
        // Tile 0 turned and tile 1 mirrored both draw it: mirrored comes first.
        {{"adgbehcfi", "cbafedihg"}, PLAIN, 1, FLIPPED_HORIZONTALLY},
        // Two tiles draw it the same way: the lower number.
        {{"cbafedihg", "cbafedihg"}, PLAIN, 0, FLIPPED_HORIZONTALLY},
        // The same turned a half: the plain draw wins; mirrored left to right
        // it is also mirrored top to bottom, and left to right comes first.
        {{"abcdedcba"}, "abcdedcba", 0, 0},
        {{"abcdedcba"}, "cbadedabc", 0, FLIPPED_HORIZONTALLY},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.block);
        tile_set set = set_of(c.tiles, true, true);
        uint32_t bits;
        EXPECT_EQ(find(set, c.block, &bits), c.position);
        EXPECT_EQ(bits, c.bits);
    }
}

TEST(CoreMemoryCount, CountsSaturateInsteadOfWrapping)
{
    const long long MOST = LLONG_MAX;
    const struct {
        long long a, b, times, plus;
    } cases[] = {
        {0, 0, 0, 0},
        {0, MOST, 0, MOST},
        {1, MOST, MOST, MOST},
        {MOST, MOST, MOST, MOST},
        {MOST / 2, 2, MOST - 1, MOST / 2 + 2},
        {MOST / 2 + 1, 2, MOST, MOST / 2 + 3},
        {MOST / 2, MOST / 2 + 1, MOST, MOST},
        {MOST / 2 + 1, MOST / 2 + 1, MOST, MOST},
        {3037000499LL, 3037000499LL, 3037000499LL * 3037000499LL, 6074000998LL},
        {3037000500LL, 3037000500LL, MOST, 6074001000LL},
        {1LL << 32, 1LL << 31, MOST, (1LL << 32) + (1LL << 31)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << ", " << c.b);
        EXPECT_EQ(bytes_times(c.a, c.b), c.times);
        EXPECT_EQ(bytes_times(c.b, c.a), c.times);
        EXPECT_EQ(bytes_plus(c.a, c.b), c.plus);
        EXPECT_EQ(bytes_plus(c.b, c.a), c.plus);
    }
}

TEST(CoreMemoryCount, ATileSetCountsItsPixelsTwiceAndAnEntryPerOrientation)
{
    for (int allowed = 0; allowed < 3; allowed++) {
        SCOPED_TRACE(allowed);
        tile_set set = make_tile_set(tile_bytes(1024, 1024, true), 0);
        allow_orientations(&set, 1024, 1024, 4, allowed >= 1, allowed == 2);
        long long one = tile_set_bytes(set, 1);
        EXPECT_GT(one, 2LL * 1024 * 1024 * 4);
        EXPECT_EQ(tile_set_bytes(set, 0), 0);
        EXPECT_EQ(tile_set_bytes(set, 1000), 1000 * one);
        // A header may claim more tiles than any machine holds.
        EXPECT_EQ(tile_set_bytes(set, LLONG_MAX / one + 1), LLONG_MAX);
        EXPECT_EQ(tile_set_bytes(set, LLONG_MAX), LLONG_MAX);
        if (allowed > 0) {
            tile_set fewer = make_tile_set(set.tile_bytes, 0);
            allow_orientations(&fewer, 1024, 1024, 4, allowed == 2, false);
            EXPECT_GT(one, tile_set_bytes(fewer, 1));
        }
    }
}

// What libdeflate allocates, counted through its own allocator hook.
size_t deflate_bytes = 0;

void *counted_malloc(size_t size)
{
    deflate_bytes += size;
    return malloc(size);
}

// The memory limit counts each writer's encoder as tile_encoder_bytes says:
// it must hold what libdeflate takes at the level (which a newer libdeflate
// may change), zlib's state for default (its documented size at libpng's
// settings) and the buffers, for the smallest and the largest tiles.
TEST(CoreTileEncoder, WhatAnEncoderHoldsIsCountedInFull)
{
    libdeflate_set_memory_allocator(counted_malloc, free);
    struct size_case {
        int width, height, channels;
    } sizes[] = {{1, 1, 3}, {32, 32, 3}, {1024, 1024, 4}};
    for (tile_compression compression :
         {tile_compression::fast, tile_compression::standard, tile_compression::small})
        for (const size_case &size : sizes) {
            SCOPED_TRACE(std::to_string((int)compression) + ": " + std::to_string(size.width) +
                         "x" + std::to_string(size.height));
            size_t tile_bytes = (size_t)size.width * size.height * size.channels;
            // A smooth picture: filters pay, so that default takes zlib too.
            std::vector<uint8_t> pixels(tile_bytes);
            for (size_t i = 0; i < tile_bytes; i++)
                pixels[i] = (uint8_t)(i / size.channels % size.width + i % 7);
            tile_encoder encoder;
            encoder.compression = compression;
            deflate_bytes = 0;
            encode_tile(pixels.data(), (size_t)size.width * size.channels, size.width,
                        size.height, size.channels, &encoder);
            long long zlib = encoder.zlib != NULL ? (1 << 17) + (1 << 17) + 8192 : 0;
            long long held = (long long)(deflate_bytes + encoder.filtered.capacity() +
                                         encoder.rows.capacity() + encoder.bytes.capacity() +
                                         encoder.other.capacity()) + zlib;
            EXPECT_LE(held, tile_encoder_bytes(compression, tile_bytes, size.height));
            EXPECT_LE(encoder.size, encoder.bytes.size());
            release_tile_encoder(&encoder);
        }
    libdeflate_set_memory_allocator(malloc, free);
}

}  // namespace
