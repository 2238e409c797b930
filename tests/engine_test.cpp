// The game engines that judge maps, checked on their own: Phaser 3 in headless
// Chromium (tests/engines/engine-draw.js) must draw maps written here by
// hand, with their tile sets embedded, exactly as their tiles say, and must
// refuse, loudly, a map whose tile set is a file of its own; melonJS and
// Excalibur, their clocks stepped by the page, must play a hand-written
// map's tile animations as Tiled does, but where their source says otherwise.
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

// Tiled's tile animations as the engines play them. A frame shows from the
// moment the frames before it add up to until its own duration has passed,
// and the whole loops; every cell showing an animated tile shows it in step.
struct tile_animation {
    int tile;                                // the animated tile's id
    std::vector<std::pair<int, int>> frames;  // tile id, duration (ms)
};

// The hand-written map's animations: a longer frame, and a tile whose first
// frame is another tile, out of step with the first.
const std::vector<tile_animation> HAND_ANIMATIONS = {
    {0, {{0, 100}, {1, 100}, {2, 200}}},
    {3, {{4, 150}, {3, 50}}},
};

// The tile a cell of tile `tile` shows `time` ms after the level is in.
int tile_at(int tile, int time)
{
    for (const tile_animation &animation : HAND_ANIMATIONS) {
        if (animation.tile != tile)
            continue;
        int total = 0;
        for (const auto &frame : animation.frames)
            total += frame.second;
        int into = time % total;
        for (const auto &frame : animation.frames) {
            if (into < frame.second)
                return frame.first;
            into -= frame.second;
        }
    }
    return tile;
}

struct animation_case {
    const char *name;
    const char *engine;  // melonjs or excalibur
    const char *format;  // tmx or tmj
    bool collection;     // one image per tile instead of an atlas
    bool own_file;       // the tile set in a file of its own (.tsx or .tsj)
    // Where the engine parts from Tiled, as its source shows: melonJS draws
    // a collection's tile as its own image, never its animation's frame
    // (TMXTileset.drawTile); Excalibur's Tiled plugin makes an animated
    // cell's frames of the tiles unturned, dropping the cell's flips
    // (TileLayer.updateTile, Tileset.getAnimationForGid).
    bool plays;
    bool turns_animated_cells;
};

void PrintTo(const animation_case &c, std::ostream *out)
{
    *out << c.name;
}

std::string animation_xml(const tile_animation &animation)
{
    std::string frames;
    for (const auto &frame : animation.frames)
        frames += "<frame tileid=\"" + std::to_string(frame.first) + "\" duration=\"" +
                  std::to_string(frame.second) + "\"/>";
    return "<animation>" + frames + "</animation>";
}

std::string animation_json(const tile_animation &animation)
{
    std::string frames;
    for (const auto &frame : animation.frames)
        frames += std::string(frames.empty() ? "" : ", ") + "{\"tileid\": " +
                  std::to_string(frame.first) + ", \"duration\": " + std::to_string(frame.second) + "}";
    return "\"animation\": [" + frames + "]";
}

const tile_animation *animation_of(int tile)
{
    for (const tile_animation &animation : HAND_ANIMATIONS)
        if (animation.tile == tile)
            return &animation;
    return nullptr;
}

// The tile set's attributes and tiles, in TSX or in TSJ, for `count` tiles
// of `size` pixels in an atlas of 3 columns or in images tileK.png.
std::string animated_set_xml(bool collection, int count, int size, bool own_file)
{
    std::string text = std::string(own_file ? "<tileset version=\"1.10\" tiledversion=\"1.10.2\""
                                            : " <tileset firstgid=\"1\"") +
                       " name=\"hand\" tilewidth=\"" + std::to_string(size) + "\" tileheight=\"" +
                       std::to_string(size) + "\" tilecount=\"" + std::to_string(count) +
                       "\" columns=\"" + (collection ? "0" : "3") + "\">\n";
    if (collection)
        text += "  <grid orientation=\"orthogonal\" width=\"1\" height=\"1\"/>\n";
    else
        text += "  <image source=\"atlas.png\" width=\"" + std::to_string(3 * size) + "\" height=\"" +
                std::to_string((count + 2) / 3 * size) + "\"/>\n";
    for (int k = 0; k < count; k++) {
        const tile_animation *animation = animation_of(k);
        if (!collection && !animation)
            continue;
        text += "  <tile id=\"" + std::to_string(k) + "\">";
        if (collection)
            text += "<image source=\"tile" + std::to_string(k) + ".png\" width=\"" +
                    std::to_string(size) + "\" height=\"" + std::to_string(size) + "\"/>";
        if (animation)
            text += animation_xml(*animation);
        text += "</tile>\n";
    }
    return text + (own_file ? "</tileset>\n" : " </tileset>\n");
}

std::string animated_set_json(bool collection, int count, int size, bool own_file)
{
    std::string text = std::string(own_file ? "{\"type\": \"tileset\", \"version\": \"1.10\", "
                                              "\"tiledversion\": \"1.10.2\", "
                                            : "{\"firstgid\": 1, ") +
                       "\"name\": \"hand\", \"tilewidth\": " + std::to_string(size) +
                       ", \"tileheight\": " + std::to_string(size) + ", \"tilecount\": " +
                       std::to_string(count) + ", \"margin\": 0, \"spacing\": 0, \"columns\": " +
                       (collection ? "0" : "3");
    if (collection)
        text += ", \"grid\": {\"orientation\": \"orthogonal\", \"width\": 1, \"height\": 1}";
    else
        text += ", \"image\": \"atlas.png\", \"imagewidth\": " + std::to_string(3 * size) +
                ", \"imageheight\": " + std::to_string((count + 2) / 3 * size);
    std::string tiles;
    for (int k = 0; k < count; k++) {
        const tile_animation *animation = animation_of(k);
        if (!collection && !animation)
            continue;
        std::string fields = "\"id\": " + std::to_string(k);
        if (collection)
            fields += ", \"image\": \"tile" + std::to_string(k) + ".png\", \"imagewidth\": " +
                      std::to_string(size) + ", \"imageheight\": " + std::to_string(size);
        if (animation)
            fields += ", " + animation_json(*animation);
        tiles += std::string(tiles.empty() ? "" : ", ") + "{" + fields + "}";
    }
    return text + ", \"tiles\": [" + tiles + "]}";
}

class EngineAnimations : public ::testing::TestWithParam<animation_case> {};

// A map of 4 x 3 cells over 6 tiles, two of them animated, some cells
// empty, some turned; at every 50 ms for a second (each frame's start, its
// middle, and the loops) the engine must draw each cell's frame of the time.
TEST_P(EngineAnimations, EngineDrawsEachFrameAtItsTime)
{
    const animation_case &c = GetParam();
    std::string why = why_no_engine(c.engine);
    if (!why.empty())
        GTEST_SKIP() << why;
    const int count = 6, size = 4, map_width = 4, map_height = 3;
    std::vector<rgba_image> tiles = noise_tiles(count, size, size);
    temp_dir dir;
    if (c.collection) {
        for (int k = 0; k < count; k++)
            write_rgba_png_file(dir / ("tile" + std::to_string(k) + ".png"), tiles[k], png_kind::rgba);
    } else {
        rgba_image atlas(3 * size, (count + 2) / 3 * size, CLEAR);
        for (int k = 0; k < count; k++)
            for (int y = 0; y < size; y++)
                for (int x = 0; x < size; x++)
                    atlas.at(k % 3 * size + x, k / 3 * size + y) = tiles[k].at(x, y);
        write_rgba_png_file(dir / "atlas.png", atlas, png_kind::rgba);
    }
    const std::vector<uint32_t> cells = {1,     4, 6 | H, 1 | H,     0, 4 | V,
                                         1 | D, 6, 4 | H | V, 1 | V, 4 | D | H, 0};
    std::string data;
    for (uint32_t gid : cells)
        data += (data.empty() ? "" : ",") + std::to_string(gid);

    bool tmx = std::string(c.format) == "tmx";
    std::string set_file = tmx ? "hand.tsx" : "hand.tsj";
    if (c.own_file)
        write_file(dir / set_file, tmx ? "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" +
                                             animated_set_xml(c.collection, count, size, true)
                                       : animated_set_json(c.collection, count, size, true) + "\n");
    std::string map = dir / ("hand." + std::string(c.format));
    if (tmx) {
        write_file(map, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                        "<map version=\"1.10\" tiledversion=\"1.10.2\" orientation=\"orthogonal\" "
                        "renderorder=\"right-down\" width=\"" + std::to_string(map_width) +
                            "\" height=\"" + std::to_string(map_height) + "\" tilewidth=\"" +
                            std::to_string(size) + "\" tileheight=\"" + std::to_string(size) +
                            "\" infinite=\"0\" nextlayerid=\"2\" nextobjectid=\"1\">\n" +
                            (c.own_file ? " <tileset firstgid=\"1\" source=\"" + set_file + "\"/>\n"
                                        : animated_set_xml(c.collection, count, size, false)) +
                            " <layer id=\"1\" name=\"hand\" width=\"" + std::to_string(map_width) +
                            "\" height=\"" + std::to_string(map_height) +
                            "\">\n  <data encoding=\"csv\">" + data + "</data>\n </layer>\n</map>\n");
        ASSERT_TRUE(xml_parses(map, &why)) << why;
    } else {
        write_file(map, "{\"type\": \"map\", \"version\": \"1.10\", \"tiledversion\": \"1.10.2\", "
                        "\"orientation\": \"orthogonal\", \"renderorder\": \"right-down\", \"width\": " +
                            std::to_string(map_width) + ", \"height\": " + std::to_string(map_height) +
                            ", \"tilewidth\": " + std::to_string(size) + ", \"tileheight\": " +
                            std::to_string(size) +
                            ", \"infinite\": false, \"nextlayerid\": 2, \"nextobjectid\": 1, "
                            "\"tilesets\": [" +
                            (c.own_file ? "{\"firstgid\": 1, \"source\": \"" + set_file + "\"}"
                                        : animated_set_json(c.collection, count, size, false)) +
                            "], \"layers\": [{\"type\": \"tilelayer\", \"id\": 1, \"name\": \"hand\", "
                            "\"x\": 0, \"y\": 0, \"width\": " + std::to_string(map_width) +
                            ", \"height\": " + std::to_string(map_height) +
                            ", \"opacity\": 1, \"visible\": true, \"data\": [" + data + "]}]}\n");
        ASSERT_TRUE(json_parses(map, &why)) << why;
    }

    // Every frame starts on a multiple of 50 ms, so each step lands on a
    // frame's start or between two, and never passes one: Excalibur moves an
    // animation on by one frame a step at most, and drops what the step
    // had past the frame's end (Animation.tick).
    std::vector<int> times;
    for (int time = 50; time <= 1000; time += 50)
        times.push_back(time);
    std::string error;
    std::vector<rgba_image> drawn = render_map_in_engine_at(c.engine, map, times, &error);
    ASSERT_EQ(error, "");
    ASSERT_EQ(drawn.size(), times.size());
    for (size_t k = 0; k < times.size(); k++) {
        rgba_image expected(map_width * size, map_height * size, CLEAR);
        for (size_t cell = 0; cell < cells.size(); cell++) {
            if (cells[cell] == 0)
                continue;
            int tile = (int)(cells[cell] & 0x0fffffffu) - 1;
            bool animated = animation_of(tile) != nullptr;
            int shows = c.plays ? tile_at(tile, times[k]) : tile;
            uint32_t bits = animated && !c.turns_animated_cells ? 0 : cells[cell] & (H | V | D);
            for (int y = 0; y < size; y++)
                for (int x = 0; x < size; x++)
                    expected.at((int)cell % map_width * size + x, (int)cell / map_width * size + y) =
                        shown(tiles[shows], bits, x, y);
        }
        EXPECT_EQ(render_difference(expected, drawn[k]), "") << "at " << times[k] << " ms";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EngineAnimations,
    ::testing::Values(
        animation_case{"MelonJsTmxAtlasInItsOwnFile", "melonjs", "tmx", false, true, true, true},
        animation_case{"MelonJsTmjEmbeddedAtlas", "melonjs", "tmj", false, false, true, true},
        animation_case{"MelonJsTmxCollectionDrawsNoAnimation", "melonjs", "tmx", true, true, false,
                       true},
        animation_case{"ExcaliburTmxEmbeddedAtlas", "excalibur", "tmx", false, false, true, false},
        animation_case{"ExcaliburTmjAtlasInItsOwnFile", "excalibur", "tmj", false, true, true, false},
        animation_case{"ExcaliburTmjCollection", "excalibur", "tmj", true, true, true, false}),
    [](const ::testing::TestParamInfo<animation_case> &info) { return std::string(info.param.name); });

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
