// Unit tests of the core's pure parts, linked against tilecut_core: the cases
// a run of the binary cannot reach or would hide (names no shell passes, the
// grid's edges, every orientation, counts past what memory holds).
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "blocks.h"
#include "map_io.h"
#include "memory_limit.h"
#include "png_inflate.h"
#include "png_io.h"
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

}  // namespace

namespace {

// The row filters as the PNG standard writes them, byte by byte from the
// pixel to the left (a), above (b) and above-left (c).
uint8_t reference_predictor(int filter, int a, int b, int c)
{
    switch (filter) {
    case 1:
        return (uint8_t)a;
    case 2:
        return (uint8_t)b;
    case 3:
        return (uint8_t)((a + b) / 2);
    case 4: {
        int p = a + b - c, pa = abs(p - a), pb = abs(p - b), pc = abs(p - c);
        return (uint8_t)(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
    }
    default:
        return 0;
    }
}

TEST(CorePngFilters, EachFilterIsUndoneForEveryPixelSize)
{
    std::mt19937 random(18);
    // 1 to 8 bytes a pixel: grey under 8 bits to RGBA of 16 bits.
    for (int bpp = 1; bpp <= 8; bpp++) {
        for (int filter = 0; filter <= 4; filter++) {
            for (size_t length : {(size_t)1, (size_t)bpp, (size_t)bpp + 1, (size_t)7 * bpp + 3,
                                  (size_t)300}) {
                SCOPED_TRACE("bpp " + std::to_string(bpp) + ", filter " + std::to_string(filter) +
                             ", " + std::to_string(length) + " bytes");
                std::vector<uint8_t> prior(length), row(length), expected(length);
                for (size_t i = 0; i < length; i++) {
                    prior[i] = (uint8_t)random();
                    row[i] = (uint8_t)random();
                }
                for (size_t i = 0; i < length; i++) {
                    int a = i >= (size_t)bpp ? expected[i - bpp] : 0;
                    int c = i >= (size_t)bpp ? prior[i - bpp] : 0;
                    expected[i] = (uint8_t)(row[i] + reference_predictor(filter, a, prior[i], c));
                }
                ASSERT_TRUE(unfilter_png_row(filter, row.data(), prior.data(), length, bpp));
                EXPECT_EQ(row, expected);
            }
        }
    }
    std::vector<uint8_t> row(4), prior(4);
    EXPECT_FALSE(unfilter_png_row(5, row.data(), prior.data(), 4, 1));
}

// A PNG made byte by byte: its rows filtered here, its image data split
// into IDAT chunks of `piece` bytes, so that every filter, chunk layout and
// damage can be made.
struct png_layout {
    const char *name;
    int colour, depth;
    bool trns;
};

std::string png_chunk(const std::string &type, const std::string &data)
{
    auto big_endian = [](uint32_t n) {
        return std::string{(char)(n >> 24), (char)(n >> 16), (char)(n >> 8), (char)n};
    };
    std::string body = type + data;
    return big_endian((uint32_t)data.size()) + body +
           big_endian((uint32_t)crc32(0, (const Bytef *)body.data(), (uInt)body.size()));
}

int channels_of_colour(int colour)
{
    return colour == 0 || colour == 3 ? 1 : colour == 4 ? 2 : colour == 2 ? 3 : 4;
}

// Rows of samples drawn from a few values (so that a transparent grey or
// colour shows up often) then filtered with `filter` (5: each row another).
std::string filtered_rows(const png_layout &layout, int width, int height, int filter,
                          unsigned seed)
{
    std::mt19937 random(seed);
    int bits = width * channels_of_colour(layout.colour) * layout.depth;
    size_t row_bytes = (size_t)(bits + 7) / 8;
    int bpp = channels_of_colour(layout.colour) * layout.depth / 8;
    bpp = bpp < 1 ? 1 : bpp;
    std::vector<uint8_t> prior(row_bytes, 0), raw(row_bytes);
    std::string out;
    for (int y = 0; y < height; y++) {
        for (size_t i = 0; i < row_bytes; i++) {
            const uint8_t common[] = {0, 0x12, 0x34, 0xff};
            raw[i] = random() % 3 == 0 ? (uint8_t)random() : common[random() % 4];
        }
        int f = filter == 5 ? y % 5 : filter;
        out += (char)f;
        for (size_t i = 0; i < row_bytes; i++) {
            int a = i >= (size_t)bpp ? raw[i - bpp] : 0, c = i >= (size_t)bpp ? prior[i - bpp] : 0;
            out += (char)(raw[i] - reference_predictor(f, a, prior[i], c));
        }
        prior = raw;
    }
    return out;
}

std::string zlib_stream(const std::string &data, int window_bits = 15)
{
    z_stream z = {};
    deflateInit2(&z, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, data.size()), '\0');
    z.next_in = (Bytef *)data.data();
    z.avail_in = (uInt)data.size();
    z.next_out = (Bytef *)&out[0];
    z.avail_out = (uInt)out.size();
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::string header_chunks(const png_layout &layout, int width, int height)
{
    auto big_endian = [](uint32_t n) {
        return std::string{(char)(n >> 24), (char)(n >> 16), (char)(n >> 8), (char)n};
    };
    std::string file = "\x89PNG\r\n\x1a\n";
    file += png_chunk("IHDR", big_endian(width) + big_endian(height) + (char)layout.depth +
                                  (char)layout.colour + std::string(3, '\0'));
    if (layout.colour == 3) {
        // Fewer entries than 8 bits can name: the indices past them too.
        int entries = layout.depth == 8 ? 200 : 1 << layout.depth;
        std::string palette;
        for (int i = 0; i < entries; i++)
            palette += std::string{(char)(i * 7), (char)(i * 13), (char)(255 - i)};
        file += png_chunk("PLTE", palette);
        if (layout.trns)
            file += png_chunk("tRNS", std::string("\xff\x00\x80", entries < 3 ? entries : 3));
    } else if (layout.trns && layout.colour == 0) {
        int grey = layout.depth == 16 ? 0x1234 : layout.depth == 8 ? 0x34 : (1 << layout.depth) - 1;
        file += png_chunk("tRNS", std::string{(char)(grey >> 8), (char)grey});
    } else if (layout.trns && layout.colour == 2) {
        std::string colour = layout.depth == 16 ? std::string("\x12\x34\x00\xff\x34\x12", 6)
                                                : std::string("\x00\x12\x00\x00\x00\x34", 6);
        file += png_chunk("tRNS", colour);
    }
    return file;
}

std::string idat_chunks(const std::string &stream, size_t piece)
{
    std::string out;
    for (size_t at = 0; at < stream.size(); at += piece)
        out += png_chunk("IDAT", stream.substr(at, piece));
    return out;
}

// A zlib stream of one fixed-code block: `data` as literals, then the
// literal/length code 286, which no stream may hold, and nothing after; or
// with `distance`, a match of 3 at distance code 30, which none may hold
// either, and then `data` again.
std::string literals_then_bad_code(const std::string &data, bool distance = false)
{
    std::string out = "\x78\x01";
    uint32_t bits = 0;
    int count = 0;
    auto put = [&](uint32_t value, int n) {
        for (int i = 0; i < n; i++) {
            bits |= ((value >> i) & 1) << count;
            if (++count == 8)
                out += (char)bits, bits = 0, count = 0;
        }
    };
    // A code goes out from its highest bit.
    auto put_code = [&](uint32_t code, int n) {
        for (int i = n - 1; i >= 0; i--)
            put((code >> i) & 1, 1);
    };
    put(1, 1);  // the last block
    put(1, 2);  // fixed codes
    for (unsigned char byte : data) {
        if (byte < 144)
            put_code(0x30 + byte, 8);
        else
            put_code(0x190 + byte - 144, 9);
    }
    if (!distance) {
        put_code(0xc6, 8);  // 286
        put(0, 8);
        return out;
    }
    put_code(0x01, 7);  // 257
    put_code(30, 5);
    for (unsigned char byte : data) {
        if (byte < 144)
            put_code(0x30 + byte, 8);
        else
            put_code(0x190 + byte - 144, 9);
    }
    put_code(0, 7);  // the end of the block
    put(0, 8);
    return out;
}

// What reading a file as a streamed sheet gives: its rows as RGBA, as many
// as were read, and the reason it stopped if it did.
struct png_reading {
    png_open_result opened = png_open_result::failed;
    bool ok = false;
    int rows_read = 0;
    std::string reason;
    std::vector<uint8_t> rows;
    bool stayed_fast = false;  // every row came without libpng's inflate
};

png_reading read_png_through(const std::string &path, bool with_libpng)
{
    if (with_libpng)
        setenv("TILECUT_PNG_READER", "libpng", 1);
    else
        unsetenv("TILECUT_PNG_READER");
    png_reading out;
    png_stream stream;
    out.opened = open_png_stream(path.c_str(), NULL, &stream);
    if (out.opened == png_open_result::ok) {
        size_t stride = (size_t)stream.width * 4;
        out.rows.resize(stride * stream.height);
        out.ok = true;
        // Three rows a call, as a band reads several.
        for (int y = 0; y < stream.height && out.ok; y += 3) {
            int count = stream.height - y < 3 ? stream.height - y : 3;
            out.ok = read_png_rows(&stream, count, &out.rows[stride * y], stride);
        }
        out.rows_read = stream.rows_read;
        widen_png_rows(stream, stream.rows_read, out.rows.data(), stride);
        out.rows.resize(stride * stream.rows_read);
        out.stayed_fast = stream.fast != NULL;
    }
    out.reason = stream.reason;
    close_png_stream(&stream);
    unsetenv("TILECUT_PNG_READER");
    return out;
}

std::string write_temporary_png(const std::string &bytes)
{
    char name[] = "/tmp/tilecut-core-png-XXXXXX";
    int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), (ssize_t)bytes.size());
    close(fd);
    return name;
}

// zlib refuses a deflate block whose code set leaves codes unused when it
// reads the block's header; ISA-L only when the data uses one of them. No
// encoder writes such a set, but damaged data can hold one, and then the
// rows of that block up to the unused code, or up to the Adler-32 that
// shows them wrong, are given before libpng reads on and refuses the file.
bool refused_for_its_code_set(const std::string &reason)
{
    for (const char *message : {"IDAT: invalid code lengths set", "IDAT: invalid literal/lengths set",
                                "IDAT: invalid distances set",
                                "IDAT: invalid code -- missing end-of-block",
                                "IDAT: invalid bit length repeat"})
        if (reason == message)
            return true;
    return false;
}

// Reads `bytes` both ways and expects the same of each (where libpng
// refuses a code set, the same refusal after the same rows or more);
// returns whether the rows came without libpng's inflate to the end.
bool expect_same_reading(const std::string &bytes)
{
    std::string path = write_temporary_png(bytes);
    png_reading libpng = read_png_through(path, true), fast = read_png_through(path, false);
    unlink(path.c_str());
    EXPECT_EQ(fast.opened, libpng.opened);
    EXPECT_EQ(fast.ok, libpng.ok);
    EXPECT_EQ(fast.reason, libpng.reason);
    if (refused_for_its_code_set(libpng.reason) && fast.rows_read > libpng.rows_read) {
        fast.rows.resize(libpng.rows.size());
    } else {
        EXPECT_EQ(fast.rows_read, libpng.rows_read);
    }
    EXPECT_TRUE(fast.rows == libpng.rows);
    return fast.stayed_fast;
}

const png_layout every_layout[] = {
    {"grey 1", 0, 1, false},          {"grey 2", 0, 2, false},
    {"grey 4", 0, 4, false},          {"grey 8", 0, 8, false},
    {"grey 16", 0, 16, false},        {"grey 1, tRNS", 0, 1, true},
    {"grey 2, tRNS", 0, 2, true},     {"grey 4, tRNS", 0, 4, true},
    {"grey 8, tRNS", 0, 8, true},     {"grey 16, tRNS", 0, 16, true},
    {"grey+alpha 8", 4, 8, false},    {"grey+alpha 16", 4, 16, false},
    {"RGB 8", 2, 8, false},           {"RGB 16", 2, 16, false},
    {"RGB 8, tRNS", 2, 8, true},      {"RGB 16, tRNS", 2, 16, true},
    {"RGBA 8", 6, 8, false},          {"RGBA 16", 6, 16, false},
    {"palette 1", 3, 1, false},       {"palette 2", 3, 2, false},
    {"palette 4", 3, 4, false},       {"palette 8", 3, 8, false},
    {"palette 1, tRNS", 3, 1, true},  {"palette 2, tRNS", 3, 2, true},
    {"palette 4, tRNS", 3, 4, true},  {"palette 8, tRNS", 3, 8, true},
};

TEST(CorePngReader, GivesLibpngsRowsForEveryKindFilterAndWidth)
{
    unsigned seed = 1;
    for (const png_layout &layout : every_layout) {
        for (int filter = 0; filter <= 5; filter++) {
            for (int width : {1, 3, 7, 33}) {
                SCOPED_TRACE(std::string(layout.name) + ", filter " + std::to_string(filter) +
                             ", " + std::to_string(width) + " wide");
                std::string data = filtered_rows(layout, width, 7, filter, seed++);
                std::string file = header_chunks(layout, width, 7) +
                                   idat_chunks(zlib_stream(data), 40) + png_chunk("IEND", "");
                EXPECT_TRUE(expect_same_reading(file));
            }
        }
    }
}

TEST(CorePngReader, GivesLibpngsRowsAndReasonForEveryDamage)
{
    const png_layout rgb = {"RGB 8", 2, 8, false};
    const int width = 33, height = 40;
    std::string head = header_chunks(rgb, width, height);
    std::string data = filtered_rows(rgb, width, height, 5, 7);
    std::string stream = zlib_stream(data);
    std::string iend = png_chunk("IEND", "");
    std::string good = head + idat_chunks(stream, 100) + iend;
    auto flip = [](std::string bytes, size_t at) {
        bytes[at] = (char)(bytes[at] ^ 0x55);
        return bytes;
    };
    // A chunk's CRC made wrong, or its data changed under a right CRC.
    auto damage_idat = [&](int chunk, size_t at, bool fix_crc) {
        std::string chunks;
        for (size_t i = 0, n = 0; i < stream.size(); i += 100, n++) {
            std::string piece = stream.substr(i, 100);
            std::string made = png_chunk("IDAT", (int)n == chunk ? flip(piece, at) : piece);
            if ((int)n == chunk && !fix_crc)
                made = png_chunk("IDAT", piece), made = flip(made, made.size() - 1);
            chunks += made;
        }
        return head + chunks + iend;
    };
    size_t last = stream.size() / 100;
    std::string adler_broken = stream;
    adler_broken[adler_broken.size() - 1] ^= 1;
    std::string extra = stream + "trailing";
    struct damage_case {
        const char *name;
        std::string bytes;
        bool stays_fast;  // the fast reader handles it to the end itself
    };
    std::vector<damage_case> cases = {
        {"valid", good, true},
        {"bad CRC in the third IDAT", damage_idat(2, 0, false), false},
        {"bad CRC in the last IDAT", damage_idat((int)last, 0, false), false},
        {"bad CRC in a tEXt before the data",
         head + flip(png_chunk("tEXt", std::string("note\0hi", 7)), 14) + idat_chunks(stream, 100) +
             iend,
         true},
        {"bad CRC in a tEXt after the data",
         head + idat_chunks(stream, 100) + flip(png_chunk("tEXt", std::string("note\0hi", 7)), 14) +
             iend,
         true},
        {"deflate data changed early", damage_idat(0, 5, true), false},
        {"deflate data changed in the middle", damage_idat(3, 50, true), false},
        {"deflate data changed near the end", damage_idat((int)last, 0, true), false},
        {"bad Adler-32", head + idat_chunks(adler_broken, 100) + iend, false},
        {"zero-length IDATs between", head + png_chunk("IDAT", stream.substr(0, 100)) +
                                          png_chunk("IDAT", "") + png_chunk("IDAT", "") +
                                          idat_chunks(stream.substr(100), 100) + iend,
         true},
        {"one-byte IDATs", head + png_chunk("IDAT", stream.substr(0, 2)) +
                               idat_chunks(stream.substr(2), 1) + iend,
         true},
        {"a tEXt between IDATs", head + png_chunk("IDAT", stream.substr(0, 300)) +
                                     png_chunk("tEXt", std::string("a\0b", 3)) +
                                     idat_chunks(stream.substr(300), 100) + iend,
         false},
        {"IDAT after IEND", head + png_chunk("IDAT", stream.substr(0, 300)) + iend +
                                idat_chunks(stream.substr(300), 100),
         false},
        {"data after the zlib stream", head + idat_chunks(extra, 100) + iend, true},
        // An APNG's frames around the default image, which libpng skips.
        {"an APNG", head + png_chunk("acTL", std::string("\0\0\0\2\0\0\0\0", 8)) +
                        png_chunk("fcTL", std::string(26, '\0')) + idat_chunks(stream, 100) +
                        png_chunk("fcTL", std::string(26, '\1')) +
                        png_chunk("fdAT", std::string("\0\0\0\2", 4) + stream) + iend,
         true},
        {"an IDAT after the stream's end", head + idat_chunks(stream, 100) +
                                               png_chunk("IDAT", "garbage") + iend,
         true},
        {"too little image data",
         head + idat_chunks(zlib_stream(data.substr(0, data.size() * 3 / 4)), 100) + iend, false},
        {"too much image data", head + idat_chunks(zlib_stream(data + data.substr(0, 500)), 100) +
                                    iend,
         false},
        {"a bad filter on row 10", head + idat_chunks(zlib_stream(flip(data, 10 * 100)), 100) + iend,
         false},
        {"a zlib window under 32K", head + idat_chunks(zlib_stream(data, 9), 100) + iend, false},
        // zlib reads the code after a row before it gives the row.
        {"a bad code just after row 6",
         head + idat_chunks(literals_then_bad_code(data.substr(0, 6 * 100)), 100) + iend, false},
        {"a bad code just inside row 7",
         head + idat_chunks(literals_then_bad_code(data.substr(0, 6 * 100 + 1)), 100) + iend, false},
        {"a bad distance code inside row 7",
         head + idat_chunks(literals_then_bad_code(data.substr(0, 6 * 100 + 1), true), 100) + iend,
         false},
        {"an unknown critical chunk", head + png_chunk("CRIT", "x") + idat_chunks(stream, 100) + iend,
         false},
        {"an IDAT of more than the picture's data",
         head + png_chunk("IDAT", stream + std::string(data.size(), 'x')) + iend, false},
    };
    // Cut at every 23rd byte through the data.
    for (size_t at = head.size(); at < good.size(); at += 23)
        cases.push_back({"cut", good.substr(0, at), false});
    // Deflate data changed at random under right CRCs: its block headers,
    // codes and distances broken every which way.
    std::mt19937 random(18);
    for (int n = 0; n < 300; n++) {
        std::string changed = stream;
        for (int flips = 1 + n % 3; flips > 0; flips--)
            changed[2 + random() % (changed.size() - 6)] ^= (char)(1 << (random() % 8));
        cases.push_back({"deflate data changed at random", head + idat_chunks(changed, 100) + iend,
                         false});
    }
    for (const damage_case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " (" + std::to_string(c.bytes.size()) + " bytes)");
        bool stayed_fast = expect_same_reading(c.bytes);
        if (c.stays_fast) {
            EXPECT_TRUE(stayed_fast);
        }
    }
}

}  // namespace
