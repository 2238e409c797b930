// --frames's animations as game engines play them: a level's frames drawn
// here, cut by the built binary into one map and one tile set, loaded in
// melonJS and Excalibur in headless Chromium with each engine's clock stepped
// by the page; at every moment in a frame's time the engine draws that frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support.h"

namespace {

const int SIDE = 16, MS = 100;
const rgba KEY_COLOUR = {127, 255, 127, 255};
const uint32_t LEFT_RIGHT = 0x80000000u;

// Motif `letter`: opaque noise of its own, never the key colour (no channel
// is 127) and never its own mirror image.
rgba_image motif(char letter)
{
    std::mt19937 random((unsigned)letter * 104729u);
    rgba_image tile(SIDE, SIDE, KEY_COLOUR);
    for (rgba &pixel : tile.pixels)
        pixel = {(uint8_t)(random() % 8 * 36), (uint8_t)(random() % 8 * 36),
                 (uint8_t)(random() % 8 * 36), 255};
    return tile;
}

// A frame drawn from its rows, '/' between them: a lower-case letter is its
// motif, an upper-case one the motif mirrored left-right, '.' the key colour.
rgba_image draw_frame(const std::string &rows)
{
    return draw_blocks(rows, SIDE, motif);
}

// Four frames of a level: water 'a' and 'b' out of step across the top row,
// a lamp 'l' and 'm' blinking (two frames, twice), a block shown twice as
// long as the rest ('c' 'c' 'd' 'e'), a lamp going out, and a torch 't' and
// 'u' beside its mirror image, which -f makes one animated tile.
const std::vector<std::string> LEVEL = {
    "abab/lc.l/tTd.",
    "baba/mc.m/uUd.",
    "abab/ldl./tTd.",
    "baba/me../uUd.",
};

struct played_case {
    const char *name;
    const char *engine;  // melonjs or excalibur
    std::vector<std::string> options;
    // melonJS draws an image collection's tile as its own image, never its
    // animation's frame (TMXTileset.drawTile): there, it shows the first
    // frame throughout.
    bool plays;
};

void PrintTo(const played_case &c, std::ostream *out)
{
    *out << c.name;
}

class PlayedAnimations : public ::testing::TestWithParam<played_case> {};

TEST_P(PlayedAnimations, EngineDrawsEachFrameInItsTime)
{
    const played_case &c = GetParam();
    std::string why = why_no_engine(c.engine);
    if (!why.empty())
        GTEST_SKIP() << why;
    temp_dir dir;
    std::vector<std::string> args = {"-q", "-t", std::to_string(SIDE), "-o", "out",
                                     "--frames=" + std::to_string(MS)};
    args.insert(args.end(), c.options.begin(), c.options.end());
    std::vector<rgba_image> sheets;
    for (size_t k = 0; k < LEVEL.size(); k++) {
        sheets.push_back(draw_frame(LEVEL[k]));
        std::string name = "level" + std::to_string(k) + ".png";
        write_rgba_png_file(dir / name, sheets.back(), png_kind::rgb);
        args.push_back(name);
        // What the engine must draw: the key colour is clear.
        for (rgba &pixel : sheets.back().pixels)
            if (pixel == KEY_COLOUR)
                pixel = rgba{0, 0, 0, 0};
    }
    run_result run = run_tilecut(dir.path, args);
    ASSERT_EQ(run.status, 0) << run.err;
    bool json = std::find(args.begin(), args.end(), "tmj") != args.end();
    std::string map = dir / (json ? "out/level0.tmj" : "out/level0.tmx");

    // Just after each frame starts and in its middle, for two frames past
    // the last (the loop). Each step passes one frame's start at most:
    // Excalibur moves an animation on by one frame a step, and drops what a
    // step had past the frame's end (Animation.tick), so a step of a frame
    // or more would fall behind where a game's frames never do.
    const int frames = (int)LEVEL.size();
    std::vector<int> times;
    for (int k = 0; k < frames + 2; k++)
        times.insert(times.end(), {k * MS + 1, k * MS + MS / 2});
    std::string error;
    std::vector<rgba_image> drawn = render_map_in_engine_at(c.engine, map, times, &error);
    ASSERT_EQ(error, "");
    ASSERT_EQ(drawn.size(), times.size());
    for (size_t i = 0; i < times.size(); i++) {
        int frame = c.plays ? times[i] / MS % frames : 0;
        EXPECT_EQ(render_difference(sheets[frame], drawn[i]), "")
            << "at " << times[i] << " ms, frame " << frame;
    }
}

// Excalibur's Tiled plugin makes an animated cell's frames of the tiles
// unturned, dropping the cell's flip bits (TileLayer.updateTile), so its
// levels here have no -f: the torch's mirror image is then a tile of its own.
INSTANTIATE_TEST_SUITE_P(
    Levels, PlayedAnimations,
    ::testing::Values(
        played_case{"MelonJsTmxAtlasFlips", "melonjs", {"-m", "tmx", "--atlas", "-f"}, true},
        played_case{"MelonJsTmjEmbeddedAtlas", "melonjs", {"-m", "tmj", "--atlas", "--embed"}, true},
        played_case{"MelonJsTmxImagesShowTheFirstFrame", "melonjs", {"-m", "tmx", "-f"}, false},
        played_case{"ExcaliburTmxImages", "excalibur", {"-m", "tmx"}, true},
        played_case{"ExcaliburTmxEmbeddedAtlas", "excalibur", {"-m", "tmx", "--embed", "--atlas"},
                    true},
        played_case{"ExcaliburTmjAtlas", "excalibur", {"-m", "tmj", "--atlas"}, true},
        played_case{"ExcaliburTmjEmbeddedImages", "excalibur", {"-m", "tmj", "--embed"}, true}),
    [](const ::testing::TestParamInfo<played_case> &info) { return std::string(info.param.name); });

}  // namespace
