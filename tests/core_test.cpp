// Unit tests of the core's pure parts, linked against tilecut_core: the cases
// a run of the binary cannot reach or would hide (names no shell passes, the
// grid's edges, every orientation, counts past what memory holds).
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <libdeflate.h>

#include "blocks.h"
#include "cut_count.h"
#include "flat_deflate.h"
#include "frame_animation.h"
#include "fork_join.h"
#include "grid_finder.h"
#include "key_set.h"
#include "map_io.h"
#include "map_cells.h"
#include "markup_text.h"
#include "memory_limit.h"
#include "png_inflate.h"
#include "deflate_blocks.h"
#include "png_io.h"
#include "picture_headers.h"
#include "thousands.h"
#include "near_index.h"
#include "tile_encoder.h"
#include "tile_name.h"
#include "tile_set.h"
#include "tile_set_reader.h"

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

// A tile set as Tiled saves it, or as a hand edits it: its count is read
// where the tile set itself says it, never from inside a name or a string.
TEST(CoreTileSetCount, TheCountIsTheTileSetsOwnAttributeOrMember)
{
    struct count_case {
        const char *name;
        std::string text;
        long long count;
    };
    const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    const count_case cases[] = {
        {"TSX", head + "<tileset name=\"t\" tilewidth=\"8\" tilecount=\"7\" columns=\"0\"/>", 7},
        {"TSX, single quotes, spaces", "<tileset name='t' tilecount = '7' >\n</tileset>", 7},
        {"TSX, a name with markup and the words", head +
             "<tileset name=\"tilecount=&quot;9&quot; &lt;tilecount&gt; &amp;\" tilecount=\"7\"/>",
         7},
        {"TSX, a '>' in a name", "<tileset name=\"a > tilecount=9\" tilecount=\"7\"/>", 7},
        {"TSX, a comment first", "<!-- tilecount=\"9\" --><tileset tilecount=\"7\"/>", 7},
        {"TSX, no tilecount", "<tileset name=\"tilecount\" columns=\"9\"/>", -1},
        {"TSX, a tilecount that is no count", "<tileset tilecount=\"7x\"/>", -1},
        {"TSX, the property", "<tileset tilecount=\"9\"><properties><property "
             "name=\"tilecut-tiles\" type=\"int\" value=\"7\"/></properties></tileset>", 7},
        {"TSX, the property after the image", "<tileset tilecount=\"9\"><image source=\"a.png\"/>"
             "<properties><property name=\"tilecut-tiles\" value=\"7\"/></properties>", 7},
        {"TSX, a tile's property is not the set's", "<tileset tilecount=\"9\"><tile id=\"0\">"
             "<properties><property name=\"tilecut-tiles\" value=\"7\"/></properties></tile>", 9},
        {"TSX, the property's name in the set's", "<tileset name=\"tilecut-tiles value=&quot;7\" "
             "tilecount=\"9\"/>", 9},
        {"TSX, not a tile set", "<map tilecount=\"7\"/>", -1},
        {"TSX, cut off in its start tag", "<tileset name=\"t\" tilecount=\"7\"", -1},
        {"TSJ", "{\"name\": \"t\", \"tilecount\": 7, \"tiles\": []}", 7},
        {"TSJ, a name that holds the key", "{\"name\": \"\\\"tilecount\\\": 9\", \"tilecount\": 7}",
         7},
        {"TSJ, the name alone holds it", "{\"name\": \"tilecount\", \"columns\": 9}", -1},
        {"TSJ, a tile's member is not the set's",
         "{\"tiles\": [{\"tilecount\": 9, \"properties\": [{\"name\": \"tilecut-tiles\", "
         "\"value\": 9}]}], \"tilecount\": 7}", 7},
        {"TSJ, an escaped key", "{\"tile\\u0063ount\": 7}", 7},
        {"TSJ, the property", "{\"properties\": [{\"name\": \"x\", \"value\": 5}, {\"name\": "
             "\"tilecut-tiles\", \"type\": \"int\", \"value\": 7}], \"tilecount\": 9}", 7},
        {"TSJ, cut off after the count", "{\"tilecount\": 7, \"tiles\": [{\"id\"", 7},
        {"TSJ, a count that is no count", "{\"tilecount\": 7.5}", -1},
        {"TSJ, a string for a count", "{\"tilecount\": \"7\"}", -1},
        {"neither", "tilecount=\"7\"", -1},
        {"empty", "", -1},
    };
    char path[] = "/tmp/tilecut-core-XXXXXX";
    int file = mkstemp(path);
    ASSERT_GE(file, 0);
    close(file);
    for (const count_case &c : cases) {
        SCOPED_TRACE(c.name);
        FILE *out = fopen(path, "wb");
        ASSERT_NE(out, nullptr);
        fwrite(c.text.data(), 1, c.text.size(), out);
        ASSERT_EQ(fclose(out), 0);
        EXPECT_EQ(listed_tile_count(path), c.count);
    }
    unlink(path);
}

// A picture's bytes from memory, as the reader's callback gives them.
static long long read_from_text(void *context, void *to, size_t size, long long at)
{
    const std::string &text = *(const std::string *)context;
    if (at >= (long long)text.size())
        return 0;
    size_t length = std::min(size, text.size() - (size_t)at);
    memcpy(to, text.data() + at, length);
    return (long long)length;
}

TEST(CorePictureHeaders, TheSizeIsReadAsTheReaderReadsIt)
{
    struct header_case {
        const char *name;
        const char *file_name;
        std::string bytes;
        bool sized_here;  // a reader that cannot be refused
        bool found;
        int width, height, depth;
        bool misread;
    };
    const std::string gif_screen = std::string("GIF89a\x10\x00\x10\x00", 10);
    // Width 300, height 2 at the image descriptor.
    const std::string gif_image = std::string("\x2C\0\0\0\0\x2C\x01\x02\x00\x00", 10);
    const std::string tiff_le = std::string("II*\0\x08\0\0\0", 8) + std::string("\x02\0", 2) +
                                std::string("\x00\x01\x03\0\x01\0\0\0\x40\x01\0\0", 12) +
                                std::string("\x01\x01\x04\0\x01\0\0\0\x00\x00\x01\0", 12);
    const std::string tiff_be = std::string("MM\0*\0\0\0\x08", 8) + std::string("\0\x02", 2) +
                                std::string("\x01\x00\0\x03\0\0\0\x01\x00\x07\0\0", 12) +
                                std::string("\x01\x01\0\x03\0\0\0\x01\x00\x05\0\0", 12);
    const std::string xpm = "/* XPM */\nstatic char *p[] = {\n";
    const header_case cases[] = {
        {"GIF, no colour table", "a.gif", gif_screen + std::string("\0\0\0", 3) + gif_image,
         true, true, 300, 2, 8, false},
        {"GIF, a colour table of 2 and an extension", "a.gif",
         gif_screen + std::string("\x80\0\0", 3) + std::string(6, '\0') +
             std::string("\x21\xF9\x04\0\0\0\0\0", 8) + gif_image,
         true, true, 300, 2, 8, false},
        {"GIF, cut off before its image", "a.gif", gif_screen + std::string("\0\0\0", 3), true,
         false, 0, 0, 0, false},
        {"GIF, a block of no kind", "a.gif", gif_screen + std::string("\0\0\0\x3B", 4), true,
         false, 0, 0, 0, false},
        {"TIFF, little-endian, long height", "a.tif", tiff_le, true, true, 320, 65536, 32, false},
        {"TIFF, big-endian, short sizes", "a.tif", tiff_be, true, true, 7, 5, 32, false},
        {"TIFF, its directory past the end", "a.tif", tiff_le.substr(0, 12), true, false, 0, 0,
         0, false},
        {"XPM", "a.xpm", xpm + "\"2 1 1 1\",\n\"a c #FF0000\",\n\"aa\"};\n", true, true, 2, 1, 8,
         false},
        {"XPM, more than 256 colours", "a.xpm", xpm + "\"2 1 300 2\",\n", true, true, 2, 1, 32,
         false},
        {"XPM, a width past 32 bits", "a.xpm", xpm + "\"4294967297 1 1 1\",\n", true, false, 0,
         0, 0, false},
        {"XPM, a width past a long", "a.xpm", xpm + "\"99999999999999999999 1 1 1\",\n", true,
         false, 0, 0, 0, false},
        {"XPM, no width", "a.xpm", xpm + "\"0 1 1 1\",\n", true, false, 0, 0, 0, false},
        {"XPM, no string", "a.xpm", xpm, true, false, 0, 0, 0, false},
        {"XPM, a colour of 5 digits", "a.xpm", xpm + "\"2 1 1 1\",\n\"a c #12345\",\n\"aa\"};\n",
         true, true, 2, 1, 8, true},
        {"XPM, a pixel of no colour", "a.xpm", xpm + "\"2 1 1 1\",\n\"a c red\",\n\"ab\"};\n",
         true, true, 2, 1, 8, true},
        {"XPM, a symbolic name then a colour", "a.xpm",
         xpm + "\"2 1 1 1\",\n\"a s x c None\",\n\"aa\"};\n", true, true, 2, 1, 8, false},
        {"a name ending in .tga", "a.TGA", gif_screen + std::string("\0\0\0", 3) + gif_image,
         false, false, 0, 0, 0, false},
        {"PNG", "a.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16), false, false, 0, 0,
         0, false},
        {"shorter than any header", "a.gif", "GIF89a", false, false, 0, 0, 0, false},
    };
    for (const header_case &c : cases) {
        SCOPED_TRACE(c.name);
        picture_bytes bytes;
        bytes.context = (void *)&c.bytes;
        bytes.read = read_from_text;
        header_size header;
        ASSERT_EQ(size_from_header(bytes, c.file_name, &header), c.sized_here);
        EXPECT_EQ(header.found, c.found);
        EXPECT_EQ(header.width, c.width);
        EXPECT_EQ(header.height, c.height);
        EXPECT_EQ(header.depth, c.depth);
        EXPECT_EQ(header.misread_pixmap, c.misread);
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

// The grid from --offset: the first block that far right of and below the
// margin, the strips before it not cut, the far edge where it was.
TEST(CoreBlockGrid, AnOffsetMovesTheFirstBlockInsideTheMargin)
{
    const struct {
        int width, height, tile, margin, spacing, offset_x, offset_y;
        int columns, rows, first_left, first_top, last_rows;
    } cases[] = {
        {64, 64, 16, 0, 0, 5, 3, 4, 4, 5, 3, 13},      // the last row cut short
        {64, 64, 16, 0, 0, 15, 15, 4, 4, 15, 15, 1},   // one row of pixels left
        {70, 70, 16, 3, 2, 17, 0, 3, 4, 20, 3, 10},    // into the spacing
        {20, 20, 16, 2, 0, 16, 0, 0, 1, 18, 2, 16},    // nothing left across
        {100, 40, 8, 0, 0, 7, 7, 12, 5, 7, 7, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " offset "
                                        << c.offset_x << "," << c.offset_y);
        block_grid grid = make_block_grid(c.width, c.height, c.tile, c.tile, c.margin, c.spacing,
                                          c.offset_x, c.offset_y);
        EXPECT_EQ(grid.columns, c.columns);
        EXPECT_EQ(grid.rows, c.rows);
        EXPECT_EQ(block_left(grid, 0), c.first_left);
        EXPECT_EQ(block_top(grid, 0), c.first_top);
        if (grid.rows > 0) {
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

// A step that fails on one thread fails the whole step on its owner's thread, and only once
// every thread has stopped: the state a step shares lives in the owner's frame, which the
// failure unwinds.
TEST(CoreOrientations, EachOrientationIsUndoneByItsUndoing)
{
    std::vector<uint8_t> plain = tile_of(PLAIN, 3), drawn(plain.size()), back(plain.size());
    for (const auto &o : ORIENTED) {
        SCOPED_TRACE(o.drawn);
        orient_tile(plain.data(), 3, 3, 3, o.bits, drawn.data());
        orient_tile(drawn.data(), 3, 3, 3, undoing_orientation(o.bits), back.data());
        EXPECT_EQ(back, plain);
    }
}

// One block's frames, each cell of its own map: tile ids 1 and 2 of a set
// of two, animated; the sequence in words, its frames' ids and durations.
std::string animated_words(const std::vector<uint32_t> &cells,
                           const std::vector<tile_animation> &earlier = {},
                           frame_animations *made = nullptr, int frame_ms = 100)
{
    tile_set set = set_of({"abcdefghi", "jklmnopqr"}, true, false);
    std::vector<std::vector<uint8_t>> maps;
    std::vector<frame_grid> frames;
    for (uint32_t cell : cells) {
        maps.push_back(std::vector<uint8_t>(4));
        put_cell(maps.back().data(), 4, cell);
    }
    for (const std::vector<uint8_t> &map : maps)
        frames.push_back(frame_grid{map.data(), 4});
    std::vector<uint8_t> blank(set.tile_bytes, 0);
    frame_animations out = animate_frames(frames, 1, frame_ms, earlier, blank.data(), &set);
    std::string words;
    for (const tile_animation &animation : out.added)
        for (size_t i = 0; i < animation.frames.size(); i++)
            words += std::to_string(animation.frames[i]) + ":" +
                     std::to_string(animation.durations[i]) + " ";
    if (made != nullptr)
        *made = out;
    return words;
}

TEST(CoreFrames, ASequenceLoopsOnItsShortestPeriodThatDividesTheFrames)
{
    EXPECT_EQ(animated_words({1, 1, 1, 1}), "");
    EXPECT_EQ(animated_words({1, 2, 1, 2}), "0:100 1:100 ");
    // 2 does not divide 3: a loop of 1 2 would show 1 twice in a row.
    EXPECT_EQ(animated_words({1, 2, 1}), "0:100 1:100 0:100 ");
    EXPECT_EQ(animated_words({1, 1, 2, 2, 1, 1, 2, 2}), "0:200 1:200 ");
    // Equal frames merge within the period, not across its end.
    EXPECT_EQ(animated_words({1, 2, 2, 1}), "0:100 1:200 0:100 ");
    // An empty frame is a clear tile of its own, added before the animation.
    frame_animations made;
    EXPECT_EQ(animated_words({1, 0}, {}, &made), "0:100 2:100 ");
    EXPECT_EQ(made.frame_tiles, 1);
    EXPECT_EQ(made.added[0].number, 3);
    EXPECT_EQ(made.cells, (std::vector<uint32_t>{4}));
}

// Tiled reads a duration past 2147483647 as 0: a merged frame stops at the
// most frames of it that fit, 32768 of 65535 ms, and the rest of it is
// another frame of the same tile.
TEST(CoreFrames, AMergedFrameIsSplitWhereItsDurationWouldPassWhatTiledReads)
{
    std::vector<uint32_t> cells(32768, 1);
    cells.push_back(2);
    EXPECT_EQ(animated_words(cells, {}, nullptr, 65535), "0:2147450880 1:65535 ");
    cells.insert(cells.begin(), 1);
    EXPECT_EQ(animated_words(cells, {}, nullptr, 65535), "0:2147450880 0:65535 1:65535 ");
    cells.insert(cells.begin(), 32768, 1);
    EXPECT_EQ(animated_words(cells, {}, nullptr, 65535),
              "0:2147450880 0:2147450880 0:65535 1:65535 ");
}

TEST(CoreFrames, AFrameMetInAnotherOrientationIsTheBlockAsTheFirstFrameLies)
{
    frame_animations made;
    // Tile 1 mirrored, then tile 2 as it is: as the cell lies (mirrored),
    // the second frame is tile 2 mirrored, a tile of its own (number 2).
    EXPECT_EQ(animated_words({1 | FLIPPED_HORIZONTALLY, 2}, {}, &made), "0:100 2:100 ");
    EXPECT_EQ(made.frame_tiles, 1);
    EXPECT_EQ(made.cells, (std::vector<uint32_t>{4 | FLIPPED_HORIZONTALLY}));
    // Both mirrored: the tiles as they are, the cell flipped.
    EXPECT_EQ(animated_words({1 | FLIPPED_HORIZONTALLY, 2 | FLIPPED_HORIZONTALLY}, {}, &made),
              "0:100 1:100 ");
    EXPECT_EQ(made.frame_tiles, 0);
    EXPECT_EQ(made.cells, (std::vector<uint32_t>{3 | FLIPPED_HORIZONTALLY}));
}

TEST(CoreFrames, AFrameUnderATurnedCellIsTheBlockTurnedBack)
{
    // The cell shows tile 1 turned a quarter clockwise, then the block of
    // tile 2 as it is: the frame is a tile that the cell, turned, draws as
    // that block.
    tile_set set = set_of({"abcdefghi", "jklmnopqr"}, true, true);
    const uint32_t turned = FLIPPED_DIAGONALLY | FLIPPED_HORIZONTALLY;
    std::vector<uint8_t> first(4), second(4);
    put_cell(first.data(), 4, 1 | turned);
    put_cell(second.data(), 4, 2);
    std::vector<uint8_t> blank(set.tile_bytes, 0);
    frame_animations made = animate_frames({{first.data(), 4}, {second.data(), 4}}, 1, 100, {},
                                           blank.data(), &set);
    ASSERT_EQ(made.frame_tiles, 1);
    ASSERT_EQ(made.added.size(), 1u);
    EXPECT_EQ(made.added[0].frames, (std::vector<long long>{0, 2}));
    EXPECT_EQ(made.cells, (std::vector<uint32_t>{4 | turned}));
    std::vector<uint8_t> drawn(set.tile_bytes);
    orient_tile(tile_pixels(set, 2), 3, 3, 3, turned, drawn.data());
    EXPECT_EQ(drawn, tile_of("jklmnopqr", 3));
}

TEST(CoreFrames, AnEarlierAnimationOfTheSameFramesIsTakenAndNoneIsAdded)
{
    tile_animation there;
    there.number = 7;
    there.frames = {0, 1};
    there.durations = {100, 100};
    frame_animations made;
    EXPECT_EQ(animated_words({1, 2}, {there}, &made), "");
    EXPECT_EQ(made.cells, (std::vector<uint32_t>{8}));
    EXPECT_EQ(made.animated_tiles, 1);
    // Another duration is another animation.
    there.durations = {100, 200};
    EXPECT_EQ(animated_words({1, 2}, {there}, &made), "0:100 1:100 ");
    EXPECT_EQ(made.cells, (std::vector<uint32_t>{3}));
}

TEST(CoreFrames, TheAnimationsAreReadBackAsTheWritersWriteThem)
{
    std::vector<long long> numbers = {0, 1, 2, 3};
    std::vector<tile_animation> animations(1);
    animations[0].number = 3;
    animations[0].frames = {0, 2, 1};
    animations[0].durations = {100, 65535, 1};
    char dir[] = "/tmp/tilecut-frames-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    for (bool atlas : {false, true})
        for (bool xml : {false, true}) {
            SCOPED_TRACE(std::string(atlas ? "atlas " : "images ") + (xml ? "TSX" : "TSJ"));
            tile_set_file file;
            file.name = "t";
            file.tile_width = file.tile_height = 8;
            file.numbers = &numbers;
            file.animations = &animations;
            if (atlas) {
                file.atlas_file = "t.png";
                file.atlas_columns = 2;
                file.atlas_tiles = 4;
            }
            std::string path = std::string(dir) + (xml ? "/t.tsx" : "/t.tsj");
            ASSERT_TRUE(xml ? write_tsx_tile_set(path.c_str(), file)
                            : write_tsj_tile_set(path.c_str(), file));
            std::vector<tile_animation> read;
            long long count = 0;
            ASSERT_TRUE(read_tile_animations(path.c_str(), &read, &count));
            EXPECT_EQ(count, 4);
            ASSERT_EQ(read.size(), 1u);
            EXPECT_EQ(read[0].number, 3);
            EXPECT_EQ(read[0].frames, animations[0].frames);
            EXPECT_EQ(read[0].durations, animations[0].durations);
            unlink(path.c_str());
        }
    // None there; a tile set cut short.
    std::vector<tile_animation> read;
    long long count = 0;
    std::string path = std::string(dir) + "/t.tsx";
    EXPECT_TRUE(read_tile_animations(path.c_str(), &read, &count));
    EXPECT_TRUE(read.empty());
    FILE *cut_short = fopen(path.c_str(), "w");
    fputs("<tileset tilecount=\"4\"><tile id=\"3\"><animation><frame tileid=\"0\"", cut_short);
    fclose(cut_short);
    EXPECT_FALSE(read_tile_animations(path.c_str(), &read, &count));
    unlink(path.c_str());
    rmdir(dir);
}

// A map's own tile sets, as Tiled saves them too: the run's (t, t-1) by
// their firstgid, past a tile set in its own file and one of another name,
// and in a TMJ whose layers come before its tile sets.
TEST(CoreFrames, TheAnimationsOfAMapsOwnTileSetsAreReadByTheirFirstGid)
{
    const std::string held =
        "<tile id=\"1\"><image source=\"a.png\"/><animation><frame tileid=\"0\" "
        "duration=\"100\"/><frame tileid=\"2\" duration=\"200\"/></animation></tile>";
    const std::string tmx =
        "<?xml version=\"1.0\"?>\n<map width=\"1\"><properties/>"
        "<tileset firstgid=\"1\" source=\"elsewhere.tsx\"/>"
        "<tileset firstgid=\"3\" name=\"t-1\" tilecount=\"4\">" + held + "</tileset>"
        "<tileset firstgid=\"9\" name=\"other\">" + held + "</tileset>"
        "<tileset firstgid=\"20\" name=\"t\"/>"
        "<layer><data>1</data></layer></map>\n";
    const std::string frames = "\"animation\": [{\"duration\": 100, \"tileid\": 0}, "
                               "{\"duration\": 200, \"tileid\": 2}], \"id\": 1";
    const std::string tmj =
        "{\"layers\": [{\"data\": [1]}], \"tilesets\": [{\"firstgid\": 1, \"source\": "
        "\"elsewhere.tsj\"}, {\"firstgid\": 3, \"name\": \"t-1\", \"tiles\": [{" + frames +
        "}]}, {\"name\": \"other\", \"firstgid\": 9, \"tiles\": [{" + frames + "}]}]}\n";
    char dir[] = "/tmp/tilecut-maps-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    for (const std::string &text : {tmx, tmj}) {
        std::string path = std::string(dir) + "/m";
        FILE *map = fopen(path.c_str(), "w");
        fputs(text.c_str(), map);
        fclose(map);
        std::vector<tile_animation> read;
        ASSERT_TRUE(read_map_animations(path.c_str(), "t", &read));
        ASSERT_EQ(read.size(), 1u);
        EXPECT_EQ(read[0].number, 3);
        EXPECT_EQ(read[0].frames, (std::vector<long long>{2, 4}));
        EXPECT_EQ(read[0].durations, (std::vector<long long>{100, 200}));
        unlink(path.c_str());
        read.clear();
        EXPECT_TRUE(read_map_animations(path.c_str(), "t", &read));
        EXPECT_TRUE(read.empty());
    }
    rmdir(dir);
}

TEST(CoreForkJoin, AFailureOnAnyThreadReachesTheOwnerOnceEveryThreadIsDone)
{
    const int helpers = 3;
    struct failure_case {
        const char *what;
        int failing;  // the thread whose step throws; -1: none
    } cases[] = {
        {"none fails", -1},
        {"the owner's own thread fails first", 0},
        {"a helper fails", 2},
    };
    fork_join pool;
    start_fork_join(&pool, helpers);
    for (const failure_case &c : cases) {
        SCOPED_TRACE(c.what);
        // Every other thread finishes only after the failing one has thrown, so that a
        // failure passed on too soon finds them still at work.
        std::atomic<bool> thrown{c.failing < 0};
        std::atomic<int> finished{0};
        std::atomic<int> ran{0};
        std::function<void(int)> step = [&](int number) {
            ran++;
            if (number == c.failing) {
                thrown = true;
                throw std::runtime_error("step failed");
            }
            while (!thrown)
                std::this_thread::yield();
            finished++;
        };
        bool caught = false;
        try {
            run_on_all(&pool, step);
        } catch (const std::runtime_error &) {
            caught = true;
        }
        EXPECT_EQ(caught, c.failing >= 0);
        EXPECT_EQ(ran.load(), helpers + 1);
        EXPECT_EQ(finished.load(), c.failing < 0 ? helpers + 1 : helpers);
    }
    // The pool runs the next step as if nothing had failed, and once stopped
    // and started again, each helper runs only the steps given after.
    std::atomic<int> ran{0};
    std::function<void(int)> count = [&](int) { ran++; };
    run_on_all(&pool, count);
    EXPECT_EQ(ran.load(), helpers + 1);
    stop_fork_join(&pool);
    start_fork_join(&pool, helpers);
    ran = 0;
    run_on_all(&pool, count);
    EXPECT_EQ(ran.load(), helpers + 1);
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
        long long each = tile_set_bytes(set, 2) - one;  // beside the orientations' room
        EXPECT_GT(each, 2LL * 1024 * 1024 * 4);
        EXPECT_EQ(tile_set_bytes(set, 0), 0);
        EXPECT_EQ(tile_set_bytes(set, 1000), one + 999 * each);
        // A header may claim more tiles than any machine holds.
        EXPECT_EQ(tile_set_bytes(set, LLONG_MAX / each + 1), LLONG_MAX);
        EXPECT_EQ(tile_set_bytes(set, LLONG_MAX), LLONG_MAX);
        if (allowed > 0) {
            tile_set fewer = make_tile_set(set.tile_bytes, 0);
            allow_orientations(&fewer, 1024, 1024, 4, allowed == 2, false);
            EXPECT_GT(one, tile_set_bytes(fewer, 1));
        }
    }
}

// The buffers a tile set holds, its tiles' pixels and the room a new tile
// is drawn in for each orientation, are within what it is counted as, from
// its first tile on, for tiles of one pixel to 1024 x 1024 RGBA.
TEST(CoreMemoryCount, WhatATileSetHoldsIsCountedInFull)
{
    struct size_case {
        int width, height, channels;
    } sizes[] = {{1, 1, 3}, {32, 32, 3}, {1024, 1024, 4}};
    for (const size_case &size : sizes)
        for (int allowed = 0; allowed < 3; allowed++) {
            SCOPED_TRACE(std::to_string(size.width) + " x " + std::to_string(size.height) +
                         ", orientations " + std::to_string(allowed));
            size_t bytes = tile_bytes(size.width, size.height, size.channels == 4);
            tile_set set = make_tile_set(bytes, 0);
            allow_orientations(&set, size.width, size.height, size.channels, allowed >= 1,
                               allowed == 2);
            std::mt19937 random(3);
            for (int count = 1; count <= 3; count++) {
                std::vector<uint8_t> tile(bytes);
                for (uint8_t &byte : tile)
                    byte = (uint8_t)random();
                add_tile(&set, tile.data(), tile_hash(set.key, tile.data(), tile.size()));
                long long held = (long long)set.forms.capacity();
                for (const std::vector<uint8_t> &chunk : set.chunks)
                    held += (long long)chunk.capacity();
                EXPECT_LE(held, tile_set_bytes(set, count)) << count << " tiles";
            }
        }
}

// A set of `width` x `height` tiles that finds near repeats within `tolerance`.
tile_set near_set(int width, int height, int channels, int tolerance, bool flips,
                  bool rotations)
{
    tile_set set = make_tile_set((size_t)width * height * channels, 0);
    allow_orientations(&set, width, height, channels, flips, rotations);
    allow_near_repeats(&set, tolerance);
    return set;
}

void add(tile_set *set, const std::vector<uint8_t> &tile)
{
    add_tile(set, tile.data(), tile_hash(set->key, tile.data(), tile.size()));
}

// Flat tiles of every value (and the same with one channel one less, whose
// quarter's sum is one short of a step), and blocks every channel of whose
// pixels moves by the same amount: the quarters' means land on every side
// of every step of the grid, and just at N a tile must be found, just past
// it not.
TEST(CoreNearIndex, AFlatTileIsFoundJustAtNAndNotJustPastIt)
{
    for (int tolerance : {1, 2, 5, 12, 100, 255}) {
        SCOPED_TRACE(tolerance);
        for (int value = 0; value < 256; value += tolerance > 12 ? 7 : 1)
            for (int short_by : {0, 1}) {
                if (value < short_by)
                    continue;
                std::vector<uint8_t> tile(36, (uint8_t)value);
                tile[0] = (uint8_t)(value - short_by);
                tile_set set = near_set(4, 3, 3, tolerance, false, false);
                add(&set, tile);
                near_probe probe;
                for (int by : {-tolerance - 1, -tolerance, tolerance, tolerance + 1}) {
                    if (value - short_by + by < 0 || value + by > 255)
                        continue;
                    std::vector<uint8_t> block = tile;
                    for (uint8_t &v : block)
                        v = (uint8_t)(v + by);
                    near_match match = find_near_tile(set, block.data(), 0, 1, &probe);
                    bool within = by >= -tolerance && by <= tolerance;
                    EXPECT_EQ(match.position, within ? 0 : -1) << value << " by " << by;
                    if (within) {
                        EXPECT_EQ(match.off, by < 0 ? -by : by);
                    }
                    // One channel of one pixel past N, the rest at N.
                    int past = by < 0 ? value - tolerance - 1 : value + tolerance + 1;
                    if (within && past >= 0 && past <= 255) {
                        block[17] = (uint8_t)past;
                        EXPECT_EQ(find_near_tile(set, block.data(), 0, 1, &probe).position, -1)
                            << value << " by " << by;
                    }
                }
            }
    }
}

// The largest channel difference of `block` and `tile` drawn with `bits`.
int brute_difference(const std::vector<uint8_t> &tile, int width, int height, int channels,
                     uint32_t bits, const std::vector<uint8_t> &block)
{
    std::vector<uint8_t> drawn(tile.size());
    orient_tile(tile.data(), width, height, channels, bits, drawn.data());
    int most = 0;
    for (size_t i = 0; i < drawn.size(); i++)
        most = std::max(most, std::abs((int)drawn[i] - (int)block[i]));
    return most;
}

// Many tiles close together, so that the grid and the cells' sums let
// through candidates that are not within N: every answer, for every start
// and every limit of orientations, is the one a search of every tile in
// every orientation gives.
TEST(CoreNearIndex, EveryAnswerIsTheBruteForceOne)
{
    struct shape {
        int width, height, channels;
        bool flips, rotations;
    };
    const shape shapes[] = {{4, 4, 3, false, false}, {5, 7, 4, true, false},
                            {6, 6, 3, false, true},  {1, 9, 3, true, false},
                            {16, 16, 4, false, true}};
    std::mt19937 random(17);
    for (const shape &sh : shapes) {
        for (int tolerance : {3, 20}) {
            SCOPED_TRACE(testing::Message() << sh.width << "x" << sh.height << " N " << tolerance);
            tile_set set = near_set(sh.width, sh.height, sh.channels, tolerance, sh.flips,
                                    sh.rotations);
            size_t bytes = set.tile_bytes;
            std::vector<std::vector<uint8_t>> tiles;
            // A base and tiles that differ from it by a little on many pixels.
            std::vector<uint8_t> base(bytes);
            for (uint8_t &v : base)
                v = (uint8_t)(random() % 256);
            for (int k = 0; k < 120; k++) {
                std::vector<uint8_t> tile = base;
                for (uint8_t &v : tile)
                    v = (uint8_t)std::max(0, std::min(255, v + (int)(random() % 61) - 30));
                tiles.push_back(tile);
                add(&set, tile);
            }
            near_probe probe;
            for (int b = 0; b < 300; b++) {
                std::vector<uint8_t> block = tiles[random() % tiles.size()];
                if (b % 2 == 1) {
                    std::vector<uint8_t> drawn(bytes);
                    uint32_t bits = set.orientations[random() % set.orientations.size()];
                    orient_tile(block.data(), sh.width, sh.height, sh.channels, bits,
                                drawn.data());
                    block = drawn;
                }
                int reach = b % 3 == 0 ? tolerance : 2 * tolerance;
                for (uint8_t &v : block)
                    v = (uint8_t)std::max(0, std::min(255, v + (int)(random() % (2 * reach + 1)) -
                                                               reach));
                size_t from = random() % 3 == 0 ? random() % tiles.size() : 0;
                size_t limit = 1 + random() % set.orientations.size();
                near_match want;
                for (size_t o = 0; o < limit && want.position < 0; o++)
                    for (size_t k = from; k < tiles.size() && want.position < 0; k++) {
                        int off = brute_difference(tiles[k], sh.width, sh.height, sh.channels,
                                                   set.orientations[o], block);
                        if (off <= tolerance) {
                            want.position = (long long)k;
                            want.bits = set.orientations[o];
                            want.off = off;
                        }
                    }
                near_match got = find_near_tile(set, block.data(), from, limit, &probe);
                ASSERT_EQ(got.position, want.position) << "block " << b;
                if (want.position >= 0) {
                    EXPECT_EQ(got.bits, want.bits) << "block " << b;
                    EXPECT_EQ(got.off, want.off) << "block " << b;
                }
            }
        }
    }
}

// What a near index holds: its buckets' entries and sums, its nodes and
// buckets, and each grid cell's place in the map at the most its bound
// allows one.
long long near_index_held(const near_index &index)
{
    long long held = (long long)index.nodes.capacity() * (long long)sizeof(near_node) +
                     (long long)index.buckets.capacity() * (long long)sizeof(near_bucket) +
                     (long long)index.grid.size() * 64;
    for (const near_bucket &bucket : index.buckets)
        held += (long long)bucket.entries.capacity() * (long long)sizeof(near_entry) +
                (long long)bucket.sums.capacity() * 2 + 2 * 16;
    return held;
}

// Sets of thousands of tiles, so that crowded grid cells are split into
// trees many levels deep: random tiles; many near copies of a few motifs on
// one background; and tiles whose cells' sums are all alike, which no split
// parts. Every answer, for blocks just at N (every channel moved by N, where
// a tile's sums are just at the reach of a branch), within N and past it,
// in every orientation, from any start and with any limit of orientations,
// is the one a search of every tile in every orientation gives; and the
// index holds no more than its bound.
TEST(CoreNearIndex, CrowdedSetsOfThousandsGiveTheBruteForceAnswer)
{
    struct shape {
        int width, height, channels;
        bool flips, rotations;
        int tiles;
    };
    const shape shapes[] = {{8, 8, 3, true, true, 2500},
                            {12, 6, 4, true, false, 2000},
                            {16, 16, 3, false, false, 1500},
                            // Cells of 18 x 18 pixels, whose sums are filed halved.
                            {72, 72, 3, false, false, 200}};
    enum kind { random_tiles, motifs, alike_sums };
    std::mt19937 random(27);
    for (const shape &sh : shapes)
        for (kind k : {random_tiles, motifs, alike_sums})
            for (int tolerance : {4, 16}) {
                SCOPED_TRACE(testing::Message() << sh.width << "x" << sh.height << " kind " << k
                                                << " N " << tolerance);
                tile_set set = near_set(sh.width, sh.height, sh.channels, tolerance, sh.flips,
                                        sh.rotations);
                size_t bytes = set.tile_bytes, orientations = set.orientations.size();
                // Channel values from N to 255 - N, so that a block moved by N
                // on every channel is just at N.
                auto clamp = [tolerance](int v) {
                    return (uint8_t)std::max(tolerance, std::min(255 - tolerance, v));
                };
                std::vector<uint8_t> background(bytes);
                for (uint8_t &v : background)
                    v = clamp(random() % 2 ? 40 : 200);
                std::vector<std::vector<uint8_t>> motif_tiles(6, background);
                for (std::vector<uint8_t> &motif : motif_tiles) {
                    // A patch of the motif's own colours.
                    int x0 = (int)(random() % sh.width), y0 = (int)(random() % sh.height);
                    for (int y = y0; y < sh.height && y < y0 + sh.height / 2 + 1; y++)
                        for (int x = x0; x < sh.width && x < x0 + sh.width / 2 + 1; x++)
                            for (int c = 0; c < sh.channels; c++)
                                motif[((size_t)y * sh.width + x) * sh.channels + c] =
                                    clamp((int)(random() % 256));
                }
                // Pairs of pixels side by side in one cell, of two values each:
                // a few far apart, which tell the tiles apart, the rest within
                // N. Each tile of the third kind has each pair in either order,
                // and so the same cells' sums as every other.
                auto at = [&sh](int x, int y, int c) {
                    return ((size_t)y * sh.width + x) * sh.channels + c;
                };
                int cells_x = std::min(4, sh.width);
                std::vector<int> pairs;
                for (int x = 0; x + 1 < sh.width; x++)
                    if (x * cells_x / sh.width == (x + 1) * cells_x / sh.width)
                        pairs.push_back(x++);
                std::vector<uint8_t> alike = background;
                size_t pair_values = pairs.size() * sh.height * sh.channels;
                for (int y = 0; y < sh.height; y++)
                    for (int x : pairs)
                        for (int c = 0; c < sh.channels; c++) {
                            bool far = random() % pair_values < 4;
                            int v = (int)(random() % 256);
                            int d = far ? 40 + (int)(random() % 40)
                                        : (int)(random() % (tolerance / 2 + 1));
                            alike[at(x, y, c)] = clamp(v);
                            alike[at(x + 1, y, c)] = clamp(v - d);
                        }
                std::vector<std::vector<uint8_t>> tiles;
                for (int t = 0; t < sh.tiles; t++) {
                    std::vector<uint8_t> tile(bytes);
                    if (k == random_tiles) {
                        for (uint8_t &v : tile)
                            v = clamp((int)(random() % 256));
                    } else if (k == motifs) {
                        tile = motif_tiles[random() % motif_tiles.size()];
                        // Some copies within N of each other, some not.
                        int noise = 1 + (int)(random() % (random() % 2 ? tolerance / 2
                                                                        : 2 * tolerance));
                        for (uint8_t &v : tile)
                            v = clamp(v + (int)(random() % (2 * noise + 1)) - noise);
                    } else {
                        tile = alike;
                        for (int y = 0; y < sh.height; y++)
                            for (int x : pairs)
                                if (random() % 2)
                                    for (int c = 0; c < sh.channels; c++)
                                        std::swap(tile[at(x, y, c)], tile[at(x + 1, y, c)]);
                    }
                    // A repeat is not added, as the run adds none.
                    uint32_t bits = 0;
                    if (find_tile(set, tile.data(), tile_hash(set.key, tile.data(), bytes),
                                  &bits) >= 0)
                        continue;
                    tiles.push_back(tile);
                    add(&set, tile);
                }
                // Every tile drawn in every orientation, for the search of all.
                std::vector<uint8_t> drawn(tiles.size() * orientations * bytes);
                for (size_t t = 0; t < tiles.size(); t++)
                    for (size_t o = 0; o < orientations; o++)
                        orient_tile(tiles[t].data(), sh.width, sh.height, sh.channels,
                                    set.orientations[o], &drawn[(t * orientations + o) * bytes]);
                near_probe probe;
                int blocks = sh.width > 16 ? 60 : 240;
                for (int b = 0; b < blocks; b++) {
                    size_t source = random() % tiles.size(), o = random() % orientations;
                    std::vector<uint8_t> block(&drawn[(source * orientations + o) * bytes],
                                               &drawn[(source * orientations + o + 1) * bytes]);
                    int by = b % 4;
                    for (uint8_t &v : block) {
                        int move = by == 0   ? tolerance
                                   : by == 1 ? -tolerance
                                   : by == 2 ? (int)(random() % (tolerance + 1)) - tolerance / 2
                                             : (int)(random() % (4 * tolerance + 1)) -
                                                   2 * tolerance;
                        v = (uint8_t)std::max(0, std::min(255, v + move));
                    }
                    size_t from = random() % 3 == 0 ? random() % tiles.size() : 0;
                    size_t limit = random() % 2 ? orientations : 1 + random() % orientations;
                    near_match want;
                    for (size_t wo = 0; wo < limit && want.position < 0; wo++)
                        for (size_t t = from; t < tiles.size() && want.position < 0; t++) {
                            const uint8_t *tile = &drawn[(t * orientations + wo) * bytes];
                            int most = 0;
                            for (size_t i = 0; i < bytes && most <= tolerance; i++)
                                most = std::max(most, std::abs((int)tile[i] - (int)block[i]));
                            if (most <= tolerance) {
                                want.position = (long long)t;
                                want.bits = set.orientations[wo];
                                want.off = most;
                            }
                        }
                    near_match got = find_near_tile(set, block.data(), from, limit, &probe);
                   
                    ASSERT_EQ(got.position, want.position)
                        << "block " << b << " from tile " << source << " orientation " << o;
                    if (want.position >= 0) {
                        EXPECT_EQ(got.bits, want.bits) << "block " << b;
                        EXPECT_EQ(got.off, want.off) << "block " << b;
                    }
                }
                EXPECT_LE(near_index_held(set.near),
                          near_index_bytes_a_tile(set.near, orientations) *
                              (long long)tiles.size());
            }
}

TEST(CoreMemoryCount, NearRepeatsCountTheirIndexForEveryOrientation)
{
    tile_set exact = make_tile_set(tile_bytes(16, 16, false), 0);
    allow_orientations(&exact, 16, 16, 3, false, true);
    tile_set near = near_set(16, 16, 3, 12, false, true);
    long long more = tile_set_bytes(near, 1) - tile_set_bytes(exact, 1);
    // Each orientation's 48 cell sums at least.
    EXPECT_GE(more, 8LL * 48 * 4);
    long long one = tile_set_bytes(near, 1);
    EXPECT_EQ(tile_set_bytes(near, 1000), one + 999 * (tile_set_bytes(near, 2) - one));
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

// Reads `bytes` both ways and expects the same of each: rows, reason and
// all; returns whether the rows came without libpng's inflate to the end.
bool expect_same_reading(const std::string &bytes)
{
    std::string path = write_temporary_png(bytes);
    png_reading libpng = read_png_through(path, true), fast = read_png_through(path, false);
    unlink(path.c_str());
    EXPECT_EQ(fast.opened, libpng.opened);
    EXPECT_EQ(fast.ok, libpng.ok);
    EXPECT_EQ(fast.reason, libpng.reason);
    EXPECT_EQ(fast.rows_read, libpng.rows_read);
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
    // Code sets zlib refuses as it reads the block's header, where ISA-L
    // takes them: a literal/length code or a distance code left with a code
    // unused, each in one IDAT and split; and the sets zlib takes beside them.
    std::string raw_rows = data.substr(0, 20 * 100);
    const struct {
        const char *name;
        std::vector<int> literals, distances;
    } code_sets[] = {
        {"an incomplete literal/length code", literal_lengths_for(true), {1}},
        {"an incomplete distance code", literal_lengths_for(false), {1, 2}},
        {"a distance code of one 1-bit code", literal_lengths_for(false), {1}},
        {"a distance code of none", literal_lengths_for(false), {0, 0}},
        {"complete codes", literal_lengths_for(false), {1, 1}},
    };
    for (const auto &set : code_sets) {
        std::string block = one_dynamic_block(raw_rows, set.literals, set.distances);
        std::string short_head = header_chunks(rgb, width, 20);
        for (size_t piece : {block.size(), (size_t)100, (size_t)7, (size_t)1})
            cases.push_back({set.name, short_head + idat_chunks(block, piece) + iend, false});
    }
    // A zlib stream cut at every byte of the last IDAT, which then ends early:
    // libpng asks for the next chunk before a row whenever zlib holds no
    // input, though what zlib holds may make the row.
    std::string flat(data.size(), '\0');
    for (size_t i = 0; i < flat.size(); i++)
        flat[i] = i % 100 == 0 ? (char)0 : (char)(i / 100 % 7 == 3 ? i % 5 : 9);
    std::string flat_stream = zlib_stream(flat);
    for (size_t piece : {(size_t)100, (size_t)23})
        for (size_t at = (flat_stream.size() - 1) / piece * piece; at < flat_stream.size(); at++)
            cases.push_back({"cut in the last IDAT",
                             head + idat_chunks(flat_stream.substr(0, at), piece) + iend, false});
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

TEST(CoreThousands, CountsHaveTheirThousandsApart)
{
    const struct {
        long long n;
        const char *said;
    } cases[] = {{0, "0"}, {7, "7"}, {999, "999"}, {1000, "1,000"}, {2400, "2,400"},
                 {100000, "100,000"}, {1234567, "1,234,567"}, {-45678, "-45,678"}};
    for (const auto &c : cases)
        EXPECT_EQ(with_thousands(c.n), c.said) << c.n;
}

// The grid finder's tables are widened by the threads that own them, into
// room the calling thread took: each wider table holds every key there was
// and no other, has the size asked for, and takes new keys.
TEST(CoreKeySet, ATableWidenedOnAnotherThreadKeepsEveryKey)
{
    std::mt19937_64 random(27);
    key_set set;
    widen_key_set(&set, 64);
    std::vector<uint64_t> keys;
    // Each table three quarters full before it is widened, to sizes that are
    // not powers of two.
    for (size_t wider : {4007, 100003}) {
        SCOPED_TRACE(wider);
        while (keys.size() < set.table.size() * 3 / 4) {
            keys.push_back(random() >> 2);
            ASSERT_TRUE(add_key(&set, keys.back()));
        }
        take_wider_room(&set, wider);
        std::thread owner([&set] { move_into_wider_room(&set); });
        owner.join();
        EXPECT_EQ(set.table.size(), wider);
        EXPECT_EQ(set.wider_slots, 0u);
        EXPECT_EQ(set.entries, keys.size());
        size_t used = (size_t)std::count_if(set.table.begin(), set.table.end(),
                                            [](uint64_t slot) { return slot != 0; });
        EXPECT_EQ(used, keys.size());
        size_t missing = 0;
        for (uint64_t key : keys)
            missing += !has_key(set, key);
        EXPECT_EQ(missing, 0u);
        for (uint64_t key : keys)
            ASSERT_FALSE(add_key(&set, key));
        EXPECT_FALSE(has_key(set, (1ULL << 62) + 5));
    }
}

// A sheet held in memory, as one read whole is: 8 x 8 motifs (or `side`
// x `side`) on a grid at `offset_x`, `offset_y`, the strips before it
// noise; or noise throughout.
void fill_level(sheet *s, int width, int height, int offset_x, int offset_y, bool noise_only,
                int motif_count = 6, int side = 8)
{
    std::mt19937 random(5);
    s->path = "level.png";
    s->width = width;
    s->height = height;
    s->read_whole = true;
    s->rgba.assign((size_t)width * height * 4, 255);
    for (size_t i = 0; i < s->rgba.size(); i++)
        if (i % 4 != 3)
            s->rgba[i] = (uint8_t)random();
    if (noise_only)
        return;
    std::vector<std::vector<uint8_t>> motifs(motif_count, std::vector<uint8_t>(side * side));
    for (std::vector<uint8_t> &motif : motifs)
        for (uint8_t &shade : motif)
            shade = (uint8_t)(random() % 4 * 60);
    for (int y0 = offset_y; y0 + side <= height; y0 += side)
        for (int x0 = offset_x; x0 + side <= width; x0 += side) {
            const std::vector<uint8_t> &motif = motifs[random() % motifs.size()];
            for (int y = 0; y < side; y++)
                for (int x = 0; x < side; x++) {
                    uint8_t *p = &s->rgba[((size_t)(y0 + y) * width + x0 + x) * 4];
                    p[0] = motif[y * side + x];
                    p[1] = (uint8_t)(255 - motif[y * side + x]);
                    p[2] = 9;
                }
        }
}

// The keys of all offsets must fit the budget: offsets that stop counting
// for it must never change the offset found or its counts, whatever the
// threads; where an offset that stopped might have won, the choice says so.
TEST(CoreGridFinder, ABudgetTooSmallForEveryOffsetChangesNothingOrSaysSo)
{
    sheet level;
    fill_level(&level, 203, 150, 3, 5, false);
    std::string error;
    // Exact repeats, and near ones: keys on three grids a window.
    for (int tolerance : {0, 4}) {
    grid_search search;
    search.tile_width = search.tile_height = 8;
    search.set_budget = 1LL << 30;
    search.tolerance = tolerance;
    grid_choice plenty;
    ASSERT_TRUE(rewind_sheet(&level, NULL, &error));
    ASSERT_TRUE(find_grid_offset(&level, search, &plenty, &error)) << error;
    EXPECT_EQ(plenty.offset_x, 3);
    EXPECT_EQ(plenty.offset_y, 5);
    EXPECT_EQ(plenty.tiles, 6);
    EXPECT_FALSE(plenty.unsure);
    EXPECT_FALSE(plenty.zero_counted_in_part);
    for (int threads : {1, 3, 8}) {
        for (long long budget : {1LL << 30, 3LL * 8 * 2048, 3LL * 8 * 512}) {
            SCOPED_TRACE(testing::Message() << "tolerance " << tolerance << ", " << threads
                                            << " threads, " << budget << " bytes");
            search.threads = threads;
            search.set_budget = budget;
            grid_choice choice;
            ASSERT_TRUE(rewind_sheet(&level, NULL, &error));
            ASSERT_TRUE(find_grid_offset(&level, search, &choice, &error)) << error;
            EXPECT_EQ(choice.offset_x, plenty.offset_x);
            EXPECT_EQ(choice.offset_y, plenty.offset_y);
            EXPECT_EQ(choice.tiles, plenty.tiles);
            EXPECT_EQ(choice.blocks, plenty.blocks);
            EXPECT_FALSE(choice.unsure);
            if (!choice.zero_counted_in_part) {
                EXPECT_EQ(choice.tiles_at_zero, plenty.tiles_at_zero);
            } else {
                EXPECT_LE(choice.tiles_at_zero, plenty.tiles_at_zero);
            }
        }
    }
    }
    // Noise: every window differs, so no offset is known to lose.
    grid_search search;
    search.tile_width = search.tile_height = 8;
    sheet noise;
    fill_level(&noise, 120, 120, 0, 0, true);
    search.threads = 2;
    search.set_budget = 3LL * 8 * 64;
    grid_choice choice;
    ASSERT_TRUE(find_grid_offset(&noise, search, &choice, &error)) << error;
    EXPECT_TRUE(choice.unsure);
}

// Many tiles at the right offset: offsets that stopped counting early in
// the first pass might still have won, and are counted again; the offset
// found there keeps its count, however the second pass trims.
TEST(CoreGridFinder, OffsetsCountedAgainLeaveTheBestAlone)
{
    sheet level;
    fill_level(&level, 203, 1600, 3, 5, false, 400);
    grid_search search;
    search.tile_width = search.tile_height = 8;
    search.set_budget = 1LL << 30;
    grid_choice plenty;
    std::string error;
    ASSERT_TRUE(find_grid_offset(&level, search, &plenty, &error)) << error;
    ASSERT_EQ(plenty.offset_x, 3);
    ASSERT_EQ(plenty.offset_y, 5);
    for (int threads : {1, 4}) {
        for (long long budget : {3LL * 8 * 1024, 3LL * 8 * 2048, 3LL * 8 * 4096}) {
            SCOPED_TRACE(testing::Message() << threads << " threads, " << budget << " bytes");
            search.threads = threads;
            search.set_budget = budget;
            grid_choice choice;
            ASSERT_TRUE(rewind_sheet(&level, NULL, &error));
            ASSERT_TRUE(find_grid_offset(&level, search, &choice, &error)) << error;
            EXPECT_EQ(choice.offset_x, 3);
            EXPECT_EQ(choice.offset_y, 5);
            EXPECT_EQ(choice.tiles, plenty.tiles);
            EXPECT_EQ(choice.blocks, plenty.blocks);
        }
    }
}

// On a sheet so wide that a band's windows are filed in parts, the next
// band's rows are hashed only once its last part is rolled: the offset
// drawn is found with its motifs' count at any threads.
TEST(CoreGridFinder, ABandFiledInPartsFindsTheGridDrawn)
{
    sheet level;
    fill_level(&level, 8400, 300, 21, 37, false, 5, 64);
    grid_search search;
    search.tile_width = search.tile_height = 64;
    search.set_budget = 1LL << 30;
    std::string error;
    for (int threads : {1, 4}) {
        SCOPED_TRACE(testing::Message() << threads << " threads");
        search.threads = threads;
        grid_choice choice;
        ASSERT_TRUE(rewind_sheet(&level, NULL, &error));
        ASSERT_TRUE(find_grid_offset(&level, search, &choice, &error)) << error;
        EXPECT_EQ(choice.offset_x, 21);
        EXPECT_EQ(choice.offset_y, 37);
        EXPECT_EQ(choice.tiles, 5);
        EXPECT_EQ(choice.blocks, (8400 - 21) / 64 * ((300 - 37) / 64));
    }
}

// Blocks of the key colour are empty: the search leaves them out of its
// blocks and its tiles, whatever order the key's channels come in.
TEST(CoreGridFinder, BlocksOfTheKeyColourAreLeftOut)
{
    sheet level;
    fill_level(&level, 203, 150, 3, 5, false);
    const uint8_t key[3] = {10, 20, 200};
    int painted = 0;
    for (int y0 = 5; y0 + 8 <= 150; y0 += 8 * 3)
        for (int x0 = 3; x0 + 8 <= 203; x0 += 8 * 5, painted++)
            for (int y = 0; y < 8; y++)
                for (int x = 0; x < 8; x++)
                    memcpy(&level.rgba[((size_t)(y0 + y) * 203 + x0 + x) * 4], key, 3);
    grid_search search;
    search.tile_width = search.tile_height = 8;
    search.set_budget = 1LL << 30;
    memcpy(search.rule.key, key, 3);
    std::string error;
    for (int threads : {1, 3}) {
        SCOPED_TRACE(testing::Message() << threads << " threads");
        search.threads = threads;
        grid_choice choice;
        ASSERT_TRUE(rewind_sheet(&level, NULL, &error));
        ASSERT_TRUE(find_grid_offset(&level, search, &choice, &error)) << error;
        EXPECT_EQ(choice.offset_x, 3);
        EXPECT_EQ(choice.offset_y, 5);
        EXPECT_EQ(choice.tiles, 6);
        EXPECT_EQ(choice.blocks, 25 * 18 - painted);
    }
}

// A search on a lattice of offsets tries only those with its remainders:
// with the remainders of the offset a search of every offset takes, it
// takes the same with the same counts; with others, one that has them.
TEST(CoreGridFinder, ALatticeSearchesOnlyTheOffsetsWithItsRemainders)
{
    sheet level;
    fill_level(&level, 203, 150, 3, 5, false);
    std::string error;
    grid_search search;
    search.tile_width = search.tile_height = 16;
    search.set_budget = 1LL << 30;
    grid_choice every;
    ASSERT_TRUE(find_grid_offset(&level, search, &every, &error)) << error;
    EXPECT_EQ(every.offset_x % 8, 3);
    EXPECT_EQ(every.offset_y % 8, 5);
    for (int threads : {1, 3}) {
        for (std::pair<int, int> remainders : {std::make_pair(3, 5), std::make_pair(6, 1)}) {
            SCOPED_TRACE(testing::Message() << threads << " threads, " << remainders.first
                                            << "," << remainders.second);
            search.threads = threads;
            search.lattice = 8;
            search.lattice_x = remainders.first;
            search.lattice_y = remainders.second;
            grid_choice choice;
            ASSERT_TRUE(rewind_sheet(&level, NULL, &error));
            ASSERT_TRUE(find_grid_offset(&level, search, &choice, &error)) << error;
            EXPECT_EQ(choice.offset_x % 8, remainders.first);
            EXPECT_EQ(choice.offset_y % 8, remainders.second);
            for (const std::pair<int, int> &at : choice.shortlist) {
                EXPECT_EQ(at.first % 8, remainders.first);
                EXPECT_EQ(at.second % 8, remainders.second);
            }
            if (remainders.first == 3) {
                EXPECT_EQ(choice.offset_x, every.offset_x);
                EXPECT_EQ(choice.offset_y, every.offset_y);
                EXPECT_EQ(choice.tiles, every.tiles);
                EXPECT_EQ(choice.blocks, every.blocks);
            }
        }
    }
}

// A count bounded by its weight stops once the weight passes the bound,
// and says so; bounded at its own weight it is the count without a bound.
TEST(CoreCutCount, ACountStopsOnlyPastItsWeightBound)
{
    sheet level;
    fill_level(&level, 203, 150, 3, 5, false);
    cut_rule rule;
    tile_set known = make_tile_set(tile_bytes(8, 8, rule.rgba), 0);
    count_rule how;
    how.rule = rule;
    block_grid grid = make_block_grid(203, 150, 8, 8, 0, 0, 3, 5);
    std::string error;
    cut_count whole;
    ASSERT_TRUE(count_cut(&level, grid, how, known, LLONG_MAX, 1LL << 30, &whole, &error))
        << error;
    ASSERT_FALSE(whole.stopped);
    weight_bound bound;
    bound.per_tile = 64 + 64;
    long long weight = whole.whole_tiles * bound.per_tile + whole.blocks;
    for (long long most : {weight, weight - 1, weight / 2}) {
        SCOPED_TRACE(most);
        bound.most = most;
        cut_count counted;
        ASSERT_TRUE(rewind_sheet(&level, NULL, &error));
        ASSERT_TRUE(count_cut(&level, grid, how, known, LLONG_MAX, 1LL << 30, &counted, &error,
                              &bound)) << error;
        bool past = most < weight;
        EXPECT_EQ(counted.outweighed, past);
        EXPECT_EQ(counted.stopped, past);
        EXPECT_LE(counted.whole_tiles * bound.per_tile + counted.blocks, most + bound.per_tile);
        if (!past) {
            EXPECT_EQ(counted.tiles, whole.tiles);
            EXPECT_EQ(counted.blocks, whole.blocks);
            EXPECT_EQ(counted.whole_tiles, whole.whole_tiles);
        } else {
            EXPECT_LE(counted.blocks, whole.blocks);
            if (most == weight / 2) {
                EXPECT_LT(counted.blocks, whole.blocks);
            }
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
            // A smooth picture: filters pay, so that default takes zlib too;
            // then flat art, which goes through flat_deflate.
            std::vector<uint8_t> pixels(tile_bytes), flat(tile_bytes, 200);
            for (size_t i = 0; i < tile_bytes; i++)
                pixels[i] = (uint8_t)(i / size.channels % size.width + i % 7);
            tile_encoder encoder;
            encoder.compression = compression;
            deflate_bytes = 0;
            for (const std::vector<uint8_t> *picture : {&pixels, &flat})
                encode_tile(picture->data(), (size_t)size.width * size.channels, size.width,
                            size.height, size.channels, &encoder);
            long long zlib = encoder.zlib != NULL ? (1 << 17) + (1 << 17) + 8192 : 0;
            long long held = (long long)(deflate_bytes + encoder.filtered.capacity() +
                                         encoder.rows.capacity() + encoder.bytes.capacity() +
                                         encoder.other.capacity() +
                                         sizeof(uint32_t) * (encoder.flat.last_seen.capacity() +
                                                             encoder.flat.tokens.capacity())) +
                          zlib;
            EXPECT_LE(held, tile_encoder_bytes(compression, tile_bytes, size.height));
            EXPECT_LE(sizeof(uint32_t) * (encoder.flat.last_seen.capacity() +
                                          encoder.flat.tokens.capacity()),
                      flat_deflater_bytes(std::min(tile_bytes + size.height, flat_deflate_most)));
            EXPECT_LE(encoder.size, encoder.bytes.size());
            release_tile_encoder(&encoder);
        }
    libdeflate_set_memory_allocator(malloc, free);
}

// Flat art with much in it, a glyph drawn a few times on each tile, has
// repeats at many distances, which flat_deflate's short search misses:
// default's files of it stay within a hair of libdeflate's level 7 alone,
// where flat_deflate alone took 15% more.
TEST(CoreTileEncoder, DefaultsFlatArtOfManyRepeatsIsAsSmallAsLibdeflates)
{
    std::mt19937 random(11);
    tile_encoder encoder;
    libdeflate_compressor *level7 = libdeflate_alloc_compressor(7);
    ASSERT_NE(level7, nullptr);
    std::vector<uint8_t> rows(32 * 97), deflated(2 * rows.size() + 64);
    long long ours = 0, libdeflates = 0;
    for (int tile = 0; tile < 200; tile++) {
        uint8_t background[3], ink[3];
        for (int c = 0; c < 3; c++)
            background[c] = (uint8_t)random(), ink[c] = (uint8_t)random();
        bool glyph[7][5];
        for (auto &line : glyph)
            for (bool &dot : line)
                dot = random() % 2 == 0;
        std::vector<uint8_t> pixels(32 * 32 * 3);
        for (size_t i = 0; i < pixels.size(); i++)
            pixels[i] = background[i % 3];
        for (int copies = 1 + (int)(random() % 6); copies > 0; copies--) {
            int x = (int)(random() % 27), y = (int)(random() % 25);
            for (int gy = 0; gy < 7; gy++)
                for (int gx = 0; gx < 5; gx++)
                    if (glyph[gy][gx])
                        memcpy(&pixels[((y + gy) * 32 + x + gx) * 3], ink, 3);
        }
        encode_tile(pixels.data(), 32 * 3, 32, 32, 3, &encoder);
        ours += (long long)encoder.size - (8 + 25 + 12 + 12);
        for (int y = 0; y < 32; y++) {
            rows[y * 97] = 0;
            memcpy(&rows[y * 97 + 1], &pixels[y * 96], 96);
        }
        libdeflates += (long long)libdeflate_zlib_compress(level7, rows.data(), rows.size(),
                                                           deflated.data(), deflated.size());
    }
    libdeflate_free_compressor(level7);
    release_tile_encoder(&encoder);
    EXPECT_LE(ours, libdeflates + libdeflates / 50) << "libdeflate's level 7: " << libdeflates;
}

// A tile that fast takes for flat art and default not for the flattest, as
// at a level's edge where noise is left of its grid: default's file of it is
// no larger than fast's, though the entropy's guess would filter it.
TEST(CoreTileEncoder, DefaultsFileOfATileFastTakesForFlatArtIsNoLargerThanFasts)
{
    std::mt19937 random(13);
    tile_encoder fast, standard;
    fast.compression = tile_compression::fast;
    int larger = 0;
    std::string first;
    for (int tile = 0; tile < 300; tile++) {
        std::vector<uint8_t> pixels(32 * 32 * 3);
        uint8_t background[3];
        for (uint8_t &c : background)
            c = (uint8_t)random();
        for (size_t i = 0; i < pixels.size(); i++)
            pixels[i] = background[i % 3];
        for (int r = 2 + (int)(random() % 5); r > 0; r--) {
            uint8_t colour[3];
            for (uint8_t &c : colour)
                c = (uint8_t)random();
            int x = (int)(random() % 32), y = (int)(random() % 32);
            int w = 2 + (int)(random() % 16), h = 2 + (int)(random() % 16);
            for (int ty = y; ty < std::min(32, y + h); ty++)
                for (int tx = x; tx < std::min(32, x + w); tx++)
                    memcpy(&pixels[(ty * 32 + tx) * 3], colour, 3);
        }
        // 3 to 5 columns of noise: 84% to 91% of the bytes repeat a neighbour.
        int strip = 3 + (int)(random() % 3);
        for (int y = 0; y < 32; y++)
            for (int i = 0; i < strip * 3; i++)
                pixels[y * 96 + i] = (uint8_t)random();
        encode_tile(pixels.data(), 32 * 3, 32, 32, 3, &fast);
        encode_tile(pixels.data(), 32 * 3, 32, 32, 3, &standard);
        if (standard.size > fast.size && larger++ == 0)
            first = "tile " + std::to_string(tile) + ": " + std::to_string(standard.size) +
                    " bytes, fast's " + std::to_string(fast.size);
    }
    release_tile_encoder(&fast);
    release_tile_encoder(&standard);
    EXPECT_EQ(larger, 0) << "the first: " << first;
}

// Inflates a zlib stream with zlib; "" if it is not one of `size` bytes.
std::string inflated(const uint8_t *stream, size_t length, size_t size)
{
    std::string out(size + 1, '\0');
    uLongf got = (uLongf)out.size();
    if (uncompress((Bytef *)&out[0], &got, stream, (uLong)length) != Z_OK || got != size)
        return "";
    out.resize(got);
    return out;
}

// flat_deflate's streams inflate, with zlib, to their bytes, within the
// bound: each kind of block, runs that end at and past deflate's longest
// match, matches that would reach past its window, rows longer than it,
// and the most it takes; then a few thousand pictures made at random, half
// of them taking no match under 6 bytes, as filtered rows are deflated.
TEST(CoreFlatDeflate, EveryStreamInflatesToItsBytesWithinItsBound)
{
    std::mt19937 random(5);
    auto noise = [&random](size_t size) {
        std::string bytes(size, '\0');
        for (char &c : bytes)
            c = (char)random();
        return bytes;
    };
    // A flat tile: RGB rows behind a filter byte of 0, the key colour with
    // a few rectangles.
    auto flat_tile = [&random](int width, int height, size_t channels) {
        std::string bytes;
        std::vector<std::string> rows(height, std::string(width * channels, '\0'));
        for (std::string &row : rows)
            for (size_t i = 0; i < row.size(); i++)
                row[i] = (char)(channels == 4 ? 0 : i % 3 == 1 ? 255 : 127);
        for (int r = 0; r < 4; r++) {
            std::string colour(channels, (char)random());
            int x = (int)(random() % width), y = (int)(random() % height);
            for (int ty = y; ty < std::min(height, y + 6); ty++)
                for (int tx = x; tx < std::min(width, x + 9); tx++)
                    rows[ty].replace(tx * channels, channels, colour);
        }
        for (const std::string &row : rows)
            bytes += '\0' + row;
        return bytes;
    };
    auto runs = [](std::initializer_list<size_t> lengths) {
        std::string bytes;
        char value = 1;
        for (size_t length : lengths)
            bytes += std::string(length, value++);
        return bytes;
    };
    std::string far = noise(40000);
    far += far.substr(0, 20000);
    struct stream_case {
        const char *name;
        std::string bytes;
        size_t pixel, row;
        int block;  // 0 stored, 1 fixed codes, 2 its own, -1 either
    } cases[] = {
        {"one byte", "x", 3, 97, 1},
        {"a flat RGB tile", flat_tile(32, 32, 3), 3, 97, -1},
        {"a flat RGBA tile", flat_tile(16, 16, 4), 4, 65, -1},
        {"a tile of one colour", std::string(3104, 'k'), 3, 97, -1},
        {"runs at and past 258", runs({258, 259, 260, 261, 516, 517, 3, 2, 1}), 1, 1000, -1},
        {"noise", noise(3104), 3, 97, 0},
        {"text", std::string(2000, 'a') + "the quick brown fox jumps over the lazy dog; "
                 "pack my box with five dozen liquor jugs, sphinx of black quartz",
         1, 50, 2},
        {"a repeat farther back than the window", far, 3, 97, 0},
        {"rows longer than the window", std::string(40000, 'a') + noise(10) +
                                            std::string(40000, 'a').substr(0, 25000),
         3, 40010, -1},
        {"the most it takes", flat_tile(128, 170, 3).substr(0, flat_deflate_most), 3, 385, -1},
    };
    flat_deflater state;
    auto check = [&state](const std::string &bytes, size_t pixel, size_t row, int block,
                          size_t shortest = 3) {
        const size_t guard = 64;
        // Exactly as long as the input, so that a read past it is seen.
        std::vector<uint8_t> in(bytes.begin(), bytes.end());
        std::vector<uint8_t> out(flat_deflate_bound(bytes.size()) + guard, 0xA5);
        size_t size =
            flat_deflate(in.data(), in.size(), pixel, row, out.data(), &state, shortest);
        ASSERT_LE(size, flat_deflate_bound(bytes.size()));
        for (uint32_t token : state.tokens)
            if (token >= 256) {
                ASSERT_GE(token >> 16, shortest) << "a match shorter than the shortest taken";
                ASSERT_LE(token & 0xFFFF, 32768u) << "a match past the window";
            }
        for (size_t i = out.size() - guard; i < out.size(); i++)
            ASSERT_EQ(out[i], 0xA5) << "written past the bound";
        ASSERT_TRUE(inflated(out.data(), size, bytes.size()) == bytes) << "other bytes back";
        if (block >= 0) {
            EXPECT_EQ((out[2] >> 1) & 3, block) << "another kind of block";
        }
    };
    for (const stream_case &c : cases) {
        SCOPED_TRACE(c.name);
        check(c.bytes, c.pixel, c.row, c.block);
    }
    for (int i = 0; i < 3000; i++) {
        SCOPED_TRACE("random picture " + std::to_string(i));
        // Runs of a few values at random lengths, some rows repeated, some
        // bytes at random, so that every kind of match and literal comes.
        size_t size = 1 + random() % (i < 2900 ? 5000 : flat_deflate_most);
        size_t pixel = 1 + random() % 4, row = 1 + random() % 300;
        int values = 1 + (int)(random() % 40);
        std::string bytes;
        while (bytes.size() < size) {
            switch (random() % 4) {
            case 0:
                bytes += std::string(1 + random() % 300, (char)(random() % values));
                break;
            case 1:
                if (bytes.size() >= row)
                    bytes += bytes.substr(bytes.size() - row, 1 + random() % (2 * row));
                break;
            default:
                bytes += (char)(random() % values);
            }
        }
        bytes.resize(size);
        // Every other one as filtered rows are deflated, no match under 6 bytes.
        check(bytes, pixel, row, -1, i % 2 == 0 ? 3 : 6);
        if (HasFatalFailure())
            return;
    }
    // Where two kinds of block cost nearly the same, a cost counted a few
    // bits short would write past the bound: noise of every length up to a
    // few hundred bytes (stored or fixed), and bytes of many values nearly
    // as often each (fixed or its own).
    for (size_t size = 1; size <= 400; size++) {
        SCOPED_TRACE("noise of " + std::to_string(size) + " bytes");
        check(noise(size), 3, 97, -1);
        if (HasFatalFailure())
            return;
    }
    for (int i = 0; i < 2000; i++) {
        size_t size = 50 + random() % 3000, values = 128 + random() % 129;
        SCOPED_TRACE(std::to_string(size) + " bytes of " + std::to_string(values) + " values");
        std::string bytes(size, '\0');
        for (char &c : bytes)
            c = (char)(random() % values);
        check(bytes, 3, 97, -1);
        if (HasFatalFailure())
            return;
    }
}

// Code lengths fit their limit and make a complete code (Kraft's sum is
// exactly one), frequent symbols never coded longer than rare ones, for
// frequencies that make a Huffman code deeper than the limit.
TEST(CoreFlatDeflate, CodeLengthsFitTheirLimitAndMakeACompleteCode)
{
    std::vector<uint32_t> fibonacci = {1, 1};
    while (fibonacci.size() < 30)
        fibonacci.push_back(fibonacci[fibonacci.size() - 1] + fibonacci[fibonacci.size() - 2]);
    std::vector<uint32_t> reversed(fibonacci.rbegin(), fibonacci.rend());
    std::vector<uint32_t> every(286, 5), gaps(288, 0);
    for (size_t s = 0; s < gaps.size(); s += 7)
        gaps[s] = (uint32_t)(1 + s * s);
    struct lengths_case {
        const char *name;
        std::vector<uint32_t> freq;
        int limit;
    } cases[] = {
        {"Fibonacci, limit 15", fibonacci, 15},
        {"Fibonacci backwards, limit 15", reversed, 15},
        {"Fibonacci, 19 symbols, limit 7", std::vector<uint32_t>(fibonacci.begin(),
                                                                 fibonacci.begin() + 19), 7},
        {"every symbol once as often", every, 15},
        {"every seventh symbol", gaps, 15},
        {"one symbol", {0, 0, 9, 0}, 15},
        {"no symbol", {0, 0, 0}, 7},
    };
    for (const lengths_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> length(c.freq.size(), 99);
        deflate_code_lengths(c.freq.data(), (int)c.freq.size(), c.limit, length.data());
        uint64_t kraft = 0;
        int coded = 0;
        for (size_t s = 0; s < c.freq.size(); s++) {
            ASSERT_LE(length[s], c.limit) << "symbol " << s;
            if (c.freq[s] > 0) {
                EXPECT_GT(length[s], 0) << "symbol " << s << " has no code";
            }
            if (length[s] > 0) {
                kraft += (uint64_t)1 << (c.limit - length[s]);
                coded++;
            }
            for (size_t t = 0; t < c.freq.size(); t++)
                if (c.freq[s] > c.freq[t] && c.freq[t] > 0) {
                    EXPECT_LE(length[s], length[t]) << "symbols " << s << " and " << t;
                }
        }
        EXPECT_EQ(kraft, (uint64_t)1 << c.limit) << "not a complete code";
        EXPECT_GE(coded, 2);
    }
}

}  // namespace
