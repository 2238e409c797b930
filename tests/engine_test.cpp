// The game engine that judges maps, checked on its own: Phaser 3 in headless
// Chromium (tests/engines/engine-draw.js) must draw maps written here by
// hand, with their tile sets embedded, exactly as their tiles say, and must
// refuse, loudly, a map whose tile set is a file of its own.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support.h"

namespace {

const uint32_t H = 0x80000000u, V = 0x40000000u, D = 0x20000000u;
const rgba CLEAR = {0, 0, 0, 0};

struct hand_map_case {
    const char *name;
    int tile_width, tile_height, margin, spacing;
    bool collection;                 // one image per tile instead of an atlas
    std::vector<uint32_t> turns;     // the flip bits the cells take in turn
};

void PrintTo(const hand_map_case &c, std::ostream *out)
{
    *out << c.name;
}

// Tiles of noise in every alpha: clear, part see-through and opaque.
std::vector<rgba_image> noise_tiles(int count, int width, int height)
{
    std::mt19937 random(5);
    std::vector<rgba_image> tiles;
    for (int k = 0; k < count; k++) {
        rgba_image tile(width, height, CLEAR);
        for (rgba &p : tile.pixels) {
            int pick = (int)(random() % 4);
            uint8_t a = pick == 0 ? 0 : pick == 1 ? (uint8_t)(1 + random() % 254) : 255;
            p = {(uint8_t)(random() % 256), (uint8_t)(random() % 256), (uint8_t)(random() % 256), a};
        }
        tiles.push_back(tile);
    }
    return tiles;
}

// The pixel of `tile` that a cell with flip `bits` shows at (x, y): Tiled's
// order is the diagonal flip, then left-right, then top-bottom, so they are
// undone the other way round.
rgba shown(const rgba_image &tile, uint32_t bits, int x, int y)
{
    int width = bits & D ? tile.height : tile.width, height = bits & D ? tile.width : tile.height;
    if (bits & V)
        y = height - 1 - y;
    if (bits & H)
        x = width - 1 - x;
    return bits & D ? tile.at(y, x) : tile.at(x, y);
}

std::string tile_set_json(const hand_map_case &c, int count, int columns, int atlas_width,
                          int atlas_height)
{
    std::string common = "\"firstgid\": 1, \"name\": \"hand\", \"tilewidth\": " +
                         std::to_string(c.tile_width) + ", \"tileheight\": " +
                         std::to_string(c.tile_height) + ", \"tilecount\": " + std::to_string(count);
    if (c.collection) {
        std::string tiles;
        for (int k = 0; k < count; k++)
            tiles += std::string(k ? ", " : "") + "{\"id\": " + std::to_string(k) +
                     ", \"image\": \"tile" + std::to_string(k) + ".png\", \"imagewidth\": " +
                     std::to_string(c.tile_width) + ", \"imageheight\": " +
                     std::to_string(c.tile_height) + "}";
        return "{" + common + ", \"columns\": 0, \"margin\": 0, \"spacing\": 0, " +
               "\"grid\": {\"orientation\": \"orthogonal\", \"width\": 1, \"height\": 1}, " +
               "\"tiles\": [" + tiles + "]}";
    }
    return "{" + common + ", \"columns\": " + std::to_string(columns) +
           ", \"margin\": " + std::to_string(c.margin) + ", \"spacing\": " + std::to_string(c.spacing) +
           ", \"image\": \"atlas.png\", \"imagewidth\": " + std::to_string(atlas_width) +
           ", \"imageheight\": " + std::to_string(atlas_height) + "}";
}

class Engines : public ::testing::TestWithParam<hand_map_case> {};

// A map of 7 x 5 cells over 5 tiles, every sixth cell empty, the cells
// taking the case's flip bits in turn; the atlas's margin and spacing are
// an opaque colour that must never show.
TEST_P(Engines, PhaserDrawsAHandWrittenEmbeddedMap)
{
    std::string why = why_no_phaser();
    if (!why.empty())
        GTEST_SKIP() << why;
    const hand_map_case &c = GetParam();
    const int count = 5, columns = 3, rows = 2, map_width = 7, map_height = 5;
    std::vector<rgba_image> tiles = noise_tiles(count, c.tile_width, c.tile_height);

    temp_dir dir;
    int atlas_width = 2 * c.margin + columns * c.tile_width + (columns - 1) * c.spacing;
    int atlas_height = 2 * c.margin + rows * c.tile_height + (rows - 1) * c.spacing;
    if (c.collection) {
        for (int k = 0; k < count; k++)
            write_rgba_png_file(dir / ("tile" + std::to_string(k) + ".png"), tiles[k], png_kind::rgba);
    } else {
        rgba_image atlas(atlas_width, atlas_height, rgba{255, 0, 255, 255});
        for (int k = 0; k < count; k++)
            for (int y = 0; y < c.tile_height; y++)
                for (int x = 0; x < c.tile_width; x++)
                    atlas.at(c.margin + k % columns * (c.tile_width + c.spacing) + x,
                             c.margin + k / columns * (c.tile_height + c.spacing) + y) =
                        tiles[k].at(x, y);
        write_rgba_png_file(dir / "atlas.png", atlas, png_kind::rgba);
    }

    rgba_image expected(map_width * c.tile_width, map_height * c.tile_height, CLEAR);
    std::string data;
    for (int cell = 0; cell < map_width * map_height; cell++) {
        uint32_t gid = cell % 6 == 5 ? 0 : (uint32_t)(cell % count + 1) | c.turns[cell % c.turns.size()];
        data += (cell ? "," : "") + std::to_string(gid);
        if (gid == 0)
            continue;
        const rgba_image &tile = tiles[(gid & 0x0fffffffu) - 1];
        for (int y = 0; y < c.tile_height; y++)
            for (int x = 0; x < c.tile_width; x++)
                expected.at(cell % map_width * c.tile_width + x, cell / map_width * c.tile_height + y) =
                    shown(tile, gid & (H | V | D), x, y);
    }
    write_file(dir / "hand.tmj",
               "{\"type\": \"map\", \"version\": \"1.10\", \"tiledversion\": \"1.10.2\", "
               "\"orientation\": \"orthogonal\", \"renderorder\": \"right-down\", \"width\": " +
                   std::to_string(map_width) + ", \"height\": " + std::to_string(map_height) +
                   ", \"tilewidth\": " + std::to_string(c.tile_width) + ", \"tileheight\": " +
                   std::to_string(c.tile_height) +
                   ", \"infinite\": false, \"nextlayerid\": 2, \"nextobjectid\": 1, \"tilesets\": [" +
                   tile_set_json(c, count, columns, atlas_width, atlas_height) +
                   "], \"layers\": [{\"type\": \"tilelayer\", \"id\": 1, \"name\": \"hand\", "
                   "\"x\": 0, \"y\": 0, \"width\": " + std::to_string(map_width) +
                   ", \"height\": " + std::to_string(map_height) +
                   ", \"opacity\": 1, \"visible\": true, \"data\": [" + data + "]}]}\n");
    ASSERT_TRUE(json_parses(dir / "hand.tmj", &why)) << why;

    std::string error;
    rgba_image drawn = render_map_in_phaser(dir / "hand.tmj", &error);
    ASSERT_EQ(error, "");
    EXPECT_EQ(render_difference(expected, drawn), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Engines,
    ::testing::Values(
        hand_map_case{"AtlasOfWideTilesWithMarginAndSpacing", 6, 4, 1, 2, false, {0, H, V, H | V}},
        hand_map_case{"AtlasOfSquareTilesInEveryOrientation", 5, 5, 0, 0, false,
                      {0, H, V, H | V, D, D | H, D | V, D | H | V}},
        hand_map_case{"ImageCollectionInEveryOrientation", 4, 4, 0, 0, true,
                      {0, H, V, H | V, D, D | H, D | V, D | H | V}}),
    [](const ::testing::TestParamInfo<hand_map_case> &info) { return std::string(info.param.name); });

// Phaser takes no tile set from a file of its own: the harness must say so
// rather than hand back an empty picture that a clear sheet would match.
TEST(EngineHarness, SaysWhyPhaserDrawsNothingFromAnExternalTileSet)
{
    std::string why = why_no_phaser();
    if (!why.empty())
        GTEST_SKIP() << why;
    temp_dir dir;
    rgba_image sheet(16, 8, rgba{127, 255, 127, 255});
    sheet.at(3, 2) = {10, 20, 30, 255};
    write_rgba_png_file(dir / "sheet.png", sheet, png_kind::rgb);
    run_result result = run_tilecut(dir.path, {"-q", "-t", "8", "-m", "tmj", "-o", "out", "sheet.png"});
    ASSERT_EQ(result.status, 0) << result.err;
    std::string error;
    rgba_image drawn = render_map_in_phaser(dir / "out/sheet.tmj", &error);
    EXPECT_NE(error.find("External tilesets unsupported"), std::string::npos) << error;
    EXPECT_EQ(drawn.width, 0);
}

}  // namespace
