// Unit tests of the core's pure parts, linked against tilecut_core: the cases
// a run of the binary cannot reach or would hide (names no shell passes, the
// grid's edges, every orientation, counts past what memory holds).
#include <limits.h>
#include <stdint.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "blocks.h"
#include "grid_finder.h"
#include "map_io.h"
#include "memory_limit.h"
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

TEST(CoreGridFinder, CountsHaveTheirThousandsApart)
{
    const struct {
        long long n;
        const char *said;
    } cases[] = {{0, "0"}, {7, "7"}, {999, "999"}, {1000, "1,000"}, {2400, "2,400"},
                 {100000, "100,000"}, {1234567, "1,234,567"}, {-45678, "-45,678"}};
    for (const auto &c : cases)
        EXPECT_EQ(with_thousands(c.n), c.said) << c.n;
}

// A sheet held in memory, as one read whole is: 8 x 8 motifs on a grid at
// `offset_x`, `offset_y`, the strips before it noise; or noise throughout.
void fill_level(sheet *s, int width, int height, int offset_x, int offset_y, bool noise_only,
                int motif_count = 6)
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
    std::vector<std::vector<uint8_t>> motifs(motif_count, std::vector<uint8_t>(64));
    for (std::vector<uint8_t> &motif : motifs)
        for (uint8_t &shade : motif)
            shade = (uint8_t)(random() % 4 * 60);
    for (int y0 = offset_y; y0 + 8 <= height; y0 += 8)
        for (int x0 = offset_x; x0 + 8 <= width; x0 += 8) {
            const std::vector<uint8_t> &motif = motifs[random() % motifs.size()];
            for (int y = 0; y < 8; y++)
                for (int x = 0; x < 8; x++) {
                    uint8_t *p = &s->rgba[((size_t)(y0 + y) * width + x0 + x) * 4];
                    p[0] = motif[y * 8 + x];
                    p[1] = (uint8_t)(255 - motif[y * 8 + x]);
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

}  // namespace
