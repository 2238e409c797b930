// The sub-palette assignment on its own: cases built to fit exactly, ones
// that cannot, and small random cases from a fixed seed checked against a
// model of the simple way (most colours first, first sub-palette that can
// take it) and against every assignment there is.
#include <stdint.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "sub_palettes.h"

namespace {

typedef std::vector<std::vector<uint32_t>> tile_colours;

// True if every tile's colours are in its sub-palette and no sub-palette
// holds more than `room`, so a caller can index the tile through it.
::testing::AssertionResult valid(const tile_colours &tiles, int count, int room,
                                 const sub_palette_fit &fit)
{
    if (!fit.fits)
        return ::testing::AssertionFailure() << "no fit";
    if (fit.tile_palettes.size() != tiles.size() || fit.palettes.size() != (size_t)count)
        return ::testing::AssertionFailure() << "wrong sizes";
    for (const std::vector<uint32_t> &palette : fit.palettes)
        if (palette.size() > (size_t)room)
            return ::testing::AssertionFailure() << "a sub-palette of " << palette.size();
    for (size_t i = 0; i < tiles.size(); i++) {
        int p = fit.tile_palettes[i];
        if (p < 0 || p >= count)
            return ::testing::AssertionFailure() << "tile " << i << " in " << p;
        for (uint32_t colour : tiles[i])
            if (std::find(fit.palettes[(size_t)p].begin(), fit.palettes[(size_t)p].end(),
                          colour) == fit.palettes[(size_t)p].end())
                return ::testing::AssertionFailure()
                       << "tile " << i << " lacks colour " << colour << " in " << p;
    }
    return ::testing::AssertionSuccess();
}

// The simple way, written out again as the model the heuristic must never
// fall short of.
bool model_first_fit(const tile_colours &tiles, int count, int room)
{
    std::vector<size_t> order(tiles.size());
    for (size_t i = 0; i < order.size(); i++)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return tiles[a].size() > tiles[b].size(); });
    std::vector<std::set<uint32_t>> palettes((size_t)count);
    for (size_t i : order) {
        bool placed = false;
        for (std::set<uint32_t> &palette : palettes) {
            std::set<uint32_t> joined = palette;
            joined.insert(tiles[i].begin(), tiles[i].end());
            if (joined.size() <= (size_t)room) {
                palette = joined;
                placed = true;
                break;
            }
        }
        if (!placed)
            return false;
    }
    return true;
}

// Whether any assignment at all fits: every one of count^tiles tried.
bool any_fit(const tile_colours &tiles, int count, int room)
{
    std::vector<int> chosen(tiles.size(), 0);
    for (;;) {
        std::vector<std::set<uint32_t>> palettes((size_t)count);
        for (size_t i = 0; i < tiles.size(); i++)
            palettes[(size_t)chosen[i]].insert(tiles[i].begin(), tiles[i].end());
        bool fits = true;
        for (const std::set<uint32_t> &palette : palettes)
            fits = fits && palette.size() <= (size_t)room;
        if (fits)
            return true;
        size_t i = 0;
        while (i < chosen.size() && ++chosen[i] == count)
            chosen[i++] = 0;
        if (i == chosen.size())
            return false;
    }
}

// An NES background: four sub-palettes of three colours besides the shared
// empty one, each tile using one sub-palette's three, one or two of them,
// in an order the simple way must sort out.
TEST(SubPalettes, NesLikeTilesFitFourOfThree)
{
    tile_colours tiles = {{1, 2}, {4, 5, 6}, {7}, {10, 11, 12}, {1, 2, 3},
                          {8, 9, 7}, {5}, {12, 10}, {3}, {9}};
    sub_palette_fit fit = fit_sub_palettes(tiles, 4, 3);
    ASSERT_TRUE(valid(tiles, 4, 3, fit));
    // The sub-palettes numbered as the tiles first take them.
    EXPECT_EQ(fit.tile_palettes, (std::vector<int>{0, 1, 2, 3, 0, 2, 1, 3, 0, 2}));
    EXPECT_EQ(fit.palettes, (tile_colours{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {10, 11, 12}}));
}

// A GBA-like case: sixteen sub-palettes of fifteen colours, each filled
// exactly by tiles that each bring five of its colours, with tiles that
// bring every one of 15 besides.
TEST(SubPalettes, GbaLikeTilesFillSixteenOfFifteen)
{
    tile_colours tiles;
    for (uint32_t part = 0; part < 3; part++)
        for (uint32_t p = 0; p < 16; p++) {
            std::vector<uint32_t> tile;
            for (uint32_t k = 0; k < 5; k++)
                tile.push_back(1 + p * 15 + part * 5 + k);
            tiles.push_back(tile);
        }
    for (uint32_t p = 0; p < 16; p += 5) {
        std::vector<uint32_t> whole;
        for (uint32_t k = 0; k < 15; k++)
            whole.push_back(1 + p * 15 + k);
        tiles.push_back(whole);
    }
    sub_palette_fit fit = fit_sub_palettes(tiles, 16, 15);
    ASSERT_TRUE(valid(tiles, 16, 15, fit));
    for (const std::vector<uint32_t> &palette : fit.palettes)
        EXPECT_EQ(palette.size(), 15u);
}

// Where the simple way fails: {4,6} and {5,6} share a colour and go
// together, leaving {2,5} and {3,4} no room; {4,6} with {3,4} and {5,6} with
// {2,5} hold them all.
TEST(SubPalettes, FitsWhereTheSimpleWayFails)
{
    tile_colours tiles = {{4, 6}, {5, 6}, {2, 5}, {3, 4}};
    ASSERT_FALSE(model_first_fit(tiles, 2, 3));
    EXPECT_FALSE(first_fit_decreasing(tiles, 2, 3).fits);
    sub_palette_fit fit = fit_sub_palettes(tiles, 2, 3);
    ASSERT_TRUE(valid(tiles, 2, 3, fit));
    EXPECT_EQ(fit.palettes, (tile_colours{{3, 4, 6}, {2, 5, 6}}));
}

// More tiles than the search takes on: 16 groups of 15 colours, 70 tiles
// of 7 of each group's, the groups taken in turn. The simple way puts two
// groups' first tiles together and runs out of room; putting each tile
// with the colours it shares, and one that shares none in a sub-palette of
// its own, fits them all.
TEST(SubPalettes, ManyTilesFitBySharedColours)
{
    tile_colours tiles;
    std::mt19937 random(16);
    for (int round = 0; round < 70; round++)
        for (uint32_t g = 0; g < 16; g++) {
            std::vector<uint32_t> colours;
            for (uint32_t k = 0; k < 15; k++)
                colours.push_back(1 + g * 15 + k);
            std::shuffle(colours.begin(), colours.end(), random);
            colours.resize(7);
            tiles.push_back(colours);
        }
    EXPECT_FALSE(model_first_fit(tiles, 16, 15));
    sub_palette_fit fit = fit_sub_palettes(tiles, 16, 15);
    ASSERT_TRUE(valid(tiles, 16, 15, fit));
    for (size_t i = 0; i < tiles.size(); i++)
        EXPECT_EQ(fit.tile_palettes[i], fit.tile_palettes[i % 16]) << i;
}

// Too many colours for the sub-palettes: no fit, and the tile named is the
// one the simple way could not place.
TEST(SubPalettes, TilesNoAssignmentFitsNameTheOneLeftOver)
{
    tile_colours tiles = {{1, 2, 3}, {4, 5, 6}, {7}, {8, 9}};
    ASSERT_FALSE(any_fit(tiles, 2, 4));
    sub_palette_fit fit = fit_sub_palettes(tiles, 2, 4);
    EXPECT_FALSE(fit.fits);
    // {1,2,3} and {4,5,6} take the two; {8,9} is the next in the order.
    EXPECT_EQ(fit.stuck, 3u);
    // A tile of no colours (all empty but a key pixel) fits anywhere.
    tile_colours none = {{}, {1}, {}};
    EXPECT_TRUE(valid(none, 1, 1, fit_sub_palettes(none, 1, 1)));
}

// Up to seven tiles of colours from a small range, into one to three
// sub-palettes of two to four: whenever the simple way fits, the fit does,
// and whatever it gives is valid; where no assignment fits, it says so.
TEST(SubPalettes, NeverFailsWhereTheSimpleWayFitsOnSmallCases)
{
    std::mt19937 random(30);
    int simple_fits = 0, fits = 0, any_fits = 0;
    for (int round = 0; round < 3000; round++) {
        int count = 1 + (int)(random() % 3);
        int room = 2 + (int)(random() % 3);
        // Near what the sub-palettes hold, where the simple way starts to fail.
        int colours = std::max(room, room * count - 1 + (int)(random() % 3));
        size_t tile_count = 4 + random() % 4;
        tile_colours tiles(tile_count);
        for (std::vector<uint32_t> &tile : tiles) {
            size_t size = 2 + random() % (size_t)(room - 1);
            std::set<uint32_t> chosen;
            while (chosen.size() < size)
                chosen.insert(1 + (uint32_t)(random() % (uint32_t)colours));
            tile.assign(chosen.begin(), chosen.end());
            std::shuffle(tile.begin(), tile.end(), random);
        }
        SCOPED_TRACE(round);
        bool simple = model_first_fit(tiles, count, room);
        bool any = any_fit(tiles, count, room);
        sub_palette_fit fit = fit_sub_palettes(tiles, count, room);
        EXPECT_EQ(first_fit_decreasing(tiles, count, room).fits, simple);
        if (simple) {
            EXPECT_TRUE(fit.fits);
        }
        if (fit.fits) {
            EXPECT_TRUE(valid(tiles, count, room, fit));
        }
        // The bounded search is whole on cases this small: it finds every fit
        // there is, and none where there is none.
        EXPECT_EQ(fit.fits, any);
        simple_fits += simple;
        fits += fit.fits;
        any_fits += any;
    }
    // The cases reach both sides of the simple way.
    EXPECT_GT(simple_fits, 300);
    EXPECT_GT(fits, simple_fits);
    EXPECT_LT(any_fits, 2700);
    printf("of 3000 cases, the simple way fits %d, tilecut %d, some assignment %d\n", simple_fits,
           fits, any_fits);
}

}  // namespace
