// --frames through the built binary: frame sets drawn here, cut into one map and one tile set
// whose changing blocks are animated tiles; the animations read from the tile set, Tiled's own
// export of the map, and Tiled's renderer drawing the map as the first frame.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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
    return draw_blocks(rows, SIDE, motif);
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
    EXPECT_EQ(json_animations(tiled_export(dir.path, map)), animations);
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
        // Both start with the same water, and go on out of step.
        frames_case{"out_of_step_from_the_same_first_frame",
                    {"aa../..../....", "ab../..../....", "bb../..../....", "ba../..../...."},
                    {"-m", "tmx", "--atlas"},
                    {{0, {"a200 b200", 0}}, {1, {"a100 b200 a100", 0}}}, 2},
        frames_case{"blink_of_two_over_four",
                    {"l.../..../....", "m.../..../....", "l.../..../....", "m.../..../...."},
                    {"-m", "tmx", "--embed"}, {{0, {"l100 m100", 0}}}, 1},
        // A loop of 2 would not come back to the first frame after 3.
        frames_case{"a_period_that_does_not_divide_the_frames",
                    {"l.../..../....", "m.../..../....", "l.../..../...."},
                    {"-m", "tmx"}, {{0, {"l100 m100 l100", 0}}}, 1},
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

// The frames of `rows`, written as water0.png, water1.png, ... in `dir`;
// their names, for the command line.
std::vector<std::string> write_frames(const temp_dir &dir, const std::vector<std::string> &rows)
{
    std::vector<std::string> names;
    for (size_t k = 0; k < rows.size(); k++) {
        names.push_back("water" + std::to_string(k) + ".png");
        write_rgba_png_file(dir / names.back(), draw_frame(rows[k]), png_kind::rgb);
    }
    return names;
}

run_result run_frames(const temp_dir &dir, std::vector<std::string> args,
                      const std::vector<std::string> &frames)
{
    args.insert(args.end(), frames.begin(), frames.end());
    return run_tilecut(dir.path, args);
}

// The tile set's animation elements and the summary lines, exactly.
TEST(FrameFiles, TheAnimationsAndTheLinesAreTiledsAndSayWhatTheFramesGave)
{
    temp_dir dir;
    // a b a b: its period; b a a a: a longer frame.
    std::vector<std::string> frames =
        write_frames(dir, {"ab../..c.", "ba../..c.", "aa../..c.", "ba../..c."});
    run_result run = run_frames(dir, {"-t", "16", "-m", "tmx", "--frames=120", "-o", "out"}, frames);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, "water0.png: 8 blocks, 5 empty, 0 repeats, 3 tiles written (0.png to 2.png)\n"
                       "water1.png: 8 blocks, 5 empty, 3 repeats, 0 tiles written\n"
                       "water2.png: 8 blocks, 5 empty, 3 repeats, 0 tiles written\n"
                       "water3.png: 8 blocks, 5 empty, 3 repeats, 0 tiles written\n"
                       "water0.png: 4 frames, 2 animated tiles of 4 frames in all in 2 blocks, "
                       "2 tiles written (3.png to 4.png)\n");
    std::string set = read_file(dir / "out/tiles.tsx");
    EXPECT_NE(set.find(" <tile id=\"3\">\n"
                       "  <image source=\"3.png\" width=\"16\" height=\"16\"/>\n"
                       "  <animation>\n"
                       "   <frame tileid=\"0\" duration=\"120\"/>\n"
                       "   <frame tileid=\"1\" duration=\"120\"/>\n"
                       "  </animation>\n"
                       " </tile>\n"
                       " <tile id=\"4\">\n"
                       "  <image source=\"4.png\" width=\"16\" height=\"16\"/>\n"
                       "  <animation>\n"
                       "   <frame tileid=\"1\" duration=\"120\"/>\n"
                       "   <frame tileid=\"0\" duration=\"360\"/>\n"
                       "  </animation>\n"
                       " </tile>\n"
                       "</tileset>\n"),
              std::string::npos)
        << set;
    EXPECT_EQ(cells_of(read_file(dir / "out/water0.tmx")),
              (std::vector<uint32_t>{4, 5, 0, 0, 0, 0, 3, 0}));
    EXPECT_EQ(list_dir(dir / "out"), (std::vector<std::string>{"0.png", "1.png", "2.png", "3.png",
                                                               "4.png", "tiles.tsx",
                                                               "water0.tmx"}));
    // With --verbose, each tile the frames add has its line, naming the
    // first block that needed it, with a budget as without.
    for (const char *budget : {"--max-tiles=5", "--jobs=1"}) {
        run_result verbose = run_frames(
            dir, {"-v", budget, "-t", "16", "-m", "tmx", "--frames=120", "-o", "verbose"}, frames);
        ASSERT_EQ(verbose.status, 0) << verbose.err;
        EXPECT_NE(verbose.out.find("water3.png: 8 blocks, 5 empty, 3 repeats, 0 tiles written\n"
                                   "water0.png: block at 0,0 written as 3.png\n"
                                   "water0.png: block at 16,0 written as 4.png\n"
                                   "water0.png: 4 frames,"),
                  std::string::npos)
            << budget << "\n" << verbose.out;
        EXPECT_EQ(files_in(dir / "verbose"), files_in(dir / "out")) << budget;
        run_command({"rm", "-r", dir / "verbose"});
    }
    // The same in JSON, in the order Tiled writes a tile's members.
    run = run_frames(dir, {"-t", "16", "-m", "tmj", "--atlas", "--frames=120", "-o", "json"},
                     frames);
    ASSERT_EQ(run.status, 0) << run.err;
    set = read_file(dir / "json/tiles.tsj");
    EXPECT_NE(set.find("  \"tiles\": [\n"
                       "    {\n"
                       "      \"animation\": [\n"
                       "        {\n"
                       "          \"duration\": 120,\n"
                       "          \"tileid\": 0\n"
                       "        },\n"),
              std::string::npos)
        << set;
    EXPECT_EQ(json_animations(set),
              (std::map<long long, frames_of>{{3, {{0, 120}, {1, 120}}},
                                              {4, {{1, 120}, {0, 360}}}}));
}

// With --offset=auto the grid is found on the first frame and every frame is
// cut on it: here the second, all empty, would be cut at 0,0 on its own.
TEST(FrameFiles, OffsetAutoCutsEveryFrameOnTheFirstFramesGrid)
{
    temp_dir dir;
    for (int k = 0; k < 2; k++) {
        rgba_image drawn = draw_frame(k == 0 ? "abca/cabc/bcab" : "..../..../....");
        rgba_image frame(drawn.width + 5, drawn.height + 3, rgba{200, 30, 60, 255});
        for (int y = 0; y < drawn.height; y++)
            for (int x = 0; x < drawn.width; x++)
                frame.at(x + 5, y + 3) = drawn.at(x, y);
        write_rgba_png_file(dir / ("crop" + std::to_string(k) + ".png"), frame, png_kind::rgb);
    }
    run_result run = run_tilecut(dir.path, {"-t", "16", "-m", "tmx", "--frames=100",
                                            "--offset=auto", "-o", "out", "crop0.png",
                                            "crop1.png"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.rfind("crop0.png: grid offset 5,3: 3 tiles in 12 blocks", 0), 0u) << run.out;
    EXPECT_EQ(run.out.find("crop1.png: grid offset"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("crop0.png: 2 frames, 3 animated tiles of 6 frames in all in 12 blocks"),
              std::string::npos)
        << run.out;
    // Each block's motif, then nothing.
    std::vector<uint32_t> cells = cells_of(read_file(dir / "out/crop0.tmx"));
    ASSERT_EQ(cells.size(), 12u);
    std::map<long long, frames_of> animations = tsx_animations(read_file(dir / "out/tiles.tsx"));
    std::string shown;
    for (uint32_t cell : cells) {
        if (cell == 0)
            continue;
        auto animation = animations.find((long long)cell - 1);
        ASSERT_NE(animation, animations.end());
        shown += (shown.empty() ? "" : ", ") + in_words(dir / "out", animation->second, 0);
    }
    EXPECT_EQ(shown, "a100 .100, b100 .100, c100 .100, a100 .100, c100 .100, a100 .100, "
                     "b100 .100, c100 .100, b100 .100, c100 .100, a100 .100, b100 .100");
}

// Tiled plays only frames of the animated tile's own tile set: an animation
// that --atlas-max would split across two atlases fails the run before a
// tile is written, where one atlas holds it all the maps are written; the
// run the message asks for leaves no tile of the one that failed.
TEST(FrameFiles, AnAnimationAcrossTwoAtlasesIsRefused)
{
    temp_dir dir;
    std::vector<std::string> frames = write_frames(dir, {"abc./....", "bac./...."});
    // 2 x 2 slots an atlas: tiles 0 to 3 in the first, the second animated
    // tile (4) in the next.
    run_result split = run_frames(
        dir, {"-t", "16", "-m", "tmx", "--atlas", "--atlas-max=32", "--frames=100", "-o", "split"},
        frames);
    EXPECT_EQ(split.status, 1);
    EXPECT_EQ(split.err, "tilecut: split/4.png: an animated tile and its frame split/1.png are in "
                         "different atlases: give a larger --atlas-max\n");
    EXPECT_EQ(list_dir(dir / "split"), std::vector<std::string>{});
    std::vector<std::string> retry = {"-q", "-t", "16", "-m", "tmx", "--atlas", "--frames=100",
                                      "--append", "-o", "split"};
    ASSERT_EQ(run_frames(dir, retry, frames).status, 0);
    run_result whole = run_frames(
        dir, {"-t", "16", "-m", "tmx", "--atlas", "--atlas-max=48", "--frames=100", "-o", "whole"},
        frames);
    ASSERT_EQ(whole.status, 0) << whole.err;
    EXPECT_EQ(tsx_animations(read_file(dir / "whole/tiles.tsx")).size(), 2u);
    // 0 to 4: a, b, c and the two animated tiles.
    EXPECT_EQ(list_dir(dir / "split"), list_dir(dir / "whole"));
}

// A run that lays the tiles out in one atlas where there were two leaves
// the second's tile set there: a later run reads only the atlases its tile
// set counts, and gives no tile the animations of that one.
TEST(FrameFiles, AppendReadsOnlyTheAtlasesTheTileSetCounts)
{
    temp_dir dir;
    write_rgba_png_file(dir / "level.png", draw_frame("cdef"), png_kind::rgb);
    write_rgba_png_file(dir / "other.png", draw_frame("ghij"), png_kind::rgb);
    std::vector<std::string> frames = write_frames(dir, {"ab", "ba"});
    std::vector<std::string> atlas = {"-q", "-t", "16", "-m", "tmx", "--atlas", "-o", "out"};
    std::vector<std::string> split = atlas;
    split.push_back("--atlas-max=32");  // 2 x 2 slots an atlas
    ASSERT_EQ(run_frames(dir, split, {"level.png"}).status, 0);
    split.insert(split.end(), {"--append", "--frames=100"});
    ASSERT_EQ(run_frames(dir, split, frames).status, 0);  // 4 to 7, animated 6 and 7
    atlas.push_back("--append");
    ASSERT_EQ(run_frames(dir, atlas, {"level.png"}).status, 0);  // one atlas
    std::map<long long, frames_of> there = tsx_animations(read_file(dir / "out/tiles.tsx"));
    ASSERT_EQ(there, (std::map<long long, frames_of>{{6, {{4, 100}, {5, 100}}},
                                                    {7, {{5, 100}, {4, 100}}}}));
    ASSERT_EQ(access((dir / "out/tiles-1.tsx").c_str(), F_OK), 0);

    run_result again = run_frames(dir, atlas, {"level.png"});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(tsx_animations(read_file(dir / "out/tiles.tsx")), there);
    // 8 to 11, which the old second atlas's animations would name.
    ASSERT_EQ(run_tilecut(dir.path, {"-q", "-t", "16", "--append", "-o", "out", "other.png"})
                  .status,
              0);
    again = run_frames(dir, atlas, {"other.png"});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(tsx_animations(read_file(dir / "out/tiles.tsx")), there);
}

// A run in the other format writes its own tile set beside the one there:
// both are read, so that either format's next run has every animated tile,
// and two that animate a tile differently are refused.
TEST(FrameFiles, AppendReadsTheAnimationsOfBothFormats)
{
    temp_dir dir;
    std::vector<std::string> frames = write_frames(dir, {"ab", "ba"});
    std::vector<std::string> tmx = {"-q", "-t", "16", "-m", "tmx", "--append", "-o", "out"};
    std::vector<std::string> tmj = {"-q", "-t", "16", "-m", "tmj", "--append", "-o", "out"};
    ASSERT_EQ(run_frames(dir, tmx, {"--frames=100", frames[0], frames[1]}).status, 0);  // 0 to 3
    ASSERT_EQ(run_frames(dir, tmj, {frames[0]}).status, 0);
    ASSERT_EQ(run_frames(dir, tmx, {"--frames=200", frames[0], frames[1]}).status, 0);  // 4, 5
    std::map<long long, frames_of> there = tsx_animations(read_file(dir / "out/tiles.tsx"));
    ASSERT_EQ(there.size(), 4u);

    run_result run = run_frames(dir, tmj, {"--frames=200", frames[0], frames[1]});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(access((dir / "out/6.png").c_str(), F_OK), -1);
    EXPECT_EQ(json_animations(read_file(dir / "out/tiles.tsj")), there);
    run = run_frames(dir, tmx, {"--frames=100", frames[0], frames[1]});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(tsx_animations(read_file(dir / "out/tiles.tsx")), there);

    std::string tsj = read_file(dir / "out/tiles.tsj");
    const std::string duration = "\"duration\": 200";
    size_t at = tsj.find(duration);
    ASSERT_NE(at, std::string::npos);
    write_file(dir / "out/tiles.tsj", tsj.replace(at, duration.size(), "\"duration\": 300"));
    std::map<std::string, std::string> before = files_in(dir / "out");
    run = run_frames(dir, tmx, {frames[0]});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "tilecut: out/tiles.tsx and out/tiles.tsj animate out/4.png differently: "
                       "--append keeps the animated tiles there; put back the one that was "
                       "changed, or cut into another directory\n");
    EXPECT_EQ(files_in(dir / "out"), before);
}

// Frames of another size than the first are refused before anything is
// made, the output directory too.
TEST(FrameFiles, AFrameOfAnotherSizeIsRefusedAndNothingIsWritten)
{
    temp_dir dir;
    std::vector<std::string> frames = write_frames(dir, {"ab../....", "ba../....", "ba./..."});
    run_result run = run_frames(dir, {"-t", "16", "-m", "tmx", "--frames=100", "-o", "out"}, frames);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "tilecut: water2.png is 48x32, not 64x32 as water0.png is: --frames needs "
                       "every frame of one size\n");
    EXPECT_EQ(list_dir(dir.path),
              (std::vector<std::string>{"water0.png", "water1.png", "water2.png"}));
}

// With --append, a sequence met before takes the animated tile there, which
// stays as it was; a run without --frames keeps the animations too.
TEST(FrameFiles, AppendReusesTheAnimatedTilesThereAndKeepsThemAsTheyWere)
{
    temp_dir dir;
    std::vector<std::string> first = write_frames(dir, {"ab../....", "ba../...."});
    ASSERT_EQ(run_frames(dir, {"-q", "-t", "16", "-m", "tmx", "--frames=100", "-o", "out"}, first)
                  .status,
              0);
    std::string before = read_file(dir / "out/tiles.tsx");
    std::map<long long, frames_of> there = tsx_animations(before);
    ASSERT_EQ(there.size(), 2u);
    std::map<std::string, std::string> files = files_in(dir / "out");

    // A second level: the same water, out of step the other way, and a lamp
    // (its two tiles cut, its animated tile added).
    mkdir((dir / "next").c_str(), 0755);
    for (int k = 0; k < 2; k++)
        write_rgba_png_file(dir / ("next/level" + std::to_string(k) + ".png"),
                            draw_frame(k == 0 ? "ba.l/...." : "ab.m/...."), png_kind::rgb);
    run_result run = run_tilecut(dir.path, {"-t", "16", "-m", "tmx", "--frames=100", "--append",
                                            "-o", "out", "next/level0.png", "next/level1.png"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("next/level0.png: 2 frames, 3 animated tiles of 6 frames in all in 3 "
                           "blocks, 1 tile written (6.png)\n"),
              std::string::npos)
        << run.out;
    std::vector<uint32_t> cells = cells_of(read_file(dir / "out/level0.tmx"));
    std::vector<uint32_t> earlier = cells_of(read_file(dir / "out/water0.tmx"));
    ASSERT_EQ(cells.size(), 8u);
    EXPECT_EQ(cells[0], earlier[1]);  // b then a: the animated tile there
    EXPECT_EQ(cells[1], earlier[0]);
    std::map<long long, frames_of> after = tsx_animations(read_file(dir / "out/tiles.tsx"));
    EXPECT_EQ(after.size(), 3u);
    for (const auto &animation : there)
        EXPECT_EQ(after[animation.first], animation.second);
    for (const auto &file : files) {
        if (file.first != "tiles.tsx") {
            EXPECT_EQ(read_file(dir / ("out/" + file.first)), file.second) << file.first;
        }
    }

    // A run without --frames rewrites the tile set with the animations in it.
    run = run_tilecut(dir.path, {"-q", "-t", "16", "-m", "tmx", "--append", "-o", "out",
                                 "next/level1.png"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(tsx_animations(read_file(dir / "out/tiles.tsx")), after);
    // And in the other format, from the TSX there.
    run = run_tilecut(dir.path, {"-q", "-t", "16", "-m", "tmj", "--append", "-o", "out",
                                 "next/level1.png"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(json_animations(read_file(dir / "out/tiles.tsj")), after);
}

// With --embed the animations there are in the earlier maps' own tile sets
// (each atlas's, with --atlas-max): a later level of the same water takes
// the animated tiles there, as it does from a tile set file.
TEST(FrameFiles, EmbedAppendReusesTheAnimatedTilesOfTheMapsThere)
{
    for (std::vector<std::string> format :
         {std::vector<std::string>{"-m", "tmx"}, {"-m", "tmj", "--atlas"},
          {"-m", "tmx", "--atlas", "--atlas-max=32"}}) {
        SCOPED_TRACE(format[1] + (format.size() > 2 ? " " + format.back() : ""));
        temp_dir dir;
        write_rgba_png_file(dir / "plain.png", draw_frame("cdef"), png_kind::rgb);
        std::vector<std::string> frames = write_frames(dir, {"ab", "ba"});
        mkdir((dir / "next").c_str(), 0755);
        for (int k = 0; k < 2; k++)
            write_rgba_png_file(dir / ("next/level" + std::to_string(k) + ".png"),
                                draw_frame(k == 0 ? "ba" : "ab"), png_kind::rgb);
        std::vector<std::string> args = {"-q", "-t", "16", "--embed", "--append", "-o", "out"};
        args.insert(args.end(), format.begin(), format.end());
        ASSERT_EQ(run_frames(dir, args, {"plain.png"}).status, 0);  // 0 to 3
        args.push_back("--frames=100");
        ASSERT_EQ(run_frames(dir, args, frames).status, 0);  // 4, 5, animated 6 and 7
        std::vector<std::string> there = list_dir(dir / "out");
        ASSERT_EQ(std::count(there.begin(), there.end(), "7.png"), 1);

        args[0] = "-v";
        run_result run = run_frames(dir, args, {"next/level0.png", "next/level1.png"});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.out.find("next/level0.png: 2 frames, 2 animated tiles of 4 frames in all in 2 "
                               "blocks, 0 tiles written\n"),
                  std::string::npos)
            << run.out;
        std::string extension = format[1] == "tmj" ? ".tmj" : ".tmx";
        std::vector<uint32_t> cells = cells_of(read_file(dir / ("out/level0" + extension)));
        std::vector<uint32_t> earlier = cells_of(read_file(dir / ("out/water0" + extension)));
        ASSERT_EQ(cells.size(), 2u);
        ASSERT_EQ(earlier.size(), 2u);
        EXPECT_EQ(cells[0], earlier[1]);
        EXPECT_EQ(cells[1], earlier[0]);
        there.push_back("level0" + extension);
        std::sort(there.begin(), there.end());
        EXPECT_EQ(list_dir(dir / "out"), there);
    }
}

// After runs with --embed, a run without it writes the first tile set file:
// the animated tiles held in the maps there go into it, and a later run of
// the same frames takes them.
TEST(FrameFiles, ARunWithoutEmbedKeepsTheAnimationsOfTheMapsThere)
{
    temp_dir dir;
    write_rgba_png_file(dir / "plain.png", draw_frame("cdef"), png_kind::rgb);
    std::vector<std::string> frames = write_frames(dir, {"ab", "ba"});
    ASSERT_EQ(run_frames(dir, {"-q", "-t", "16", "-m", "tmx", "--embed", "--frames=100", "-o",
                               "out"}, frames).status, 0);
    ASSERT_EQ(run_frames(dir, {"-q", "-t", "16", "-m", "tmx", "--append", "-o", "out"},
                         {"plain.png"}).status, 0);
    std::string set = read_file(dir / "out/tiles.tsx");
    size_t animations = 0;
    for (size_t at = set.find("<animation>"); at != std::string::npos;
         at = set.find("<animation>", at + 1))
        animations++;
    EXPECT_EQ(animations, 2u) << set;
    run_result again = run_frames(dir, {"-t", "16", "-m", "tmx", "--append", "--frames=100", "-o",
                                        "out"}, frames);
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.out.find("2 animated tiles of 4 frames in all in 2 blocks, 0 tiles written\n"),
              std::string::npos) << again.out;
}

// With --no-new-tiles, frames whose animations are there are mapped with
// them; a block that needs a tile not there is refused, counted once however
// many frames and tiles it needs, and the first named in its frame: where
// its block there repeats no tile, or where every frame repeats one, as the
// block whose animation is not there.
TEST(FrameFiles, NoNewTilesTakesTheAnimationsThereAndAddsNone)
{
    struct refused_case {
        std::vector<std::string> there;  // frames cut into the set (one: no --frames)
        std::vector<std::string> frames;
        std::string err;
    };
    const std::string tail = " need a tile that is not there, and --no-new-tiles adds no tile\n";
    const std::vector<refused_case> cases = {
        {{"ab.."}, {"ab../....", "ba../...."},
         "tilecut: water0.png: the block at 0,0 changes, and its animation is not in set; 2 "
         "blocks of the frames" + tail},
        // Three blocks of one sequence, its frames all there.
        {{"abc."}, {"aaac", "bbbc", "bbbc"},
         "tilecut: water0.png: the block at 0,0 changes, and its animation is not in set; 3 "
         "blocks of the frames" + tail},
        // A new frame tile and a new animated tile, for one block.
        {{"ab...", "ba..."}, {"aaaaa", "bbbbc"},
         "tilecut: water1.png: the block at 64,0 repeats no tile in set; 1 block of the frames "
         "needs a tile that is not there, and --no-new-tiles adds no tile\n"},
        // A steady new block in both frames is one block.
        {{"ab.."}, {"dab.", "dba."},
         "tilecut: water0.png: the block at 0,0 repeats no tile in set; 3 blocks of the frames" +
             tail},
    };
    for (const refused_case &c : cases) {
        SCOPED_TRACE(c.err);
        temp_dir dir;
        mkdir((dir / "there").c_str(), 0755);
        std::vector<std::string> there;
        for (size_t k = 0; k < c.there.size(); k++) {
            there.push_back("there/" + std::to_string(k) + ".png");
            write_rgba_png_file(dir / there.back(), draw_frame(c.there[k]), png_kind::rgb);
        }
        std::vector<std::string> args = {"-q", "-t", "16", "-m", "tmx", "-o", "set"};
        if (there.size() > 1)
            args.push_back("--frames=100");
        ASSERT_EQ(run_frames(dir, args, there).status, 0);
        std::map<std::string, std::string> before = files_in(dir / "set");
        run_result refused = run_frames(dir, {"-t", "16", "-m", "tmx", "--frames=100", "--append",
                                              "--no-new-tiles", "-o", "set"},
                                        write_frames(dir, c.frames));
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.out, "");
        EXPECT_EQ(refused.err, c.err);
        EXPECT_EQ(files_in(dir / "set"), before);
    }

    temp_dir dir;
    std::vector<std::string> frames = write_frames(dir, {"ab../....", "ba../...."});
    ASSERT_EQ(run_frames(dir, {"-q", "-t", "16", "-m", "tmx", "--frames=100", "-o", "moving"},
                         frames)
                  .status,
              0);
    run_result mapped = run_frames(dir, {"-t", "16", "-m", "tmx", "--frames=100", "--append",
                                         "--no-new-tiles", "-o", "moving"},
                                   frames);
    ASSERT_EQ(mapped.status, 0) << mapped.err;
    EXPECT_NE(mapped.out.find("water0.png: 2 frames, 2 animated tiles of 4 frames in all in 2 "
                              "blocks, 0 tiles written\n"),
              std::string::npos)
        << mapped.out;
    EXPECT_EQ(list_dir(dir / "moving").size(), 6u);  // 4 tiles, the map and the tile set
}

// Tiles cut without --map are RGB, and --append keeps them so: an empty
// frame there would be a tile of the key colour, drawn opaque where the
// block is empty, so the run refuses it, naming the block and its frame;
// frames that change only between tiles are animated there as anywhere.
TEST(FrameFiles, AnEmptyFrameAmongRgbTilesIsRefused)
{
    temp_dir dir;
    // Block 16,0 is empty in the last frame, which brings a new tile, d.
    std::vector<std::string> frames = write_frames(dir, {"ab.c/....", "ba.c/....", "d..c/...."});
    ASSERT_EQ(run_frames(dir, {"-q", "-t", "16", "-o", "rgb"}, {frames[0]}).status, 0);
    std::vector<std::string> there = list_dir(dir / "rgb");
    std::vector<std::string> args = {"-q", "-t", "16", "-m", "tmx", "--frames=100", "--append",
                                     "-o", "rgb"};
    run_result refused = run_frames(dir, args, frames);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "tilecut: water2.png: the block at 16,0 is empty, and rgb/0.png is "
                           "RGB: an animated tile's frame cannot be clear in it, only the key "
                           "colour; cut into another directory for tiles whose key colour is "
                           "clear\n");
    // Nothing is written, not even the frames' new tiles.
    EXPECT_EQ(list_dir(dir / "rgb"), there);

    frames.pop_back();
    run_result animated = run_frames(dir, args, frames);
    ASSERT_EQ(animated.status, 0) << animated.err;
    EXPECT_EQ(tsx_animations(read_file(dir / "rgb/tiles.tsx")).size(), 2u);
}

// The animations' work counts against --memory: frames of 256 x 256 blocks
// of a pixel, every one changing, fit 2 MiB as sheets but not as frames,
// whose animated cells and their map take 32 bytes a block; the run fails
// naming that part, before any map is written.
TEST(FrameFiles, TheAnimationsWorkCountsAgainstTheMemoryLimit)
{
    temp_dir dir;
    std::vector<std::string> frames;
    for (int k = 0; k < 2; k++) {
        rgba_image frame(256, 256, KEY_COLOUR);
        for (int y = 0; y < 256; y++)
            for (int x = 0; x < 256; x++)
                frame.at(x, y) = rgba{(uint8_t)((x + y + k) % 4 * 60), 0, 0, 255};
        frames.push_back("level" + std::to_string(k) + ".png");
        write_rgba_png_file(dir / frames.back(), frame, png_kind::rgb);
    }
    std::vector<std::string> args = {"-q", "-j", "1", "-t", "1", "-m", "tmx", "--memory=2M"};
    run_result sheets = run_frames(dir, args, frames);
    ASSERT_EQ(sheets.status, 0) << sheets.err;
    args.insert(args.end(), {"--frames=100", "-o", "over"});
    run_result over = run_frames(dir, args, frames);
    EXPECT_EQ(over.status, 1);
    EXPECT_EQ(over.err.rfind("tilecut: level0.png: too big for the memory limit: the animations "
                             "of 65536 changing blocks in 2 frames need ",
                             0),
              0u)
        << over.err;
    EXPECT_NE(over.err.find("the maps of earlier sheets 128.0 KiB, the changing blocks' "
                            "animations and the map of them 2.0 MiB, the tiles so far "),
              std::string::npos)
        << over.err;
    EXPECT_EQ(over.err.substr(over.err.size() - std::min<size_t>(over.err.size(), 21)),
              "the limit is 2.0 MiB\n");
    EXPECT_EQ(access((dir / "over/level0.tmx").c_str(), F_OK), -1);
    args[7] = "--memory=3M";
    args.back() = "within";
    run_result within = run_frames(dir, args, frames);
    ASSERT_EQ(within.status, 0) << within.err;
    EXPECT_EQ(access((dir / "within/level0.tmx").c_str(), F_OK), 0);
}

// Every frame tile and every animated tile counts against --max-tiles: the
// torch's frames need 4 tiles, 2 of them the animation's.
TEST(FrameFiles, MaxTilesCountsTheFrameTilesAndTheAnimatedTiles)
{
    temp_dir dir;
    std::vector<std::string> frames = write_frames(dir, {"TtU./....", "uUU./...."});
    std::vector<std::string> args = {"-t", "16", "-m", "tmx", "-f", "--frames=100"};
    args.insert(args.end(), {"--max-tiles=3", "-o", "over"});
    run_result over = run_frames(dir, args, frames);
    EXPECT_EQ(over.status, 1);
    EXPECT_EQ(over.out, "");
    EXPECT_EQ(over.err, "tilecut: water0.png: needs 4 tiles, 1 more than --max-tiles=3; the 4th "
                        "is the block at 0,0\n");
    EXPECT_EQ(access((dir / "over").c_str(), F_OK), -1);
    args[args.size() - 3] = "--max-tiles=4";
    args[args.size() - 1] = "within";
    run_result within = run_frames(dir, args, frames);
    ASSERT_EQ(within.status, 0) << within.err;
    std::vector<std::string> plain(args.begin(), args.end() - 3);
    plain.insert(plain.end(), {"-o", "free"});
    run_result free = run_frames(dir, plain, frames);
    ASSERT_EQ(free.status, 0) << free.err;
    EXPECT_EQ(within.out, free.out);
    EXPECT_EQ(files_in(dir / "within"), files_in(dir / "free"));
    EXPECT_EQ(list_dir(dir / "within").size(), 6u);  // 4 tiles, the map and the tile set
}

// The first frame's preview marks the blocks that change, in their own
// colour; the other frames have none.
TEST(FrameFiles, ThePreviewMarksTheAnimatedBlocks)
{
    for (bool budget : {false, true}) {
        SCOPED_TRACE(budget ? "with --max-tiles" : "without a budget");
        temp_dir dir;
        std::vector<std::string> frames = write_frames(dir, {"ab../c...", "ba../c..."});
        std::vector<std::string> args = {"-t", "16", "-m", "tmx", "--frames=100", "--preview",
                                         "-o", "out"};
        if (budget)
            args.push_back("--max-tiles=9");
        run_result run = run_frames(dir, args, frames);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(access((dir / "out/water1.preview.png").c_str(), F_OK), -1);
        rgba_png_file preview = read_rgba_png_file(dir / "out/water0.preview.png");
        ASSERT_EQ(preview.error, "");
        const rgba animated = {0, 210, 210, 255}, new_tile = {0, 220, 0, 255};
        EXPECT_EQ(preview.picture.at(8, 15), animated);
        EXPECT_EQ(preview.picture.at(16 + 8, 15), animated);
        EXPECT_EQ(preview.picture.at(8, 16 + 15), new_tile);
    }
}

}  // namespace
