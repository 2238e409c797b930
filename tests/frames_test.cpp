// --frames through the built binary: frame sets drawn here, cut into one map and one tile set
// whose changing blocks are animated tiles; the animations read from the tile set, Tiled's own
// export of the map, and Tiled's renderer drawing the map as the first frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <regex>
#include <sstream>

#include "support.h"

namespace {

const int SIDE = 16;
const rgba KEY_COLOUR = {127, 255, 127, 255};
const uint32_t LEFT_RIGHT = 0x80000000u;

// Motif `letter` ('a' to 'z'): shapes of a few colours, and a mark in its
// top left corner, so that no motif is its own mirror image or another's.
rgba_image motif(char letter)
{
    std::mt19937 random((unsigned)letter * 7919u);
    rgba_image tile(SIDE, SIDE, KEY_COLOUR);
    for (int shape = 0; shape < 4; shape++) {
        int x0 = (int)(random() % SIDE), y0 = (int)(random() % SIDE);
        int w = 3 + (int)(random() % 8), h = 3 + (int)(random() % 8);
        rgba colour = {(uint8_t)(random() % 8 * 36), (uint8_t)(random() % 8 * 36),
                       (uint8_t)(random() % 8 * 36), 255};
        for (int y = y0; y < std::min(SIDE, y0 + h); y++)
            for (int x = x0; x < std::min(SIDE, x0 + w); x++)
                tile.at(x, y) = colour;
    }
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++)
            tile.at(x, y) = rgba{(uint8_t)((letter - 'a') * 9), 0, 200, 255};
    return tile;
}

// A frame drawn from its rows, '/' between them: a lower-case letter is its
// motif, an upper-case one the motif mirrored left-right, '.' the key colour.
rgba_image draw_frame(const std::string &rows)
{
    std::vector<std::string> lines;
    std::stringstream text(rows);
    for (std::string line; std::getline(text, line, '/');)
        lines.push_back(line);
    rgba_image frame((int)lines[0].size() * SIDE, (int)lines.size() * SIDE, KEY_COLOUR);
    for (size_t row = 0; row < lines.size(); row++)
        for (size_t column = 0; column < lines[row].size(); column++) {
            char c = lines[row][column];
            if (c == '.')
                continue;
            rgba_image tile = motif((char)tolower(c));
            if (isupper(c))
                tile = drawn_with(tile, LEFT_RIGHT);
            for (int y = 0; y < SIDE; y++)
                for (int x = 0; x < SIDE; x++)
                    frame.at((int)column * SIDE + x, (int)row * SIDE + y) = tile.at(x, y);
        }
    return frame;
}

// Which motif `tile` is as written (the key colour clear), within `tolerance`
// on every channel: its letter, upper-case when mirrored; '.' for a clear
// tile, '?' for none.
char motif_of(const rgba_image &tile, int tolerance)
{
    if (std::all_of(tile.pixels.begin(), tile.pixels.end(),
                    [](const rgba &pixel) { return pixel.a == 0; }))
        return '.';
    for (char letter = 'a'; letter <= 'z'; letter++)
        for (bool mirrored : {false, true}) {
            rgba_image m = motif(letter);
            if (mirrored)
                m = drawn_with(m, LEFT_RIGHT);
            bool near = tile.width == SIDE && tile.height == SIDE;
            for (size_t i = 0; near && i < m.pixels.size(); i++) {
                const rgba &a = m.pixels[i], &b = tile.pixels[i];
                if (a == KEY_COLOUR) {
                    near = b.a == 0;
                    continue;
                }
                near = b.a == 255 && abs(a.r - b.r) <= tolerance &&
                       abs(a.g - b.g) <= tolerance && abs(a.b - b.b) <= tolerance;
            }
            if (near)
                return mirrored ? (char)toupper(letter) : letter;
        }
    return '?';
}

// A tile's animation as a tile set holds it: each frame's tile id and duration.
typedef std::vector<std::pair<long long, long long>> frames_of;

// The animations of a TSX (or a TMX holding its tile set), by tile id.
std::map<long long, frames_of> tsx_animations(const std::string &text)
{
    std::map<long long, frames_of> found;
    std::regex tile("<tile id=\"(\\d+)\">([\\s\\S]*?)</tile>");
    std::regex frame("<frame tileid=\"(\\d+)\" duration=\"(\\d+)\"/>");
    for (std::sregex_iterator t(text.begin(), text.end(), tile), end; t != end; ++t) {
        std::string body = (*t)[2];
        frames_of frames;
        for (std::sregex_iterator f(body.begin(), body.end(), frame); f != end; ++f)
            frames.push_back({std::stoll((*f)[1]), std::stoll((*f)[2])});
        if (!frames.empty())
            found[std::stoll((*t)[1])] = frames;
    }
    return found;
}

// The animations of a TSJ or a TMJ, as tilecut or Tiled writes them: each
// tile's "animation" array, then its "id".
std::map<long long, frames_of> json_animations(const std::string &text)
{
    std::map<long long, frames_of> found;
    std::regex tile("\"animation\"\\s*:\\s*\\[([^\\]]*)\\]\\s*,\\s*\"id\"\\s*:\\s*(\\d+)");
    std::regex frame("\"duration\"\\s*:\\s*(\\d+)\\s*,\\s*\"tileid\"\\s*:\\s*(\\d+)");
    for (std::sregex_iterator t(text.begin(), text.end(), tile), end; t != end; ++t) {
        std::string body = (*t)[1];
        frames_of frames;
        for (std::sregex_iterator f(body.begin(), body.end(), frame); f != end; ++f)
            frames.push_back({std::stoll((*f)[2]), std::stoll((*f)[1])});
        found[std::stoll((*t)[2])] = frames;
    }
    return found;
}

// The cells of a TMX's CSV or a TMJ's data.
std::vector<uint32_t> cells_of(const std::string &text)
{
    size_t start = text.find("<data encoding=\"csv\">"), end;
    if (start != std::string::npos) {
        start += 21;
        end = text.find("</data>", start);
    } else {
        start = text.find("\"data\": [") + 9;
        end = text.find(']', start);
    }
    std::string numbers = text.substr(start, end - start);
    for (char &c : numbers)
        if (c == ',')
            c = ' ';
    std::istringstream in(numbers);
    std::vector<uint32_t> cells;
    for (unsigned long cell; in >> cell;)
        cells.push_back((uint32_t)cell);
    return cells;
}

// Tiled, without a screen, exporting `map` as JSON with its tile set held
// in it; "" when it cannot.
std::string tiled_export(const std::string &dir, const std::string &map)
{
    temp_dir home;
    program_result result =
        run_program({"tiled", "--export-map", "json", "--embed-tilesets", map, dir + "/export.tmj"},
                    {"QT_QPA_PLATFORM=offscreen", "HOME=" + home.path,
                     "XDG_RUNTIME_DIR=" + home.path});
    EXPECT_EQ(result.status, 0) << result.err;
    return read_file(dir + "/export.tmj");
}

struct frames_case {
    const char *name;
    std::vector<std::string> frames;
    std::vector<std::string> options;  // beyond -t 16, -o out and --frames=100
    // Each animated cell, by its place row by row: its frames as the motifs
    // they show and their durations ("a100 b300"), and its flip bits.
    std::map<size_t, std::pair<std::string, uint32_t>> animated;
    size_t animated_tiles;
    bool jpeg = false;  // the frames as JPEG files, read within --tolerance
};

void PrintTo(const frames_case &c, std::ostream *out)
{
    *out << c.name;
}

class Frames : public testing::TestWithParam<frames_case> {};

// An animation in words, as the table gives it: each frame's motif as the
// tile file of its id shows it, and its duration.
std::string in_words(const std::string &out, const frames_of &frames, int tolerance)
{
    std::string words;
    for (const auto &frame : frames) {
        rgba_png_file tile = read_rgba_png_file(out + "/" + std::to_string(frame.first) + ".png");
        EXPECT_EQ(tile.error, "") << frame.first;
        words += (words.empty() ? "" : " ") + std::string(1, motif_of(tile.picture, tolerance)) +
                 std::to_string(frame.second);
    }
    return words;
}

TEST_P(Frames, ChangingBlocksAreAnimatedTilesOfTheirFrames)
{
    const frames_case &c = GetParam();
    temp_dir dir;
    std::vector<std::string> args = {"-t", "16", "-o", "out", "--frames=100"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const char *extension = c.jpeg ? ".jpg" : ".png";
    for (size_t k = 0; k < c.frames.size(); k++) {
        std::string name = "water" + std::to_string(k);
        write_rgba_png_file(dir / (name + ".png"), draw_frame(c.frames[k]), png_kind::rgb);
        if (c.jpeg) {
            ASSERT_EQ(run_command({"convert", dir / (name + ".png"), "-quality", "92",
                                   "-sampling-factor", "1x1", dir / (name + ".jpg")}),
                      0);
        }
        args.push_back(name + extension);
    }
    run_result run = run_tilecut(dir.path, args);
    ASSERT_EQ(run.status, 0) << run.err;
    bool json = std::find(args.begin(), args.end(), "tmj") != args.end();
    bool atlas = std::find(args.begin(), args.end(), "--atlas") != args.end();
    std::string map = dir / (json ? "out/water0.tmj" : "out/water0.tmx");
    bool embed = std::find(args.begin(), args.end(), "--embed") != args.end();
    std::string set = embed ? read_file(map)
                            : read_file(dir / (json ? "out/tiles.tsj" : "out/tiles.tsx"));
    std::vector<std::string> files = list_dir(dir / "out");
    for (size_t k = 1; k < c.frames.size(); k++)
        EXPECT_EQ(std::count(files.begin(), files.end(),
                             "water" + std::to_string(k) + (json ? ".tmj" : ".tmx")), 0);
    std::map<long long, frames_of> animations = json ? json_animations(set) : tsx_animations(set);
    EXPECT_EQ(animations.size(), c.animated_tiles);
    int tolerance = c.jpeg ? 48 : 0;

    // The map shows the first frame: a plain cell its tile, an animated one
    // its animated tile, whose image is its first frame.
    std::vector<uint32_t> cells = cells_of(read_file(map));
    std::stringstream rows(c.frames[0]);
    std::string all;
    for (std::string line; std::getline(rows, line, '/');)
        all += line;
    ASSERT_EQ(cells.size(), all.size());
    for (size_t i = 0; i < cells.size(); i++) {
        SCOPED_TRACE("cell " + std::to_string(i));
        if (all[i] == '.') {
            EXPECT_EQ(cells[i], 0u);
            continue;
        }
        long long id = (long long)(cells[i] & 0x1FFFFFFFu) - 1;
        uint32_t bits = cells[i] & ~0x1FFFFFFFu;
        auto wanted = c.animated.find(i);
        auto animation = animations.find(id);
        if (wanted == c.animated.end()) {
            EXPECT_EQ(animation, animations.end());
            continue;
        }
        ASSERT_NE(animation, animations.end());
        EXPECT_EQ(in_words(dir / "out", animation->second, tolerance), wanted->second.first);
        EXPECT_EQ(bits, wanted->second.second);
        if (atlas)
            continue;
        // Its own tile, its first frame's image.
        rgba_png_file own = read_rgba_png_file(dir / ("out/" + std::to_string(id) + ".png"));
        rgba_png_file first =
            read_rgba_png_file(dir / ("out/" + std::to_string(animation->second[0].first) + ".png"));
        EXPECT_NE(id, animation->second[0].first);
        EXPECT_TRUE(own.picture == first.picture);
    }

    // Tiled reads the animations back as written, and draws the first frame.
    if (!json) {
        EXPECT_EQ(json_animations(tiled_export(dir.path, map)), animations);
    }
    if (c.jpeg)
        return;
    rgba_image expected = draw_frame(c.frames[0]);
    for (rgba &pixel : expected.pixels)
        if (pixel == KEY_COLOUR)
            pixel = rgba{0, 0, 0, 0};
    std::string error;
    rgba_image render = render_map(map, &error);
    ASSERT_EQ(error, "");
    EXPECT_EQ(render_difference(expected, render), "");
}

// Water 'a' and 'b', a torch 't' and 'u', a lamp 'l' and 'm'.
INSTANTIATE_TEST_SUITE_P(
    Sets, Frames,
    testing::Values(
        frames_case{"steady_water", {"abab/c..c/....", "abab/c..c/....", "abab/c..c/...."},
                    {"-m", "tmx"}, {}, 0},
        frames_case{"water_out_of_step",
                    {"abab/c..c/....", "baba/c..c/....", "abab/c..c/....", "baba/c..c/...."},
                    {"-m", "tmx"},
                    {{0, {"a100 b100", 0}}, {1, {"b100 a100", 0}}, {2, {"a100 b100", 0}},
                     {3, {"b100 a100", 0}}},
                    2},
        frames_case{"water_out_of_step_tmj_atlas",
                    {"abab/c..c/....", "baba/c..c/....", "abab/c..c/....", "baba/c..c/...."},
                    {"-m", "tmj", "--atlas"},
                    {{0, {"a100 b100", 0}}, {1, {"b100 a100", 0}}, {2, {"a100 b100", 0}},
                     {3, {"b100 a100", 0}}},
                    2},
        frames_case{"blink_of_two_over_four",
                    {"l.../..../....", "m.../..../....", "l.../..../....", "m.../..../...."},
                    {"-m", "tmx", "--embed"}, {{0, {"l100 m100", 0}}}, 1},
        frames_case{"a_frame_that_repeats",
                    {"a.../...c/....", "a.../...c/....", "b.../...c/....", "c.../...c/...."},
                    {"-m", "tmj"}, {{0, {"a200 b100 c100", 0}}}, 1},
        frames_case{"lamp_going_out",
                    {"..../.l../....", "..../.m../....", "..../..../...."},
                    {"-m", "tmx", "--atlas"}, {{5, {"l100 m100 .100", 0}}}, 1},
        // The torch's second frame was met mirrored (the third block) before
        // the cut met it in either cell: each cell's frames are the blocks as
        // its first frame lies, its mirror image the same animation flipped.
        frames_case{"torch_under_flips",
                    {"TtU./..../....", "uUU./..../...."},
                    {"-m", "tmx", "-f"}, {{0, {"T100 u100", 0}}, {1, {"T100 u100", LEFT_RIGHT}}},
                    1},
        frames_case{"jpeg_water_within_tolerance",
                    {"abab/c..c/....", "baba/c..c/...."},
                    {"-m", "tmx", "--tolerance=48", "--key-tolerance=40"},
                    {{0, {"a100 b100", 0}}, {1, {"b100 a100", 0}}, {2, {"a100 b100", 0}},
                     {3, {"b100 a100", 0}}},
                    2, true}),
    [](const testing::TestParamInfo<frames_case> &info) { return std::string(info.param.name); });

}  // namespace
