// What a run cuts, names, skips and prints, checked through the built binary.
#include <gtest/gtest.h>
#include <png.h>

#include <string>

#include "support.h"

namespace {

const rgb WHITE = {255, 255, 255}, GREEN = {0, 255, 0}, RED = {255, 0, 0}, BLUE = {0, 0, 255};

image blank_sheet(int width, int height)
{
    return image(width, height, KEY);
}

// Checks a finished run: status 0, the exact output, and exactly the expected
// tiles (decoded with libpng, 32 x 32, 8-bit RGB, not interlaced) beside `inputs`.
void expect_tiles(const temp_dir &dir, const run_result &result, const expected_run &expected,
                  long long start, std::vector<std::string> inputs)
{
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(result.out, expected.out);
    std::vector<std::string> names = inputs;
    for (size_t i = 0; i < expected.tiles.size(); i++) {
        std::string name = std::to_string(start + (long long)i) + ".png";
        names.push_back(name);
        png_file tile = read_png_file(dir / name);
        ASSERT_EQ(tile.error, "") << name;
        EXPECT_EQ(tile.width, 32) << name;
        EXPECT_EQ(tile.height, 32) << name;
        EXPECT_EQ(tile.bit_depth, 8) << name;
        EXPECT_EQ(tile.colour_type, 2) << name;
        EXPECT_EQ(tile.interlace, 0) << name;
        EXPECT_EQ(tile.chunks.front(), "IHDR") << name;
        EXPECT_EQ(tile.chunks.back(), "IEND") << name;
        for (size_t c = 1; c + 1 < tile.chunks.size(); c++)
            EXPECT_EQ(tile.chunks[c], "IDAT") << name;
        EXPECT_TRUE(tile.picture == expected.tiles[i]) << name << " has other pixels";
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(list_dir(dir.path), names);
}

TEST(Cut, TwoEqualBlocksGiveOneTileAndTheNextDifferentOneTheNextNumber)
{
    temp_dir dir;
    image sheet = blank_sheet(96, 32);
    fill(sheet, 3, 4, 10, 10, RED);
    fill(sheet, 35, 4, 10, 10, RED);
    fill(sheet, 64, 0, 32, 32, BLUE);
    write_png_file(dir / "sheet.png", sheet, png_kind::rgb);

    run_result result = run_tilecut(dir.path, {"sheet.png", "0"});

    expected_run expected = expected_cut(sheet, 0, display::none);
    ASSERT_EQ(expected.out, "Saving 0.png\n"
                            "Checking if 1.png is a duplicate of 0.png\n"
                            "Image is a duplicate\n"
                            "Checking if 1.png is a duplicate of 0.png\n"
                            "Saving 1.png\n");
    expect_tiles(dir, result, expected, 0, {"sheet.png"});
}

TEST(Cut, ARepeatStopsTheSearchAtItsTwin)
{
    temp_dir dir;
    image sheet = blank_sheet(128, 32);
    fill(sheet, 0, 0, 5, 5, RED);
    fill(sheet, 32, 0, 5, 5, BLUE);
    fill(sheet, 64, 0, 5, 5, WHITE);
    fill(sheet, 96, 0, 5, 5, BLUE);
    write_png_file(dir / "sheet.png", sheet, png_kind::rgb);

    run_result result = run_tilecut(dir.path, {"sheet.png", "5"});

    EXPECT_EQ(result.out, "Saving 5.png\n"
                          "Checking if 6.png is a duplicate of 5.png\n"
                          "Saving 6.png\n"
                          "Checking if 7.png is a duplicate of 5.png\n"
                          "Checking if 7.png is a duplicate of 6.png\n"
                          "Saving 7.png\n"
                          "Checking if 8.png is a duplicate of 5.png\n"
                          "Checking if 8.png is a duplicate of 6.png\n"
                          "Image is a duplicate\n");
    expect_tiles(dir, result, expected_cut(sheet, 5, display::none), 5, {"sheet.png"});
}

// Blocks that differ from the key colour in one channel by one step, or
// that are a pure colour, have content; blocks on the edges are padded.
TEST(Cut, ContentAndEmptinessAtTheEdges)
{
    struct edge_case {
        const char *name;
        int width, height;
        int x, y;
        rgb colour;
        int tiles;
    } cases[] = {
        {"exact tile", 32, 32, 31, 31, WHITE, 1},
        {"one-pixel strip on the right", 33, 32, 32, 17, GREEN, 1},
        {"key-coloured strip on the right", 33, 32, 0, 0, RED, 1},
        {"one-pixel strip at the bottom", 32, 33, 5, 32, BLUE, 1},
        {"nearly the key colour", 32, 32, 9, 9, rgb{127, 255, 126}, 1},
        {"pure green", 32, 32, 0, 0, GREEN, 1},
        {"nothing but key colour", 70, 40, -1, -1, KEY, 0},
    };
    for (const edge_case &c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        image sheet = blank_sheet(c.width, c.height);
        if (c.x >= 0)
            sheet.at(c.x, c.y) = c.colour;
        write_png_file(dir / "sheet.png", sheet, png_kind::rgb);
        run_result result = run_tilecut(dir.path, {"sheet.png", "0"});
        expected_run expected = expected_cut(sheet, 0, display::none);
        EXPECT_EQ((int)expected.tiles.size(), c.tiles);
        expect_tiles(dir, result, expected, 0, {"sheet.png"});
    }
}

// A tile as libpng writes it with every setting left at its default: 8-bit
// RGB, not interlaced, libpng's own filters and zlib's default level.
std::string encoded_by_libpng(const image &tile)
{
    std::string bytes;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, NULL, NULL, NULL);
    png_infop info = png_create_info_struct(png);
    std::vector<png_bytep> rows((size_t)tile.height);
    for (int y = 0; y < tile.height; y++)
        rows[(size_t)y] = (png_bytep)&tile.pixels[(size_t)y * tile.width];
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return "";
    }
    png_set_write_fn(
        png, &bytes,
        [](png_structp p, png_bytep data, png_size_t length) {
            ((std::string *)png_get_io_ptr(p))->append((const char *)data, length);
        },
        [](png_structp) {});
    png_set_IHDR(png, info, tile.width, tile.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_image(png, rows.data());
    png_write_end(png, NULL);
    png_destroy_write_struct(&png, &info);
    return bytes;
}

// The classic tiles are pinned to the byte, not only by their pixels: a
// change in how the options form encodes must not reach them unseen.
TEST(Cut, ClassicTilesAreWhatLibpngWritesAtItsDefaults)
{
    static_assert(sizeof(rgb) == 3, "rows are handed to libpng as they are");
    temp_dir dir;
    image sheet = motif_sheet(11, 9, 7, 8, 5);
    write_png_file(dir / "sheet.png", sheet, png_kind::rgb);

    run_result result = run_tilecut(dir.path, {"sheet.png", "0"});

    ASSERT_EQ(result.status, 0) << result.out;
    expected_run expected = expected_cut(sheet, 0, display::none);
    ASSERT_GT(expected.tiles.size(), 3u);
    for (size_t i = 0; i < expected.tiles.size(); i++) {
        std::string name = std::to_string(i) + ".png";
        std::string ours = encoded_by_libpng(expected.tiles[i]);
        ASSERT_FALSE(ours.empty());
        EXPECT_TRUE(read_file(dir / name) == ours) << name << " differs from libpng's bytes";
    }
}

TEST(Cut, StartIndexIsReadLikeAtoi)
{
    struct start_case {
        const char *text;
        long long first;
    } cases[] = {
        {"10", 10}, {"-5", -5}, {"abc", 0}, {"7xyz", 7}, {"  12", 12},
        {"+3", 3},  {"", 0},    {"-0", 0},  {"-2147483648", -2147483648LL},
    };
    image sheet = blank_sheet(96, 32);
    fill(sheet, 0, 0, 4, 4, RED);
    fill(sheet, 32, 0, 4, 4, GREEN);
    fill(sheet, 64, 0, 4, 4, BLUE);
    for (const start_case &c : cases) {
        SCOPED_TRACE(std::string("start index \"") + c.text + "\"");
        temp_dir dir;
        write_png_file(dir / "sheet.png", sheet, png_kind::rgb);
        run_result result = run_tilecut(dir.path, {"sheet.png", c.text});
        expect_tiles(dir, result, expected_cut(sheet, c.first, display::none), c.first,
                     {"sheet.png"});
    }
}

TEST(Cut, AnExistingTileOfTheSameNameIsReplaced)
{
    temp_dir dir;
    image old_tile(64, 64, WHITE);
    write_png_file(dir / "0.png", old_tile, png_kind::rgba);
    image sheet = blank_sheet(32, 32);
    fill(sheet, 1, 1, 3, 3, RED);
    write_png_file(dir / "sheet.png", sheet, png_kind::rgb);

    run_result result = run_tilecut(dir.path, {"sheet.png", "0"});

    expect_tiles(dir, result, expected_cut(sheet, 0, display::none), 0, {"sheet.png"});
}

// SDL_Rect holds 16-bit coordinates; blocks below row 32767 must still be cut.
TEST(Cut, BlocksFarDownATallPictureAreCut)
{
    temp_dir dir;
    image sheet = blank_sheet(40, 32 * 1100 + 7);
    fill(sheet, 0, 0, 2, 2, RED);
    fill(sheet, 3, 32736, 5, 5, BLUE);   // the last block row that SDL_Rect can reach
    fill(sheet, 3, 32768, 5, 5, GREEN);  // the first one it cannot
    fill(sheet, 33, 32 * 1100 + 3, 4, 4, WHITE);
    fill(sheet, 0, 40000, 2, 2, RED);    // a repeat of the first block
    write_png_file(dir / "sheet.png", sheet, png_kind::rgb);

    run_result result = run_tilecut(dir.path, {"sheet.png", "0"});

    expected_run expected = expected_cut(sheet, 0, display::none);
    EXPECT_EQ(expected.tiles.size(), 4u);
    expect_tiles(dir, result, expected, 0, {"sheet.png"});
}

// In a picture with a palette the key colour marks empty space only where
// the palette holds it exactly; otherwise no pixel of the picture is empty,
// however near to the key a colour is (SDL alone would key the nearest
// entry, and drop solid blocks of it).
TEST(Cut, APaletteWithoutTheKeyColourHasNoEmptySpace)
{
    const rgb MAGENTA = {255, 0, 255}, GRASS = {34, 139, 34}, NEAR_KEY = {120, 250, 120},
              GREY = {170, 170, 170}, DARK = {40, 40, 40};
    enum class written { palette_png, gif, grey_png };
    struct palette_case {
        const char *name;
        written as;
        rgb background, solid, spot;
    } cases[] = {
        {"palette PNG, magenta and grass", written::palette_png, MAGENTA, GRASS, RED},
        {"palette PNG, a near key colour", written::palette_png, NEAR_KEY, RED, BLUE},
        {"GIF, magenta and grass", written::gif, MAGENTA, GRASS, BLUE},
        {"grey PNG", written::grey_png, GREY, DARK, WHITE},
    };
    for (const palette_case &c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        image sheet(100, 40, c.background);
        fill(sheet, 32, 0, 32, 32, c.solid);  // a block of one colour
        fill(sheet, 4, 4, 8, 8, c.solid);
        fill(sheet, 6, 6, 2, 2, c.spot);
        fill(sheet, 64, 32, 10, 8, c.spot);
        std::string file = c.as == written::gif ? "sheet.gif" : "sheet.png";
        if (c.as == written::gif) {
            write_png_file(dir / "source.png", sheet, png_kind::rgb);
            ASSERT_EQ(run_command({"convert", dir / "source.png", dir / file}), 0);
            remove((dir / "source.png").c_str());
        } else {
            write_png_file(dir / file, sheet, c.as == written::grey_png ? png_kind::grey
                                                                       : png_kind::palette);
        }

        run_result result = run_tilecut(dir.path, {file, "0"});

        // Of the eight blocks only the second of the two short background ones repeats.
        expected_run expected = expected_cut(sheet, 0, display::none, false);
        EXPECT_EQ(expected.tiles.size(), 7u);
        expect_tiles(dir, result, expected, 0, {file});
    }
}

// A palette that holds the key colour keys it, wherever the entry sits.
TEST(Cut, APaletteWithTheKeyColourKeysIt)
{
    temp_dir dir;
    image sheet(96, 32, RED);
    fill(sheet, 32, 0, 64, 32, KEY);
    fill(sheet, 40, 4, 3, 3, BLUE);
    write_png_file(dir / "sheet.png", sheet, png_kind::palette);

    run_result result = run_tilecut(dir.path, {"sheet.png", "0"});

    expected_run expected = expected_cut(sheet, 0, display::none);
    EXPECT_EQ(expected.tiles.size(), 2u);
    expect_tiles(dir, result, expected, 0, {"sheet.png"});
}

// Every kind of input the image library reads is cut the same way, under
// every kind of display.
enum class input {
    png_rgb, png_rgba, png_palette, png_grey, png_grey_alpha, png_16bit, png_interlaced,
    bmp, tiff, webp, gif, jpeg
};

struct format_case {
    const char *name;
    input kind;
    display screen;
    long long start;
};

std::string write_input(const temp_dir &dir, const image &sheet, input kind, image *decoded)
{
    *decoded = sheet;
    png_kind png_kinds[] = {png_kind::rgb,        png_kind::rgba,  png_kind::palette,
                            png_kind::grey,       png_kind::grey_alpha, png_kind::rgb16,
                            png_kind::interlaced};
    if ((int)kind <= (int)input::png_interlaced) {
        write_png_file(dir / "sheet.png", sheet, png_kinds[(int)kind]);
        return "sheet.png";
    }
    write_png_file(dir / "source.png", sheet, png_kind::rgb);
    std::string name;
    std::vector<std::string> command = {"convert", dir / "source.png"};
    switch (kind) {
    case input::bmp:
        name = "sheet.bmp";
        command.push_back("BMP3:" + (dir / name));
        break;
    case input::tiff:
        name = "sheet.tif";
        command.insert(command.end(), {"-compress", "lzw", dir / name});
        break;
    case input::webp:
        name = "sheet.webp";
        // The image library reads lossy WebP only.
        command.insert(command.end(), {"-quality", "90", dir / name});
        break;
    case input::gif:
        name = "sheet.gif";
        command.push_back(dir / name);
        break;
    default:
        name = "sheet.jpg";
        command.insert(command.end(), {"-quality", "90", dir / name});
        break;
    }
    EXPECT_EQ(run_command(command), 0) << "ImageMagick could not write " << name;
    remove((dir / "source.png").c_str());
    if (kind == input::jpeg)
        *decoded = read_jpeg_file(dir / name);
    if (kind == input::webp)
        *decoded = read_webp_file(dir / name);
    return name;
}

void PrintTo(const format_case &c, std::ostream *out)
{
    *out << c.name;
}

class Formats : public ::testing::TestWithParam<format_case> {};

TEST_P(Formats, CutAsTheirPixelsSay)
{
    const format_case &c = GetParam();
    bool grey = c.kind == input::png_grey || c.kind == input::png_grey_alpha;
    image sheet = motif_sheet(1234 + (unsigned)c.kind, 9, 7, 6, 13, grey);
    temp_dir dir;
    image decoded;
    std::string name = write_input(dir, sheet, c.kind, &decoded);
    // A grey picture is read with a grey palette, which lacks the key colour:
    // nothing in it is empty. Grey with alpha is read as true colour.
    bool keyed = c.kind != input::png_grey;

    run_result result = run_tilecut(dir.path, {name, std::to_string(c.start)}, on(c.screen));

    expected_run expected = expected_cut(decoded, c.start, c.screen, keyed);
    ASSERT_GT(expected.tiles.size(), 3u);
    expect_tiles(dir, result, expected, c.start, {name});
}

const format_case format_cases[] = {
    {"png_rgb", input::png_rgb, display::none, 0},
    {"png_rgb_24bit_display", input::png_rgb, display::x24, 3},
    {"png_rgb_16bit_display", input::png_rgb, display::x16, -4},
    {"png_rgb_30bit_display", input::png_rgb, display::x30, 0},
    {"png_palette_30bit_display", input::png_palette, display::x30, 2},
    {"jpeg_30bit_display", input::jpeg, display::x30, 0},
    {"png_rgba", input::png_rgba, display::none, 0},
    {"png_rgba_16bit_display", input::png_rgba, display::x16, 0},
    {"png_palette", input::png_palette, display::none, 100},
    {"png_palette_24bit_display", input::png_palette, display::x24, 0},
    {"png_grey", input::png_grey, display::none, 0},
    {"png_grey_16bit_display", input::png_grey, display::x16, 0},
    {"png_grey_alpha", input::png_grey_alpha, display::none, 0},
    {"png_16bit", input::png_16bit, display::none, -30},
    {"png_interlaced", input::png_interlaced, display::x24, 0},
    {"bmp", input::bmp, display::none, 0},
    {"tiff", input::tiff, display::none, 7},
    {"webp", input::webp, display::none, 0},
    {"gif", input::gif, display::x24, 0},
    {"jpeg", input::jpeg, display::none, 0},
    {"jpeg_16bit_display", input::jpeg, display::x16, 0},
};
INSTANTIATE_TEST_SUITE_P(Inputs, Formats, ::testing::ValuesIn(format_cases),
                         [](const ::testing::TestParamInfo<format_case> &info) {
                             return std::string(info.param.name);
                         });

// Without a screen the dummy driver stands in, set up to give exactly what a
// 24-bit display gives, with nothing on standard error.
TEST(Display, NoScreenGivesWhatA24BitDisplayGives)
{
    image sheet = motif_sheet(77, 8, 8, 5, 5);
    temp_dir plain, shown;
    write_png_file(plain / "sheet.png", sheet, png_kind::rgb);
    write_png_file(shown / "sheet.png", sheet, png_kind::rgb);

    run_result headless = run_tilecut(plain.path, {"sheet.png", "0"}, on(display::none));
    run_result on_screen = run_tilecut(shown.path, {"sheet.png", "0"}, on(display::x24));

    EXPECT_EQ(headless.status, 0);
    EXPECT_EQ(headless.err, "");
    EXPECT_EQ(headless.out, on_screen.out);
    std::vector<std::string> names = list_dir(plain.path);
    EXPECT_EQ(names, list_dir(shown.path));
    for (const std::string &name : names)
        EXPECT_EQ(read_file(plain / name), read_file(shown / name)) << name;
}

// SDL 1.2 cannot convert to a display of 10-bit channels; tilecut must not
// give black tiles there but what a 24-bit display gives, byte for byte.
TEST(Display, A30BitDisplayGivesWhatA24BitDisplayGives)
{
    image sheet = motif_sheet(78, 8, 8, 5, 5);
    temp_dir deep, shown;
    write_png_file(deep / "sheet.png", sheet, png_kind::rgb);
    write_png_file(shown / "sheet.png", sheet, png_kind::rgb);

    run_result on_30 = run_tilecut(deep.path, {"sheet.png", "0"}, on(display::x30));
    run_result on_24 = run_tilecut(shown.path, {"sheet.png", "0"}, on(display::x24));

    EXPECT_EQ(on_30.status, 0);
    EXPECT_EQ(on_30.out, on_24.out);
    std::vector<std::string> names = list_dir(deep.path);
    EXPECT_GT(names.size(), 4u);
    EXPECT_EQ(names, list_dir(shown.path));
    for (const std::string &name : names)
        EXPECT_EQ(read_file(deep / name), read_file(shown / name)) << name;
}

TEST(Display, On16BitsTheKeyColourIsContentAndComesOutAs565)
{
    temp_dir dir;
    image sheet = blank_sheet(64, 32);
    write_png_file(dir / "sheet.png", sheet, png_kind::rgb);

    run_result result = run_tilecut(dir.path, {"sheet.png", "0"}, on(display::x16));

    EXPECT_EQ(result.out, "Saving 0.png\n"
                          "Checking if 1.png is a duplicate of 0.png\n"
                          "Image is a duplicate\n");
    png_file tile = read_png_file(dir / "0.png");
    ASSERT_EQ(tile.error, "");
    EXPECT_TRUE(tile.picture == image(32, 32, as_565(KEY)));
}

// A display that cannot be opened, or a driver named by the user that does not
// exist, is an error, and not a reason to draw over the terminal.
TEST(Display, AScreenThatCannotBeHadEndsTheRun)
{
    for (const char *setting : {"DISPLAY=:4093", "SDL_VIDEODRIVER=no-such-driver"}) {
        SCOPED_TRACE(setting);
        temp_dir dir;
        image sheet = blank_sheet(32, 32);
        sheet.at(0, 0) = RED;
        write_png_file(dir / "sheet.png", sheet, png_kind::rgb);

        run_options options;
        options.env = {setting};
        run_result result = run_tilecut(dir.path, {"sheet.png", "0"}, options);

        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out.rfind("Could not initialize SDL: ", 0), 0u) << result.out;
        EXPECT_EQ(result.out.find('\033'), std::string::npos) << "escape codes in the output";
        EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"sheet.png"});
    }
}

// Remembering written tiles must change nothing: the same sheets cut while
// every earlier tile is read back from disk for every check give the same
// output and files, byte for byte. Only the number of pictures read differs.
TEST(ReadingBack, RememberedTilesGiveWhatReadingEveryTileBackGives)
{
    struct sheet_case {
        const char *name;
        image sheet;
        png_kind kind;
        display screen;
    } cases[] = {
        {"true colour", motif_sheet(5, 12, 10, 9, 3), png_kind::rgb, display::none},
        {"alpha on 16 bits", motif_sheet(6, 10, 8, 12, 0), png_kind::rgba, display::x16},
        {"palette on 24 bits", motif_sheet(7, 9, 9, 5, 17), png_kind::palette, display::x24},
        {"grey", motif_sheet(8, 10, 10, 7, 1, true), png_kind::grey, display::none},
    };
    for (const sheet_case &c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir remembered, reread, logs;
        write_png_file(remembered / "sheet.png", c.sheet, c.kind);
        write_png_file(reread / "sheet.png", c.sheet, c.kind);

        run_options counted = on(c.screen);
        counted.preload = FAULT_SHIM;
        counted.env = {"TILECUT_FAULT_COUNT_LOADS=" + (logs / "remembered")};
        run_result fast = run_tilecut(remembered.path, {"sheet.png", "-3"}, counted);
        counted.env = {"TILECUT_FAULT_COUNT_LOADS=" + (logs / "reread"),
                       "TILECUT_FAULT_STAT=changing"};
        run_result slow = run_tilecut(reread.path, {"sheet.png", "-3"}, counted);

        EXPECT_EQ(fast.status, 0);
        EXPECT_EQ(slow.status, 0);
        EXPECT_EQ(fast.out, slow.out);
        std::vector<std::string> names = list_dir(remembered.path);
        EXPECT_EQ(names, list_dir(reread.path));
        for (const std::string &name : names)
            EXPECT_EQ(read_file(remembered / name), read_file(reread / name)) << name;

        size_t checks = 0;
        for (size_t at = 0; (at = slow.out.find("Checking if", at)) != std::string::npos; at++)
            checks++;
        EXPECT_GT(checks, 50u);
        auto lines = [](const std::string &text) {
            return (size_t)std::count(text.begin(), text.end(), '\n');
        };
        EXPECT_EQ(lines(read_file(logs / "remembered")), 1u) << "only the sheet is read";
        EXPECT_EQ(lines(read_file(logs / "reread")), 1 + checks);
    }
}

}  // namespace
