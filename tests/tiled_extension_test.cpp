// The Tiled extension, tiled/tilecut-picture-format.js, loaded by Tiled itself:
// `tiled --export-map` opens a picture through it without a screen, and the map
// it gives, drawn by Tiled's tmxrasterizer, must be the picture with its empty
// space clear; a cut that fails must fail the export with tilecut's message and
// write no map; the folder of tiles beside the picture is the extension's own.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <random>

#include "support.h"

namespace {

const rgba KEY_PIXEL = {127, 255, 127, 255};
const rgba CLEAR = {0, 0, 0, 0};

std::string why_no_tiled()
{
    program_result found = run_program({"sh", "-c", "command -v tiled && command -v tmxrasterizer"});
    if (found.status != 0)
        return "Tiled is not installed (scripts/install-deps test installs it)";
    return "";
}

// A home for Tiled of the test's own: its configuration holds the extension
// in Tiled's extensions folder, and bin/ is put first on the PATH, holding
// tilecut unless a test wants it found elsewhere.
struct tiled_home {
    temp_dir dir;
    explicit tiled_home(bool tilecut_on_path = true)
    {
        for (const char *folder : {"config", "config/tiled", "config/tiled/extensions", "bin"})
            mkdir((dir / folder).c_str(), 0755);
        mkdir((dir / "runtime").c_str(), 0700);
        write_file(dir / "config/tiled/extensions/tilecut-picture-format.js",
                   read_file(TILED_EXTENSION));
        if (tilecut_on_path) {
            EXPECT_EQ(symlink(tilecut_binary().c_str(), (dir / "bin/tilecut").c_str()), 0);
        }
    }
};

// Tiled, with no screen, exporting what the extension makes of `picture` as
// the TMX map `map`. `env` is added last (NAME=value).
program_result export_map(const tiled_home &home, const std::string &picture,
                          const std::string &map, const std::vector<std::string> &env = {})
{
    const char *path = getenv("PATH");
    std::vector<std::string> argv = {"env", "-u", "DISPLAY", "-u", "TILECUT",
                                     "HOME=" + home.dir.path,
                                     "XDG_CONFIG_HOME=" + home.dir / "config",
                                     "XDG_RUNTIME_DIR=" + home.dir / "runtime",
                                     "QT_QPA_PLATFORM=offscreen",
                                     "PATH=" + home.dir / "bin" + ":" + (path ? path : "/usr/bin:/bin")};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.insert(argv.end(), {"tiled", "--export-map", "tmx", picture, map});
    program_result result = run_program(argv);
    // A sanitized tilecut's report reaches Tiled's standard error.
    for (const char *report : {"Sanitizer", "runtime error:"}) {
        EXPECT_EQ(result.err.find(report), std::string::npos) << result.err;
    }
    return result;
}

// A picture of blocks drawn from a few motifs, some blocks left empty, with
// empty pixels (the key colour, and clear ones when `see_through`) inside
// the motifs too; `tile` is the motifs' size, the grid starts at (x0, y0)
// and what lies before it is a colour that is not empty.
rgba_image motif_picture(unsigned seed, int tile, int columns, int rows, int x0, int y0,
                         int ragged, bool see_through)
{
    std::mt19937 random(seed);
    std::vector<rgba_image> motifs;
    for (int m = 0; m < 5; m++) {
        rgba_image motif(tile, tile, KEY_PIXEL);
        for (int shape = 0; shape < 3; shape++) {
            int x = (int)(random() % tile), y = (int)(random() % tile);
            int w = 1 + (int)(random() % tile), h = 1 + (int)(random() % tile);
            rgba colour = {(uint8_t)(random() % 8 * 36), (uint8_t)(random() % 8 * 36),
                           (uint8_t)(random() % 8 * 36), 255};
            if (see_through && shape == 2)
                colour.a = (uint8_t)(random() % 2 * 128);  // clear, or half
            for (int yy = y; yy < std::min(tile, y + h); yy++)
                for (int xx = x; xx < std::min(tile, x + w); xx++)
                    motif.at(xx, yy) = colour;
        }
        motifs.push_back(motif);
    }
    rgba_image picture(x0 + columns * tile - ragged, y0 + rows * tile - ragged,
                       rgba{200, 30, 60, 255});
    for (int row = 0; row < rows; row++)
        for (int column = 0; column < columns; column++) {
            int choice = (int)(random() % 7);  // 5 and 6: an empty block
            for (int y = 0; y < tile; y++)
                for (int x = 0; x < tile; x++) {
                    int px = x0 + column * tile + x, py = y0 + row * tile + y;
                    if (px < picture.width && py < picture.height)
                        picture.at(px, py) = choice < 5 ? motifs[choice].at(x, y) : KEY_PIXEL;
                }
        }
    return picture;
}

// What Tiled draws from the map of `picture`: the blocks from (x0, y0) on,
// the key colour clear (and with `alpha` clear pixels), and the edge blocks'
// room past the picture clear.
rgba_image drawn_picture(const rgba_image &picture, int tile, int x0, int y0, bool alpha)
{
    int columns = (picture.width - x0 + tile - 1) / tile, rows = (picture.height - y0 + tile - 1) / tile;
    rgba_image drawn(columns * tile, rows * tile, CLEAR);
    for (int y = 0; y < drawn.height; y++)
        for (int x = 0; x < drawn.width; x++) {
            if (x0 + x >= picture.width || y0 + y >= picture.height)
                continue;
            rgba p = picture.at(x0 + x, y0 + y);
            bool empty = (p.r == 127 && p.g == 255 && p.b == 127) || (alpha && p.a == 0);
            drawn.at(x, y) = empty ? CLEAR : alpha ? p : rgba{p.r, p.g, p.b, 255};
        }
    return drawn;
}

// A 24-bit BMP, rows bottom up, each padded to four bytes.
void write_bmp_file(const std::string &path, const rgba_image &picture)
{
    auto little = [](uint32_t n, int bytes) {
        std::string text;
        for (int i = 0; i < bytes; i++)
            text += (char)(n >> (8 * i));
        return text;
    };
    int row_bytes = (picture.width * 3 + 3) / 4 * 4;
    uint32_t pixel_bytes = (uint32_t)(row_bytes * picture.height);
    std::string file = "BM" + little(54 + pixel_bytes, 4) + little(0, 4) + little(54, 4);
    file += little(40, 4) + little(picture.width, 4) + little(picture.height, 4) + little(1, 2) +
            little(24, 2) + little(0, 4) + little(pixel_bytes, 4) + little(2835, 4) +
            little(2835, 4) + little(0, 4) + little(0, 4);
    for (int y = picture.height - 1; y >= 0; y--) {
        std::string row;
        for (int x = 0; x < picture.width; x++) {
            const rgba &p = picture.at(x, y);
            row += std::string{(char)p.b, (char)p.g, (char)p.r};
        }
        row.resize(row_bytes, '\0');
        file += row;
    }
    write_file(path, file);
}

bool has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

enum class picture_kind { png_rgb, png_rgba, bmp, broken };

struct picture_case {
    const char *name;
    const char *file;      // the picture, beside its settings and its folder of tiles
    picture_kind kind;
    const char *settings;  // the settings file's text, or nullptr for none
    int tile, x0, y0, ragged;
    bool alpha;
    const char *failure;   // for a cut that fails: what the export must say
};

void PrintTo(const picture_case &c, std::ostream *out)
{
    *out << c.name;
}

class TiledOpensPictures : public ::testing::TestWithParam<picture_case> {};

TEST_P(TiledOpensPictures, ThroughTheExtensionAsTheirMap)
{
    if (std::string why = why_no_tiled(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const picture_case &c = GetParam();
    tiled_home home;
    temp_dir dir;
    std::string picture_path = dir / c.file;
    rgba_image picture = motif_picture(7, c.tile, 6, 4, c.x0, c.y0, c.ragged,
                                       c.kind == picture_kind::png_rgba);
    switch (c.kind) {
    case picture_kind::png_rgb:
        write_rgba_png_file(picture_path, picture, png_kind::rgb);
        break;
    case picture_kind::png_rgba:
        write_rgba_png_file(picture_path, picture, png_kind::rgba);
        break;
    case picture_kind::bmp:
        write_bmp_file(picture_path, picture);
        break;
    case picture_kind::broken:
        write_file(picture_path, "not a picture\n");
        break;
    }
    if (c.settings)
        write_file(picture_path + ".tilecut", c.settings);

    program_result result = export_map(home, picture_path, dir / "out.tmx");
    std::string said = result.out + result.err;
    if (c.failure) {
        EXPECT_EQ(result.status, 1) << said;
        EXPECT_TRUE(has(said, c.failure)) << said;
        EXPECT_EQ(access((dir / "out.tmx").c_str(), F_OK), -1) << "a failed cut wrote a map";
        EXPECT_EQ(access((picture_path + ".tiles").c_str(), F_OK), -1);
        return;
    }
    ASSERT_EQ(result.status, 0) << said;
    std::string error;
    rgba_image rendered = render_map(dir / "out.tmx", &error);
    ASSERT_EQ(error, "");
    EXPECT_EQ(render_difference(drawn_picture(picture, c.tile, c.x0, c.y0, c.alpha), rendered), "");
    // The map names the tile set in the folder beside the picture, as Tiled keeps it.
    std::string folder = std::string(c.file) + ".tiles";
    EXPECT_TRUE(has(read_file(dir / "out.tmx"), "source=\"" + folder + "/tiles.tsx\""));
    // Without a screen nothing is asked, and nothing is written back.
    if (!c.settings) {
        EXPECT_EQ(access((picture_path + ".tilecut").c_str(), F_OK), -1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Pictures, TiledOpensPictures,
    ::testing::Values(
        picture_case{"KeyColour", "level.png", picture_kind::png_rgb, "{\"tile-size\": 16}\n", 16,
                     0, 0, 5, false, nullptr},
        picture_case{"Alpha", "sprites.png", picture_kind::png_rgba,
                     "{\"tile-size\": \"8x8\", \"alpha\": true}\n", 8, 0, 0, 0, true, nullptr},
        picture_case{"OffsetGrid", "grid.png", picture_kind::png_rgb,
                     "{\"tile-size\": 16, \"offset\": \"5,3\"}\n", 16, 5, 3, 0, false, nullptr},
        picture_case{"NoSettingsCutsAt32", "plain.bmp", picture_kind::bmp, nullptr, 32, 0, 0, 0,
                     false, nullptr},
        picture_case{"NotAPicture", "broken.png", picture_kind::broken, nullptr, 32, 0, 0, 0, false,
                     "broken.png: not a picture tilecut can read"},
        picture_case{"ASettingTilecutRefuses", "level.png", picture_kind::png_rgb,
                     "{\"tile-size\": 0}\n", 16, 0, 0, 0, false,
                     "tilecut: --tile-size: 0 is out of range (1 to 1024)\n(the settings are in"},
        picture_case{"ANameThatIsNoSetting", "level.png", picture_kind::png_rgb,
                     "{\"tile-sise\": 16}\n", 16, 0, 0, 0, false,
                     "level.png.tilecut: \"tile-sise\" is not a setting"}),
    [](const ::testing::TestParamInfo<picture_case> &info) { return std::string(info.param.name); });

// A second open replaces the first's files in the folder, and only those:
// what else is there stays; one that fails changes nothing there. tilecut is
// the one TILECUT names, not on the PATH.
TEST(TiledExtension, ARerunReplacesTheEarlierCutAndKeepsTheRest)
{
    if (std::string why = why_no_tiled(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    tiled_home home(false);
    temp_dir dir;
    rgba_image picture = motif_picture(3, 16, 6, 4, 0, 0, 0, false);
    write_rgba_png_file(dir / "level.png", picture, png_kind::rgb);
    std::vector<std::string> use_tilecut = {"TILECUT=" + tilecut_binary()};

    write_file(dir / "level.png.tilecut", "{\"tile-size\": 4}");
    program_result first = export_map(home, dir / "level.png", dir / "first.tmx", use_tilecut);
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    size_t first_files = list_dir(dir / "level.png.tiles").size();
    write_file(dir / "level.png.tiles/notes.txt", "mine");

    // A cut that fails leaves the earlier one as it was, its map drawing as it did.
    auto before = files_in(dir / "level.png.tiles");
    write_file(dir / "level.png.tilecut", "{\"tile-size\": 0}");
    program_result failed = export_map(home, dir / "level.png", dir / "failed.tmx", use_tilecut);
    EXPECT_EQ(failed.status, 1) << failed.out << failed.err;
    EXPECT_TRUE(files_in(dir / "level.png.tiles") == before);
    std::string first_error;
    rgba_image rendered_first = render_map(dir / "first.tmx", &first_error);
    EXPECT_EQ(first_error, "");
    EXPECT_EQ(render_difference(drawn_picture(picture, 4, 0, 0, false), rendered_first), "");

    write_file(dir / "level.png.tilecut", "{\"tile-size\": 16}");
    program_result second = export_map(home, dir / "level.png", dir / "second.tmx", use_tilecut);
    ASSERT_EQ(second.status, 0) << second.out << second.err;
    std::string error;
    rgba_image rendered = render_map(dir / "second.tmx", &error);
    ASSERT_EQ(error, "");
    EXPECT_EQ(render_difference(drawn_picture(picture, 16, 0, 0, false), rendered), "");

    // What tilecut itself writes for the second settings, with the folder's mark and notes.txt.
    run_result direct = run_tilecut(dir.path, {"-q", "-t", "16", "-m", "tmx", "-o", "direct", "level.png"});
    ASSERT_EQ(direct.status, 0) << direct.out << direct.err;
    std::vector<std::string> expected = list_dir(dir / "direct");
    expected.push_back(".cutting");  // where a cut is made before it takes the earlier one's place
    expected.push_back(".tilecut-run");
    expected.push_back("notes.txt");
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> there = list_dir(dir / "level.png.tiles");
    EXPECT_EQ(there, expected);
    EXPECT_GT(first_files, there.size()) << "the first cut was meant to write more files";
    EXPECT_EQ(read_file(dir / "level.png.tiles/notes.txt"), "mine");
}

// A folder of the picture's name that the extension did not make for this
// picture is not written into, and the open fails saying why.
TEST(TiledExtension, AFolderThatIsNotAnEarlierCutIsRefused)
{
    if (std::string why = why_no_tiled(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    tiled_home home;
    for (const char *mark : {"", "picture other.png\n0.png\n"}) {
        SCOPED_TRACE(mark);
        temp_dir dir;
        write_rgba_png_file(dir / "level.png", motif_picture(5, 32, 3, 2, 0, 0, 0, false),
                            png_kind::rgb);
        mkdir((dir / "level.png.tiles").c_str(), 0755);
        write_file(dir / "level.png.tiles/0.png", "a file of the user's");
        if (*mark)
            write_file(dir / "level.png.tiles/.tilecut-run", mark);
        std::map<std::string, std::string> before = files_in(dir / "level.png.tiles");
        program_result result = export_map(home, dir / "level.png", dir / "out.tmx");
        EXPECT_EQ(result.status, 1);
        EXPECT_TRUE(has(result.out + result.err,
                        "level.png.tiles is there and is not tilecut's cut of level.png"))
            << result.out << result.err;
        EXPECT_EQ(files_in(dir / "level.png.tiles"), before);
        EXPECT_EQ(access((dir / "out.tmx").c_str(), F_OK), -1);
    }
}

// The mark of an earlier cut names the files to replace; one that names a
// file outside its folder (it may have come with the picture) removes only
// what is inside.
TEST(TiledExtension, AnEarlierCutRemovesOnlyFilesInItsFolder)
{
    if (std::string why = why_no_tiled(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    tiled_home home;
    temp_dir dir;
    write_rgba_png_file(dir / "level.png", motif_picture(5, 32, 3, 2, 0, 0, 0, false), png_kind::rgb);
    mkdir((dir / "level.png.tiles").c_str(), 0755);
    write_file(dir / "keep.txt", "outside the folder");
    write_file(dir / "level.png.tiles/old.txt", "the earlier cut's");
    write_file(dir / "level.png.tiles/.tilecut-run",
               "picture level.png\nold.txt\n../keep.txt\n" + dir / "keep.txt" + "\n");
    program_result result = export_map(home, dir / "level.png", dir / "out.tmx");
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(read_file(dir / "keep.txt"), "outside the folder");
    EXPECT_EQ(access((dir / "level.png.tiles/old.txt").c_str(), F_OK), -1);
}

// The folder a cut is made in first must be the cut's own: a link of that
// name that leads elsewhere (the folder may have come with the picture) is
// refused and what it leads to left alone.
TEST(TiledExtension, AStagingFolderThatLeadsElsewhereIsRefused)
{
    if (std::string why = why_no_tiled(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    tiled_home home;
    temp_dir dir;
    write_rgba_png_file(dir / "level.png", motif_picture(5, 32, 3, 2, 0, 0, 0, false), png_kind::rgb);
    mkdir((dir / "level.png.tiles").c_str(), 0755);
    mkdir((dir / "precious").c_str(), 0755);
    write_file(dir / "precious/thesis.txt", "years of work");
    write_file(dir / "level.png.tiles/.tilecut-run", "picture level.png\n");
    ASSERT_EQ(symlink((dir / "precious").c_str(), (dir / "level.png.tiles/.cutting").c_str()), 0);
    program_result result = export_map(home, dir / "level.png", dir / "out.tmx");
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    EXPECT_TRUE(has(result.out + result.err, "is not a folder of the cut's own"))
        << result.out << result.err;
    EXPECT_EQ(list_dir(dir / "precious"), std::vector<std::string>{"thesis.txt"});
    EXPECT_EQ(access((dir / "out.tmx").c_str(), F_OK), -1);
}

// A new cut whose files would land on one that is neither cut's fails before
// anything of the earlier cut goes: that cut still draws, and once the file
// in the way is gone the next open succeeds.
TEST(TiledExtension, ACutThatCannotTakeTheEarlierOnesPlaceLeavesItWhole)
{
    if (std::string why = why_no_tiled(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    tiled_home home;
    temp_dir dir;
    rgba_image picture = motif_picture(3, 16, 6, 4, 0, 0, 0, false);
    write_rgba_png_file(dir / "level.png", picture, png_kind::rgb);
    write_file(dir / "level.png.tilecut", "{\"tile-size\": 16}");
    program_result first = export_map(home, dir / "level.png", dir / "first.tmx");
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    // At 32 the cut writes more tiles than at 16: the first new number is taken.
    size_t tiles_at_16 = 0;
    while (access((dir / ("level.png.tiles/" + std::to_string(tiles_at_16) + ".png")).c_str(),
                  F_OK) == 0)
        tiles_at_16++;
    run_result at_32 = run_tilecut(dir.path, {"-q", "-t", "32", "-o", "at32", "level.png"});
    ASSERT_EQ(at_32.status, 0) << at_32.err;
    ASSERT_GT(list_dir(dir / "at32").size(), tiles_at_16);
    std::string in_the_way = "level.png.tiles/" + std::to_string(tiles_at_16) + ".png";
    write_file(dir / in_the_way, "the user's");
    auto before = files_in(dir / "level.png.tiles");
    write_file(dir / "level.png.tilecut", "{\"tile-size\": 32}");
    program_result second = export_map(home, dir / "level.png", dir / "second.tmx");
    EXPECT_EQ(second.status, 1) << second.out << second.err;
    EXPECT_TRUE(files_in(dir / "level.png.tiles") == before);
    std::string error;
    rgba_image rendered = render_map(dir / "first.tmx", &error);
    ASSERT_EQ(error, "");
    EXPECT_EQ(render_difference(drawn_picture(picture, 16, 0, 0, false), rendered), "");
    ASSERT_EQ(unlink((dir / in_the_way).c_str()), 0);
    program_result third = export_map(home, dir / "level.png", dir / "third.tmx");
    ASSERT_EQ(third.status, 0) << third.out << third.err;
    rendered = render_map(dir / "third.tmx", &error);
    ASSERT_EQ(error, "");
    EXPECT_EQ(render_difference(drawn_picture(picture, 32, 0, 0, false), rendered), "");
}

TEST(TiledExtension, ATilecutThatCannotBeStartedIsSaid)
{
    if (std::string why = why_no_tiled(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    tiled_home home;
    temp_dir dir;
    write_rgba_png_file(dir / "level.png", motif_picture(5, 32, 3, 2, 0, 0, 0, false), png_kind::rgb);
    program_result result = export_map(home, dir / "level.png", dir / "out.tmx",
                                       {"TILECUT=" + dir / "no-such-tilecut"});
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(has(result.out + result.err, "tilecut could not be started as \"" + dir / "no-such-tilecut" +
                                                 "\": put it on the PATH, or set TILECUT to where it is"))
        << result.out << result.err;
    EXPECT_EQ(access((dir / "out.tmx").c_str(), F_OK), -1);
}

}  // namespace
