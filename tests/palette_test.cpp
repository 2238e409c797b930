// --indexed through the built binary: each tile a palette PNG of the run's one palette, its
// colours in the order the tiles bring them and the empty one first, read back with libpng
// as entries and indices; the bit depth as small as the colours allow; more than 256 colours
// refused before anything is written; the palette as a GIMP palette file.
#include <gtest/gtest.h>
#include <png.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "support.h"

namespace {

// A palette PNG as libpng reads it: its bit depth, its entries (alpha 255
// past tRNS) and each pixel's index, one a byte.
struct palette_png {
    std::string error;
    int bit_depth = 0, colour_type = -1;
    std::vector<rgba> entries;
    bool has_trns = false;
    std::vector<uint8_t> indices;
};

palette_png read_palette_png(const std::string &path)
{
    palette_png out;
    FILE *file = fopen(path.c_str(), "rb");
    if (file == NULL) {
        out.error = "cannot open";
        return out;
    }
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, NULL, NULL, NULL);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        out.error = "libpng failed";
        png_destroy_read_struct(&png, &info, NULL);
        fclose(file);
        return out;
    }
    png_init_io(png, file);
    png_read_info(png, info);
    out.bit_depth = png_get_bit_depth(png, info);
    out.colour_type = png_get_color_type(png, info);
    png_colorp plte = NULL;
    int count = 0;
    if (png_get_PLTE(png, info, &plte, &count) != 0)
        for (int i = 0; i < count; i++)
            out.entries.push_back({plte[i].red, plte[i].green, plte[i].blue, 255});
    png_bytep alphas = NULL;
    int alpha_count = 0;
    if (png_get_tRNS(png, info, &alphas, &alpha_count, NULL) != 0) {
        out.has_trns = true;
        for (int i = 0; i < alpha_count && i < count; i++)
            out.entries[(size_t)i].a = alphas[i];
    }
    png_set_packing(png);  // an index a byte
    png_read_update_info(png, info);
    int width = (int)png_get_image_width(png, info), height = (int)png_get_image_height(png, info);
    out.indices.resize((size_t)width * height);
    for (int y = 0; y < height; y++)
        png_read_row(png, out.indices.data() + (size_t)y * width, NULL);
    png_destroy_read_struct(&png, &info, NULL);
    fclose(file);
    return out;
}

// A palette PNG written as given: its PLTE (the entries' RGB), a tRNS of
// the first `alphas` entries' alpha, and each pixel's index, at 8 bits.
struct palette_sheet {
    std::vector<rgba> entries;
    int alphas = 0;
    int width = 0, height = 0;
    std::vector<uint8_t> indices;
    bool interlaced = false;
};

void write_palette_sheet(const std::string &path, const palette_sheet &sheet)
{
    FILE *file = fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, NULL, NULL, NULL);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        fclose(file);
        FAIL() << "libpng failed writing " << path;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, sheet.width, sheet.height, 8, PNG_COLOR_TYPE_PALETTE,
                 sheet.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    std::vector<png_color> plte;
    std::vector<png_byte> alphas;
    for (size_t i = 0; i < sheet.entries.size(); i++) {
        plte.push_back({sheet.entries[i].r, sheet.entries[i].g, sheet.entries[i].b});
        if ((int)i < sheet.alphas)
            alphas.push_back(sheet.entries[i].a);
    }
    png_set_PLTE(png, info, plte.data(), (int)plte.size());
    if (!alphas.empty())
        png_set_tRNS(png, info, alphas.data(), (int)alphas.size(), NULL);
    std::vector<png_bytep> rows;
    for (int y = 0; y < sheet.height; y++)
        rows.push_back((png_bytep)&sheet.indices[(size_t)y * sheet.width]);
    png_set_rows(png, info, rows.data());
    png_write_png(png, info, PNG_TRANSFORM_IDENTITY, NULL);
    png_destroy_write_struct(&png, &info);
    fclose(file);
}

// The 4 x 4 block at `x`, `y` of a palette sheet: its indices, padded
// with `pad` past the sheet's edge.
std::vector<uint8_t> block_indices(const palette_sheet &sheet, int x, int y, uint8_t pad)
{
    std::vector<uint8_t> out;
    for (int dy = 0; dy < 4; dy++)
        for (int dx = 0; dx < 4; dx++)
            out.push_back(x + dx < sheet.width && y + dy < sheet.height
                              ? sheet.indices[(size_t)(y + dy) * sheet.width + x + dx]
                              : pad);
    return out;
}

// The sheet as a viewer shows it, each pixel its entry's colour.
rgba_image palette_picture(const palette_sheet &sheet)
{
    rgba_image out(sheet.width, sheet.height, {0, 0, 0, 0});
    for (size_t i = 0; i < sheet.indices.size(); i++) {
        rgba e = sheet.entries[sheet.indices[i]];
        out.pixels[i] = {e.r, e.g, e.b, (int)sheet.indices[i] < sheet.alphas ? e.a : (uint8_t)255};
    }
    return out;
}

rgb colour_number(int k)
{
    return {(uint8_t)(k * 37 % 251), (uint8_t)(k * 11 % 239), (uint8_t)(k % 200)};
}

// For each count of colours, a sheet of 4 x 4 blocks whose colours come
// block by block, a repeat and an empty block among them: the tiles' palette
// is the key and those colours in that order, at the smallest bit depth (or
// 8 with --indexed=8),
// each pixel the index of its colour, and the palette file lists them.
TEST(Indexed, TilesShareThePaletteInTheOrderTheColoursCome)
{
    struct depth_case {
        int colours;  // besides the key
        int bit_depth;
        const char *option;
    };
    for (const depth_case &c : std::vector<depth_case>{
             {1, 1, "--indexed"}, {2, 2, "--indexed"}, {3, 2, "--indexed"}, {4, 4, "--indexed"},
             {15, 4, "--indexed"}, {16, 8, "--indexed"}, {200, 8, "--indexed"},
             {255, 8, "--indexed"}, {1, 8, "--indexed=8"}, {15, 8, "--indexed=8"}}) {
        SCOPED_TRACE(std::to_string(c.colours) + " " + c.option);
        temp_dir dir;
        // Blocks of 4 x 4 in a row: colour k at pixel k % 16 of block k / 16, the
        // rest of a block its first colour; then a repeat of block 0 and an empty block.
        int blocks = (c.colours + 15) / 16;
        image sheet((blocks + 2) * 4, 4, KEY);
        for (int b = 0; b < blocks; b++)
            for (int p = 0; p < 16; p++) {
                int k = std::min(b * 16 + p, c.colours - 1);
                if (b * 16 + p >= c.colours)
                    k = b * 16;
                sheet.at(b * 4 + p % 4, p / 4) = colour_number(k);
            }
        // A key pixel in the first block, where it has room for one.
        if (c.colours < 16)
            sheet.at(3, 3) = KEY;
        for (int y = 0; y < 4; y++)
            for (int x = 0; x < 4; x++)
                sheet.at(blocks * 4 + x, y) = sheet.at(x, y);
        write_png_file(dir / "sheet.png", sheet, png_kind::rgb);
        run_result plain = run_tilecut(dir.path, {"-t", "4", "-o", "plain", "sheet.png"});
        ASSERT_EQ(plain.status, 0) << plain.err;
        run_result run = run_tilecut(dir.path, {"-t", "4", c.option, "-o", "out", "sheet.png"});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, plain.out);
        std::vector<rgba> expected = {{KEY.r, KEY.g, KEY.b, 255}};
        std::string gpl = "GIMP Palette\nName: tiles\nColumns: 16\n#\n";
        char line[64];
        snprintf(line, sizeof line, "%3d %3d %3d\t0\n", KEY.r, KEY.g, KEY.b);
        gpl += line;
        for (int k = 0; k < c.colours; k++) {
            rgb p = colour_number(k);
            expected.push_back({p.r, p.g, p.b, 255});
            snprintf(line, sizeof line, "%3d %3d %3d\t%d\n", p.r, p.g, p.b, k + 1);
            gpl += line;
        }
        EXPECT_EQ(read_file(dir / "out/tiles.gpl"), gpl);
        std::vector<std::string> names = list_dir(dir / "out");
        ASSERT_EQ(names.size(), (size_t)blocks + 1);
        for (int b = 0; b < blocks; b++) {
            std::string name = std::to_string(b) + ".png";
            palette_png tile = read_palette_png(dir / ("out/" + name));
            ASSERT_EQ(tile.error, "");
            EXPECT_EQ(tile.colour_type, PNG_COLOR_TYPE_PALETTE);
            EXPECT_EQ(tile.bit_depth, c.bit_depth);
            EXPECT_FALSE(tile.has_trns);
            EXPECT_TRUE(tile.entries == expected);
            png_file want = read_png_file(dir / ("plain/" + name));
            ASSERT_EQ(want.error, "");
            for (size_t i = 0; i < 16; i++) {
                rgb p = want.picture.pixels[i];
                ASSERT_LT(tile.indices[i], expected.size());
                const rgba &e = expected[tile.indices[i]];
                EXPECT_TRUE(e.r == p.r && e.g == p.g && e.b == p.b) << name << " pixel " << i;
            }
        }
    }
}

// With a map the tiles are RGBA: entry 0 is clear (tRNS), the key pixels
// take it; the atlas is a palette PNG of the same palette; and Tiled draws
// the map as the sheet.
TEST(Indexed, AMapsTilesAndAtlasHaveTheClearEntryFirst)
{
    for (const std::vector<std::string> &form : std::vector<std::vector<std::string>>{
             {}, {"--atlas"}, {"--atlas", "--extrude=2", "--columns=3"}}) {
        SCOPED_TRACE(testing::PrintToString(form));
        temp_dir dir;
        image sheet = motif_sheet(5, 6, 4, 5);
        write_png_file(dir / "level.png", sheet, png_kind::rgb);
        std::vector<std::string> args = form;
        args.insert(args.end(), {"--indexed", "-m", "tmx", "-f", "-o", "out", "level.png"});
        run_result run = run_tilecut(dir.path, args);
        ASSERT_EQ(run.status, 0) << run.err;
        palette_png first = read_palette_png(dir / "out/0.png");
        ASSERT_EQ(first.error, "");
        ASSERT_TRUE(first.has_trns);
        ASSERT_GT(first.entries.size(), 1u);
        EXPECT_EQ(first.entries[0].a, 0);
        for (size_t i = 1; i < first.entries.size(); i++)
            EXPECT_EQ(first.entries[i].a, 255);
        std::string gpl = read_file(dir / "out/tiles.gpl");
        EXPECT_EQ(gpl.substr(0, gpl.find('\n', 40) + 1),
                  "GIMP Palette\nName: tiles\nColumns: 16\n#\n  0   0   0\tclear 0\n");
        if (!form.empty()) {
            palette_png atlas = read_palette_png(dir / "out/tiles.png");
            ASSERT_EQ(atlas.error, "");
            EXPECT_EQ(atlas.colour_type, PNG_COLOR_TYPE_PALETTE);
            EXPECT_EQ(atlas.bit_depth, first.bit_depth);
            EXPECT_TRUE(atlas.entries == first.entries);
        }
        std::string error;
        rgba_image render = render_map(dir / "out/level.tmx", &error);
        ASSERT_EQ(error, "");
        rgba_image drawn(sheet.width, sheet.height, {0, 0, 0, 0});
        for (size_t i = 0; i < sheet.pixels.size(); i++)
            if (!(sheet.pixels[i] == KEY))
                drawn.pixels[i] = {sheet.pixels[i].r, sheet.pixels[i].g, sheet.pixels[i].b, 255};
        EXPECT_EQ(render_difference(drawn, render), "");
    }
}

// With --alpha an entry keeps its colour's alpha: tRNS holds each entry's,
// up to the last that is not opaque, and the pixels read back as they were.
TEST(Indexed, PartTransparentColoursKeepTheirAlpha)
{
    temp_dir dir;
    rgba_image sheet(8, 4, {0, 0, 0, 0});
    rgba colours[] = {{10, 20, 30, 255}, {200, 100, 0, 128}, {5, 5, 5, 255}};
    for (int x = 0; x < 8; x++)
        for (int y = 0; y < 4; y++)
            if (x < 7 || y < 3)
                sheet.at(x, y) = colours[(x + y) % 3];
    write_rgba_png_file(dir / "glass.png", sheet, png_kind::rgba);
    run_result run = run_tilecut(dir.path, {"-t", "4", "--alpha", "--indexed", "-o", "out",
                                            "glass.png"});
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<rgba> expected = {{0, 0, 0, 0}, colours[0], colours[1], colours[2]};
    for (int t = 0; t < 2; t++) {
        palette_png tile = read_palette_png(dir / ("out/" + std::to_string(t) + ".png"));
        ASSERT_EQ(tile.error, "");
        EXPECT_EQ(tile.bit_depth, 2);
        EXPECT_TRUE(tile.entries == expected);
        for (int y = 0; y < 4; y++)
            for (int x = 0; x < 4; x++)
                EXPECT_TRUE(expected[tile.indices[(size_t)y * 4 + x]] == sheet.at(t * 4 + x, y))
                    << t << " " << x << "," << y;
    }
}

// 1 x 1 tiles of distinct colours: the key and 255 of them fill the
// palette; the block that brings one more fails the run, which writes nothing.
TEST(Indexed, MoreThan256ColoursAreRefused)
{
    struct over_case {
        std::vector<std::string> args;
        int colours, fails_at;  // -1: fits
    };
    for (const over_case &c : std::vector<over_case>{{{}, 255, -1},
                                                     {{}, 256, 255},
                                                     {{}, 300, 255},
                                                     {{"-k", "none"}, 256, -1},
                                                     {{"-k", "none"}, 257, 256},
                                                     {{"-m", "tmj"}, 290, 255}}) {
        SCOPED_TRACE(testing::PrintToString(c.args) + " " + std::to_string(c.colours));
        temp_dir dir;
        image line(c.colours, 1, KEY);
        for (int x = 0; x < c.colours; x++)
            line.at(x, 0) = {(uint8_t)x, (uint8_t)(x >> 8), 9};
        write_png_file(dir / "line.png", line, png_kind::rgb);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-t", "1", "--indexed", "-o", "out/deep", "line.png"});
        run_result run = run_tilecut(dir.path, args);
        if (c.fails_at < 0) {
            EXPECT_EQ(run.status, 0) << run.err;
            palette_png last = read_palette_png(dir / ("out/deep/" + std::to_string(c.colours - 1) + ".png"));
            EXPECT_EQ(last.bit_depth, 8);
            EXPECT_EQ(last.entries.size(), 256u);
            EXPECT_EQ(last.indices, std::vector<uint8_t>{255});
            continue;
        }
        bool keyed = c.args.empty() || c.args[0] != "-k";
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "tilecut: line.png: the block at " + std::to_string(c.fails_at) +
                               ",0 brings the 257th colour: the tiles need " +
                               std::to_string(c.colours + (keyed ? 1 : 0)) +
                               " colours, more than the 256 of a palette (--indexed)\n");
        EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"line.png"});
    }
}

// Sheets that are palette PNGs of one palette: the tiles keep it whole (its
// unused entries too) in its order, at the depth its length needs, each
// pixel its index; a colour it holds twice its first entry. The tRNS is
// what the tiles show: kept with --alpha, the key's entry clear in a map's
// tiles. Where the sheets' palettes differ, a sheet has none, or the tiles'
// empty space has no entry, the tiles have the run's palette, the key first.
TEST(Indexed, PaletteSheetsKeepTheirPalette)
{
    const rgba red = {200, 10, 10, 255}, green = {10, 200, 10, 255}, blue = {10, 10, 200, 255},
               grey = {50, 50, 50, 255}, yellow = {250, 250, 0, 255},
               key = {KEY.r, KEY.g, KEY.b, 255};
    // Two blocks of 4 x 4, the second cut short where the sheet is 6 wide:
    // entries 0, 1, 2 and 4 (red again) in the first, 5 and 1 in the second.
    auto level = [](std::vector<rgba> entries, int width) {
        palette_sheet sheet;
        sheet.entries = entries;
        sheet.width = width;
        sheet.height = 4;
        for (int y = 0; y < 4; y++)
            for (int x = 0; x < width; x++)
                sheet.indices.push_back(x < 4 ? (uint8_t)((x + y) % 4 == 3 ? 4 : (x + y) % 4 % 3)
                                              : (uint8_t)((x + y) % 2 == 0 ? 5 : 1));
        return sheet;
    };
    palette_sheet plain = level({red, green, blue, grey, red, yellow}, 8);
    palette_sheet see_through = plain;
    see_through.entries[1].a = 128;
    see_through.entries[3].a = 0;
    see_through.alphas = 4;
    palette_sheet keyed = level({red, green, blue, key, red, yellow}, 6);
    palette_sheet unkeyed = level({red, green, blue, grey, red, yellow}, 6);
    palette_sheet other = plain;
    other.entries[3] = {51, 50, 50, 255};
    palette_sheet interlaced = plain;
    interlaced.interlaced = true;
    palette_sheet small = plain;
    small.entries = {red, green, blue, grey, red, yellow, grey, grey, grey, grey, grey, grey,
                     grey, grey, grey, grey, grey};
    struct keep_case {
        const char *name;
        std::vector<std::string> args;
        palette_sheet first;
        const palette_sheet *second;  // NULL: one sheet; &plain with `true_colour`: an RGB copy
        bool true_colour;
        bool kept;
        int bit_depth;
        std::vector<uint8_t> alphas;  // the tiles' tRNS, when kept
    };
    for (const keep_case &c : std::vector<keep_case>{
             {"one sheet", {}, plain, NULL, false, true, 4, {}},
             {"two sheets", {}, plain, &plain, false, true, 4, {}},
             {"interlaced", {}, interlaced, &plain, false, true, 4, {}},
             {"17 entries", {}, small, NULL, false, true, 8, {}},
             {"key pads", {}, keyed, NULL, false, true, 4, {}},
             {"key clear in a map's tiles", {"-m", "tmx"}, keyed, NULL, false, true, 4,
              {255, 255, 255, 0}},
             {"and its atlas", {"-m", "tmx", "--atlas"}, keyed, NULL, false, true, 4,
              {255, 255, 255, 0}},
             {"alpha", {"--alpha"}, see_through, NULL, false, true, 4, {255, 128, 255, 0}},
             {"alpha lost", {}, see_through, NULL, false, true, 4, {}},
             {"no key to pad with", {}, unkeyed, NULL, false, false, 0, {}},
             {"palettes differ", {}, plain, &other, false, false, 0, {}},
             {"a sheet in true colour", {}, plain, &plain, true, false, 0, {}}}) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        write_palette_sheet(dir / "a.png", c.first);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-t", "4", "--indexed", "-o", "out", "a.png"});
        if (c.second != NULL && c.true_colour)
            write_rgba_png_file(dir / "b.png", palette_picture(*c.second), png_kind::rgb);
        else if (c.second != NULL)
            write_palette_sheet(dir / "b.png", *c.second);
        if (c.second != NULL)
            args.push_back("b.png");
        run_result run = run_tilecut(dir.path, args);
        ASSERT_EQ(run.status, 0) << run.err;
        std::vector<std::string> tiles;
        for (const std::string &name : list_dir(dir / "out"))
            if (name.size() > 4 && name[0] >= '0' && name[0] <= '9')
                tiles.push_back(name);
        ASSERT_EQ(tiles.size(), 2u);
        for (int t = 0; t < 2; t++) {
            SCOPED_TRACE(t);
            palette_png tile = read_palette_png(dir / ("out/" + std::to_string(t) + ".png"));
            ASSERT_EQ(tile.error, "");
            EXPECT_EQ(tile.colour_type, PNG_COLOR_TYPE_PALETTE);
            if (!c.kept) {
                // The run's palette: the key, then the colours as they come.
                ASSERT_FALSE(tile.entries.empty());
                EXPECT_TRUE(tile.entries[0] == key);
                EXPECT_EQ(tile.entries.size(), 5u);
                continue;
            }
            std::vector<rgba> entries = c.first.entries;
            for (size_t i = 0; i < entries.size(); i++)
                entries[i].a = i < c.alphas.size() ? c.alphas[i] : 255;
            EXPECT_TRUE(tile.entries == entries) << testing::PrintToString(tile.entries.size());
            EXPECT_EQ(tile.has_trns, !c.alphas.empty());
            EXPECT_EQ(tile.bit_depth, c.bit_depth);
            std::vector<uint8_t> want = block_indices(c.first, t * 4, 0, 3);
            for (uint8_t &index : want)
                index = index == 4 ? 0 : index;  // red's first entry
            EXPECT_EQ(tile.indices, want);
        }
        if (c.args.empty() || c.args[0] != "-m")
            continue;
        if (c.args.size() > 2) {
            palette_png atlas = read_palette_png(dir / "out/tiles.png");
            ASSERT_EQ(atlas.error, "");
            EXPECT_TRUE(atlas.entries == read_palette_png(dir / "out/0.png").entries);
            EXPECT_EQ(atlas.bit_depth, c.bit_depth);
        }
        std::string error;
        rgba_image render = render_map(dir / "out/a.tmx", &error);
        ASSERT_EQ(error, "");
        // The map is of whole blocks: past the sheet's edge is clear, as the key is.
        rgba_image picture = palette_picture(c.first), drawn(8, 4, {0, 0, 0, 0});
        for (int y = 0; y < 4; y++)
            for (int x = 0; x < picture.width; x++)
                if (!(picture.at(x, y) == key))
                    drawn.at(x, y) = picture.at(x, y);
        EXPECT_EQ(render_difference(drawn, render), "");
    }
}

// With --indexed a preview is a palette PNG where its colours fit one: the
// tiles' entries first, then those the preview paints, drawn as the preview
// of the same run without --indexed; past 256 colours it is RGB, as that one.
TEST(Indexed, PreviewsAreOfAPaletteWhereTheirColoursFit)
{
    struct preview_case {
        const char *name;
        std::vector<std::string> args;
        int colours;  // of the sheet's blocks, besides the key; 0: a motif sheet
        bool palette;
    };
    for (const preview_case &c : std::vector<preview_case>{
             {"a motif sheet", {}, 0, true},
             {"with a map and repeats", {"-m", "tmx", "-f"}, 0, true},
             {"past --max-tiles", {"--max-tiles=3"}, 0, true},
             {"at 8 bits", {"--indexed=8"}, 0, true},
             {"with --alpha", {"--alpha"}, 3, true},
             {"too many colours", {}, 250, false}}) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        if (c.colours == 0) {
            write_png_file(dir / "level.png", motif_sheet(5, 6, 4, 5), png_kind::rgb);
        } else {
            rgba_image sheet(c.colours * 4, 8, {0, 0, 0, 0});
            for (int k = 0; k < c.colours; k++)
                for (int y = 0; y < 4; y++)
                    for (int x = 0; x < 4; x++) {
                        rgb p = colour_number(k + (x + y) % 3);
                        sheet.at(k * 4 + x, y) = {p.r, p.g, p.b, (uint8_t)(x == 0 ? 128 : 255)};
                    }
            write_rgba_png_file(dir / "level.png", sheet, png_kind::rgba);
        }
        std::vector<std::string> plain_args = c.args, args = c.args;
        plain_args.erase(std::remove(plain_args.begin(), plain_args.end(), "--indexed=8"),
                         plain_args.end());
        const char *size = c.colours == 0 ? "16" : "4";
        plain_args.insert(plain_args.end(), {"-t", size, "--preview", "-o", "plain", "level.png"});
        if (args.empty() || args[0] != "--indexed=8")
            args.push_back("--indexed");
        args.insert(args.end(), {"-t", size, "--preview", "-o", "out", "level.png"});
        // Past the budget the previews are written and the run fails.
        int status = c.args.empty() || c.args[0] != "--max-tiles=3" ? 0 : 1;
        run_result plain = run_tilecut(dir.path, plain_args);
        ASSERT_EQ(plain.status, status) << plain.err;
        run_result run = run_tilecut(dir.path, args);
        ASSERT_EQ(run.status, status) << run.err;
        rgba_png_file want = read_rgba_png_file(dir / "plain/level.preview.png");
        rgba_png_file got = read_rgba_png_file(dir / "out/level.preview.png");
        ASSERT_EQ(want.error, "");
        ASSERT_EQ(got.error, "");
        EXPECT_TRUE(got.picture == want.picture);
        ASSERT_EQ(got.colour_type, c.palette ? PNG_COLOR_TYPE_PALETTE : PNG_COLOR_TYPE_RGB);
        if (!c.palette)
            continue;
        palette_png preview = read_palette_png(dir / "out/level.preview.png");
        EXPECT_FALSE(preview.has_trns);
        EXPECT_EQ(preview.bit_depth, c.args.empty() || c.args[0] != "--indexed=8"
                                         ? (preview.entries.size() <= 16 ? 4 : 8) : 8);
        if (status != 0)
            continue;
        palette_png tile = read_palette_png(dir / "out/0.png");
        ASSERT_LE(tile.entries.size(), preview.entries.size());
        for (size_t e = 0; e < tile.entries.size(); e++) {
            rgba a = tile.entries[e], b = preview.entries[e];
            EXPECT_TRUE(a.r == b.r && a.g == b.g && a.b == b.b) << e;
        }
    }
}

// An atlas's blank slots look as they do without --indexed: black with
// --key none, clear else. A colour the tiles lack is
// added at the end of the atlas's palette alone; with no room left there
// the atlas is written in true colour.
TEST(Indexed, AnAtlasesBlankSlotsLookAsInTrueColour)
{
    struct blank_case {
        const char *name;
        std::vector<std::string> args;
        int blocks;       // of 2 x 2 pixels, each of its own colours
        bool black_tile;  // the first block is black
        int colour_type;  // of the atlas
        int added;        // entries the atlas has past the tiles'
    };
    for (const blank_case &c : std::vector<blank_case>{
             {"--key none", {"-k", "none"}, 3, false, PNG_COLOR_TYPE_PALETTE, 1},
             {"--key none, a black tile", {"-k", "none"}, 3, true, PNG_COLOR_TYPE_PALETTE, 0},
             {"--key none, no room", {"-k", "none", "--columns=5"}, 64, false,
              PNG_COLOR_TYPE_RGB, 0},
             {"the key clear", {}, 3, false, PNG_COLOR_TYPE_PALETTE, 0},
             {"--alpha", {"--alpha"}, 3, false, PNG_COLOR_TYPE_PALETTE, 0}}) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        image sheet(c.blocks * 2, 2, KEY);
        for (int b = 0; b < c.blocks; b++)
            for (int p = 0; p < 4; p++)
                sheet.at(b * 2 + p % 2, p / 2) =
                    c.black_tile && b == 0 ? rgb{0, 0, 0} : rgb{(uint8_t)(b * 4 + p), 100, 1};
        write_png_file(dir / "level.png", sheet, png_kind::rgb);
        std::vector<std::string> plain_args = c.args, args = c.args;
        plain_args.insert(plain_args.end(),
                          {"-t", "2", "-m", "tmx", "--atlas", "-o", "plain", "level.png"});
        args.insert(args.end(),
                    {"-t", "2", "-m", "tmx", "--atlas", "--indexed", "-o", "out", "level.png"});
        run_result plain = run_tilecut(dir.path, plain_args);
        ASSERT_EQ(plain.status, 0) << plain.err;
        run_result run = run_tilecut(dir.path, args);
        ASSERT_EQ(run.status, 0) << run.err;
        rgba_png_file want = read_rgba_png_file(dir / "plain/tiles.png");
        rgba_png_file got = read_rgba_png_file(dir / "out/tiles.png");
        ASSERT_EQ(want.error, "");
        ASSERT_EQ(got.error, "");
        EXPECT_TRUE(got.picture == want.picture);
        ASSERT_EQ(got.colour_type, c.colour_type);
        if (c.colour_type != PNG_COLOR_TYPE_PALETTE)
            continue;
        palette_png atlas = read_palette_png(dir / "out/tiles.png");
        palette_png tile = read_palette_png(dir / "out/0.png");
        EXPECT_EQ(atlas.entries.size(), tile.entries.size() + (size_t)c.added);
    }
}

// --append keeps the palette of the tiles there, the sheets' own or the
// run's, and adds new colours at its end: the tiles there stay as they were,
// byte for byte, the new ones carry the palette grown, and the maps of both
// runs draw as their sheets, the atlas rewritten with the palette grown.
TEST(Indexed, AppendAddsNewColoursAtThePalettesEnd)
{
    const rgba red = {200, 10, 10, 255}, green = {10, 200, 10, 255}, grey = {50, 50, 50, 255},
               blue = {10, 10, 200, 255}, key = {KEY.r, KEY.g, KEY.b, 255};
    // The first run's sheet: a red block and a green one, on a palette of
    // the key, red, an unused grey and green.
    palette_sheet first;
    first.entries = {key, red, grey, green};
    first.width = 12;
    first.height = 4;
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 12; x++)
            first.indices.push_back(x < 4 ? 1 : x < 8 ? 3 : 0);
    // The second's, in true colour: the green block again, and one of blue and red.
    image second(8, 4, {green.r, green.g, green.b});
    fill(second, 4, 0, 4, 4, {blue.r, blue.g, blue.b});
    second.at(5, 1) = {red.r, red.g, red.b};
    struct append_case {
        const char *name;
        std::vector<std::string> args;
        bool palette_sheet;  // the first sheet: the palette PNG, else an RGB copy of it
        std::vector<rgba> before, after;
    };
    const rgba clear = {0, 0, 0, 0}, clear_key = {KEY.r, KEY.g, KEY.b, 0};
    for (const append_case &c : std::vector<append_case>{
             {"the sheet's palette", {}, true, {key, red, grey, green},
              {key, red, grey, green, blue}},
             {"the run's palette", {}, false, {key, red, green}, {key, red, green, blue}},
             {"a map's, with an atlas", {"-m", "tmx", "--atlas"}, false, {clear, red, green},
              {clear, red, green, blue}},
             {"a map's, the sheet's palette", {"-m", "tmx"}, true, {clear_key, red, grey, green},
              {clear_key, red, grey, green, blue}}}) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        rgba_image first_picture = palette_picture(first);
        if (c.palette_sheet)
            write_palette_sheet(dir / "one.png", first);
        else
            write_rgba_png_file(dir / "one.png", first_picture, png_kind::rgb);
        write_png_file(dir / "two.png", second, png_kind::rgb);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-t", "4", "--indexed", "-o", "out", "one.png"});
        run_result run = run_tilecut(dir.path, args);
        ASSERT_EQ(run.status, 0) << run.err;
        std::map<std::string, std::string> before = files_in(dir / "out");
        palette_png tile = read_palette_png(dir / "out/0.png");
        EXPECT_TRUE(tile.entries == c.before);
        args = c.args;
        args.insert(args.end(), {"-t", "4", "--indexed", "--append", "-o", "out", "two.png"});
        run = run_tilecut(dir.path, args);
        ASSERT_EQ(run.status, 0) << run.err;
        std::map<std::string, std::string> after = files_in(dir / "out");
        for (const char *name : {"0.png", "1.png"})
            EXPECT_EQ(after[name], before[name]) << name;
        EXPECT_EQ(after.count("3.png"), 0u);
        palette_png added = read_palette_png(dir / "out/2.png");
        ASSERT_EQ(added.error, "");
        EXPECT_TRUE(added.entries == c.after) << added.entries.size();
        EXPECT_EQ(added.bit_depth, c.after.size() <= 4 ? 2 : 4);
        std::vector<uint8_t> want(16, (uint8_t)(c.after.size() - 1));
        want[5] = 1;
        EXPECT_EQ(added.indices, want);
        std::string gpl = read_file(dir / "out/tiles.gpl");
        EXPECT_EQ(std::count(gpl.begin(), gpl.end(), '\n'), 4 + (long)c.after.size());
        if (c.args.empty())
            continue;
        if (c.args.size() > 2) {
            palette_png atlas = read_palette_png(dir / "out/tiles.png");
            EXPECT_TRUE(atlas.entries == c.after);
        }
        for (const char *map : {"one", "two"}) {
            std::string error;
            rgba_image render = render_map(dir / ("out/" + std::string(map) + ".tmx"), &error);
            ASSERT_EQ(error, "");
            rgba_image drawn = first_picture;
            if (map[1] == 'w') {
                drawn = rgba_image(8, 4, clear);
                for (size_t i = 0; i < second.pixels.size(); i++)
                    drawn.pixels[i] = {second.pixels[i].r, second.pixels[i].g,
                                       second.pixels[i].b, 255};
            }
            for (rgba &p : drawn.pixels)
                if (p == key)
                    p = clear;
            EXPECT_EQ(render_difference(drawn, render), "") << map;
        }
    }
}

// What --append with --indexed refuses, before anything is written: tiles
// there that are not palette PNGs, or of two palettes, and a 257th colour
// in all.
TEST(Indexed, AppendRefusesWhatTheTilesThereCannotShare)
{
    struct refusal {
        const char *name;
        std::vector<std::string> first_args;
        int first_colours, second_colours;
        std::string err;
    };
    for (const refusal &c : std::vector<refusal>{
             {"tiles in true colour", {}, 2, 1,
              "tilecut: out/0.png is not a palette PNG: --indexed with --append adds to the "
              "palette of the tiles there; leave out --indexed, or cut into another directory\n"},
             {"a 257th colour", {"--indexed"}, 255, 2,
              "tilecut: two.png: the block at 1,0 brings the 257th colour: the tiles need 257 "
              "colours, more than the 256 of a palette (--indexed)\n"}}) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        image one(c.first_colours, 1, KEY), two(c.second_colours, 1, KEY);
        for (int x = 0; x < c.first_colours; x++)
            one.at(x, 0) = {(uint8_t)x, 1, 2};
        // The first colour again, then new ones.
        for (int x = 0; x < c.second_colours; x++)
            two.at(x, 0) = {(uint8_t)(x == 0 ? 0 : 200 + x), x == 0 ? (uint8_t)1 : (uint8_t)9, 2};
        write_png_file(dir / "one.png", one, png_kind::rgb);
        write_png_file(dir / "two.png", two, png_kind::rgb);
        std::vector<std::string> args = c.first_args;
        args.insert(args.end(), {"-t", "1", "-o", "out", "one.png"});
        run_result run = run_tilecut(dir.path, args);
        ASSERT_EQ(run.status, 0) << run.err;
        std::map<std::string, std::string> before = files_in(dir / "out");
        run = run_tilecut(dir.path, {"-t", "1", "--indexed", "--append", "-o", "out", "two.png"});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, c.err);
        EXPECT_TRUE(files_in(dir / "out") == before);
    }
    // Two palettes, neither the start of the other.
    temp_dir dir;
    write_png_file(dir / "a.png", image(1, 1, {1, 2, 3}), png_kind::rgb);
    write_png_file(dir / "b.png", image(1, 1, {4, 5, 6}), png_kind::rgb);
    ASSERT_EQ(run_tilecut(dir.path, {"-t", "1", "--indexed", "-o", "x", "a.png"}).status, 0);
    ASSERT_EQ(run_tilecut(dir.path, {"-t", "1", "--indexed", "-o", "out", "b.png"}).status, 0);
    ASSERT_EQ(rename((dir / "x/0.png").c_str(), (dir / "out/1.png").c_str()), 0);
    run_result run = run_tilecut(dir.path, {"-t", "1", "--indexed", "--append", "-o", "out",
                                            "a.png"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "tilecut: out/1.png has another palette than out/0.png: --indexed with "
                       "--append adds to the one palette of the tiles there; cut into another "
                       "directory\n");
}

// Sub-palettes: colour j of group g, never the key.
rgb group_colour(int g, int j)
{
    return {(uint8_t)(40 + g * 13), (uint8_t)(j * 16 + 5), (uint8_t)(g * 7 + j * 3)};
}

// An 8 x 8 block of `count` colours of group g from colour `first` on,
// each of them somewhere, some pixels key; `seed` tells blocks apart.
void draw_group_block(image *sheet, int bx, int by, int g, int first, int count, int seed)
{
    for (int p = 0; p < 64; p++) {
        bool key = p >= 48 && (p + seed) % 5 == 0;
        sheet->at(bx * 8 + p % 8, by * 8 + p / 8) =
            key ? KEY : group_colour(g, first + (p * 7 + seed) % count);
    }
}

// The value of tile `id`'s "palette" property in a tile set's text (TSX
// or TSJ, or a map that holds one), or in an LDtk project the tile's custom
// data {"palette":N}, or -1; the text read without its white space, which
// no format gives a meaning here.
int palette_property(const std::string &text, int id)
{
    std::string bare;
    for (char c : text)
        if (!isspace((unsigned char)c))
            bare += c;
    if (bare.find("\"customData\":") != std::string::npos) {
        // The tile's entry: its data, then its id, in any tile set of the project.
        std::string entry = "\",\"tileId\":" + std::to_string(id) + "}";
        std::string data = "{\"data\":\"{\\\"palette\\\":";
        for (size_t at = bare.find(entry); at != std::string::npos; at = bare.find(entry, at + 1)) {
            size_t begin = bare.rfind(data, at);
            if (begin != std::string::npos && bare.compare(at - 1, 1, "}") == 0 &&
                bare.find_first_not_of("0123456789", begin + data.size()) == at - 1)
                return atoi(bare.c_str() + begin + data.size());
        }
        return -1;
    }
    bool json = bare[0] == '{';
    std::string tile = json ? "{\"id\":" + std::to_string(id) + ","
                            : "<tileid=\"" + std::to_string(id) + "\">";
    size_t at = bare.find(tile);
    if (at == std::string::npos)
        return -1;
    std::string property = json ? "\"properties\":[{\"name\":\"palette\",\"type\":\"int\",\"value\":"
                                : "<properties><propertyname=\"palette\"type=\"int\"value=\"";
    size_t found = bare.find(property, at);
    size_t next = bare.find(json ? "{\"id\":" : "<tileid=", at + 1);
    if (found == std::string::npos || (next != std::string::npos && found > next))
        return -1;
    return atoi(bare.c_str() + found + property.size());
}

// Sheets built to fit exactly: G groups of C colours each (NES: 4 of 3,
// GBA-like: 16 of 15), a block of each group's C colours, then blocks of
// parts of them, a mirrored repeat and an empty block. Each sub-palette is
// one group, in the order the groups come, entry 0 clear; every pixel's
// index / M is its tile's "palette" property and picks the colour it had;
// the map beside the map names each cell's sub-palette, and Tiled draws
// the map as the sheet, in every form of map and tile set; an LDtk project
// gives each tile's as the tile's custom data, and Excalibur draws its level.
TEST(SubPalettes, SheetsBuiltToFitGiveEachTileItsGroup)
{
    struct fit_case {
        int groups, colours;
        std::vector<std::string> form;
        const char *map, *tile_set;
    };
    for (const fit_case &c : std::vector<fit_case>{
             {4, 3, {"-m", "tmx"}, "level.tmx", "tiles.tsx"},
             {4, 3, {"-m", "tmj", "--atlas"}, "level.tmj", "tiles.tsj"},
             {4, 3, {"-m", "tmx", "--atlas", "--embed", "--columns=3"}, "level.tmx", "level.tmx"},
             {4, 3, {"-m", "tmj", "--embed"}, "level.tmj", "level.tmj"},
             {16, 15, {"-m", "tmx", "--atlas"}, "level.tmx", "tiles.tsx"},
             {4, 3, {"-m", "ldtk"}, "tiles.ldtk", "tiles.ldtk"},
             {16, 15, {"-m", "ldtk"}, "tiles.ldtk", "tiles.ldtk"}}) {
        SCOPED_TRACE(std::to_string(c.groups) + " " + testing::PrintToString(c.form));
        temp_dir dir;
        int size = c.colours + 1;
        // Row 0 the whole groups, last group first so that the sub-palettes'
        // order is the sheet's and not the groups'; row 1 a part of each;
        // row 2 another part, a mirrored repeat of block 0 and an empty block.
        image sheet(c.groups * 8, 3 * 8, KEY);
        for (int b = 0; b < c.groups; b++) {
            int g = c.groups - 1 - b;
            draw_group_block(&sheet, b, 0, g, 0, c.colours, b);
            draw_group_block(&sheet, b, 1, (g + 1) % c.groups, 0, (c.colours + 1) / 2, b + 1);
            if (b >= 2)
                draw_group_block(&sheet, b, 2, (g + 2) % c.groups, c.colours / 2,
                                 c.colours - c.colours / 2, b + 2);
        }
        for (int y = 0; y < 8; y++)
            for (int x = 0; x < 8; x++)
                sheet.at(8 + 7 - x, 16 + y) = sheet.at(x, y);
        write_png_file(dir / "level.png", sheet, png_kind::rgb);
        std::vector<std::string> args = c.form;
        args.insert(args.end(), {"-t", "8", "-f", "--indexed", "--palettes=" + std::to_string(c.groups),
                                 "--colors=" + std::to_string(size), "-o", "out", "level.png"});
        run_result run = run_tilecut(dir.path, args);
        ASSERT_EQ(run.status, 0) << run.err;
        // The palette: the groups as row 0 brings them, each colour in the
        // order its block brings it.
        std::vector<rgba> expected;
        for (int b = 0; b < c.groups; b++) {
            expected.push_back({0, 0, 0, 0});
            std::vector<int> order;
            for (int p = 0; p < 64; p++) {
                int j = (p * 7 + b) % c.colours;
                if (std::find(order.begin(), order.end(), j) == order.end())
                    order.push_back(j);
            }
            for (int j : order) {
                rgb colour = group_colour(c.groups - 1 - b, j);
                expected.push_back({colour.r, colour.g, colour.b, 255});
            }
        }
        std::string tile_set = read_file(dir / ("out/" + std::string(c.tile_set)));
        std::string csv = read_file(dir / "out/level.palettes.csv");
        // With an atlas, its slot of each tile holds the tile's own indices.
        bool ldtk = c.form[1] == "ldtk";
        bool atlas = ldtk || std::find(c.form.begin(), c.form.end(), "--atlas") != c.form.end();
        palette_png atlas_png;
        int columns = 0;
        if (atlas) {
            atlas_png = read_palette_png(dir / "out/tiles.png");
            ASSERT_EQ(atlas_png.error, "");
            ASSERT_TRUE(atlas_png.entries == expected);
            size_t at_columns = tile_set.find(ldtk ? "\"__cWid\"" : "columns");
            columns = atoi(tile_set.c_str() + tile_set.find_first_of("0123456789", at_columns));
            ASSERT_GT(columns, 0);
        }
        std::string want_csv;
        // Each block's tile, by the map's cells, in a map of G x 3 cells.
        std::string map_text = read_file(dir / ("out/" + std::string(c.map)));
        std::vector<int> cells;
        if (ldtk) {
            // The level's tiles: each one's place in pixels, then its slot.
            cells.assign((size_t)c.groups * 3, 0);
            for (size_t px = map_text.find("\"px\": ["); px != std::string::npos;
                 px = map_text.find("\"px\": [", px + 1)) {
                char *end = NULL;
                long x = strtol(map_text.c_str() + px + 7, &end, 10);
                long y = strtol(end + 1, NULL, 10);
                size_t t = map_text.find("\"t\": ", px);
                ASSERT_NE(t, std::string::npos);
                cells[(size_t)(y / 8 * c.groups + x / 8)] = atoi(map_text.c_str() + t + 5) + 1;
            }
        } else {
            size_t data = map_text.find(map_text[0] == '{' ? "\"data\": [" : "encoding=\"csv\">");
            ASSERT_NE(data, std::string::npos);
            const char *at = map_text.c_str() + map_text.find_first_of("[>", data) + 1;
            for (int i = 0; i < c.groups * 3; i++) {
                char *end = NULL;
                cells.push_back((int)(strtoul(at, &end, 10) & 0x1FFFFFFF));
                at = end + 1;
            }
        }
        for (int by = 0; by < 3; by++)
            for (int bx = 0; bx < c.groups; bx++) {
                int cell = cells[(size_t)(by * c.groups + bx)];
                bool empty = by == 2 && bx == 0;
                // The mirrored repeat shares block 0's tile, and so its sub-palette.
                bool mirrored = by == 2 && bx == 1;
                ASSERT_EQ(cell == 0, empty) << bx << "," << by;
                int group = by == 0 ? c.groups - 1 - bx : (c.groups - 1 - bx + by) % c.groups;
                if (mirrored)
                    group = c.groups - 1;
                // Sub-palette s holds group G - 1 - s.
                int sub = empty ? 0 : c.groups - 1 - group;
                want_csv += std::to_string(sub) + (bx + 1 < c.groups ? "," : "\n");
                if (empty)
                    continue;
                EXPECT_EQ(palette_property(tile_set, cell - 1), sub) << bx << "," << by;
                palette_png tile = read_palette_png(dir / ("out/" + std::to_string(cell - 1) + ".png"));
                ASSERT_EQ(tile.error, "");
                EXPECT_EQ(tile.bit_depth, c.groups * size <= 16 ? 4 : 8);
                ASSERT_TRUE(tile.entries == expected);
                int id = cell - 1;
                for (int p = 0; p < 64 && atlas; p++) {
                    size_t x = (size_t)(id % columns * 8 + p % 8), y = (size_t)(id / columns * 8 + p / 8);
                    EXPECT_EQ(atlas_png.indices[y * (size_t)columns * 8 + x], tile.indices[(size_t)p])
                        << "tile " << id << " pixel " << p;
                }
                for (int p = 0; p < 64 && !mirrored; p++) {
                    int index = tile.indices[(size_t)p];
                    EXPECT_EQ(index / size, sub) << p;
                    rgb pixel = sheet.at(bx * 8 + p % 8, by * 8 + p / 8);
                    rgba e = expected[(size_t)index];
                    if (pixel == KEY)
                        EXPECT_EQ(index % size, 0) << p;
                    else
                        EXPECT_TRUE(e.r == pixel.r && e.g == pixel.g && e.b == pixel.b && e.a == 255)
                            << bx << "," << by << " pixel " << p;
                }
            }
        EXPECT_EQ(csv, want_csv);
        std::string gpl = read_file(dir / "out/tiles.gpl");
        EXPECT_EQ(std::count(gpl.begin(), gpl.end(), '\n'), 4 + c.groups * size);
        std::string error, project = dir / "out/tiles.ldtk";
        if (ldtk && !why_no_engine("ajv").empty())
            continue;
        if (ldtk) {
            EXPECT_EQ(ldtk_faults(project), "");
        }
        if (ldtk && !why_no_engine("ldtk").empty())
            continue;
        rgba_image render = ldtk ? render_map_in_engine("ldtk", project, &error, "level")
                                 : render_map(dir / ("out/" + std::string(c.map)), &error);
        ASSERT_EQ(error, "");
        rgba_image drawn(sheet.width, sheet.height, {0, 0, 0, 0});
        for (size_t i = 0; i < sheet.pixels.size(); i++)
            if (!(sheet.pixels[i] == KEY))
                drawn.pixels[i] = {sheet.pixels[i].r, sheet.pixels[i].g, sheet.pixels[i].b, 255};
        EXPECT_EQ(render_difference(drawn, render), "");
    }
}

// A near repeat is drawn as its tile, so its own colours do not count:
// here one that brings a third colour to a sub-palette of two. It and a
// mirrored repeat share the tile's sub-palette; unused sub-palettes and
// entries are the empty colour; an LDtk level has the file beside it too.
TEST(SubPalettes, RepeatsShareTheirTilesSubPalette)
{
    for (const char *format : {"tmx", "ldtk"}) {
        SCOPED_TRACE(format);
        temp_dir dir;
        image sheet(24, 8, KEY);
        draw_group_block(&sheet, 0, 0, 0, 0, 2, 0);
        for (int y = 0; y < 8; y++)
            for (int x = 0; x < 8; x++) {
                sheet.at(8 + 7 - x, y) = sheet.at(x, y);
                sheet.at(16 + x, y) = sheet.at(x, y);
            }
        sheet.at(16, 0).r += 1;
        write_png_file(dir / "level.png", sheet, png_kind::rgb);
        run_result run = run_tilecut(dir.path, {"-t", "8", "-f", "--tolerance=1", "--indexed",
                                                "--palettes=2", "--colors=3", "-m", format, "-o", "out",
                                                "level.png"});
        ASSERT_EQ(run.status, 0) << run.err;
        bool tmx = strcmp(format, "tmx") == 0;
        EXPECT_EQ(list_dir(dir / "out"),
                  tmx ? (std::vector<std::string>{"0.png", "level.palettes.csv", "level.tmx",
                                                  "tiles.gpl", "tiles.tsx"})
                      : (std::vector<std::string>{"0.png", "level.palettes.csv", "tiles.gpl",
                                                  "tiles.ldtk", "tiles.png"}));
        EXPECT_EQ(read_file(dir / "out/level.palettes.csv"), "0,0,0\n");
        palette_png tile = read_palette_png(dir / "out/0.png");
        ASSERT_EQ(tile.error, "");
        rgb a = group_colour(0, 0), b = group_colour(0, 1);
        std::vector<rgba> expected = {{0, 0, 0, 0}, {a.r, a.g, a.b, 255}, {b.r, b.g, b.b, 255},
                                      {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}};
        EXPECT_TRUE(tile.entries == expected);
        EXPECT_EQ(tile.bit_depth, 4);
        EXPECT_EQ(palette_property(read_file(dir / (tmx ? "out/tiles.tsx" : "out/tiles.ldtk")), 0), 0);
    }
}

// --append to an LDtk project of sub-palettes keeps its tiles' custom
// data, as it keeps their ids and pixels: a run without --palettes knows
// no sub-palette, and the new tile gets none.
TEST(SubPalettes, AppendKeepsAnLdtkProjectsCustomData)
{
    temp_dir dir;
    image first(16, 8, KEY), second(8, 8, KEY);
    draw_group_block(&first, 0, 0, 0, 0, 2, 0);
    draw_group_block(&first, 1, 0, 1, 0, 2, 1);
    draw_group_block(&second, 0, 0, 0, 0, 2, 2);
    write_png_file(dir / "first.png", first, png_kind::rgb);
    write_png_file(dir / "second.png", second, png_kind::rgb);
    run_result run = run_tilecut(dir.path, {"-t", "8", "--indexed", "--palettes=2", "--colors=3",
                                            "-m", "ldtk", "-o", "out", "first.png"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(read_file(dir / "out/first.palettes.csv"), "0,1\n");
    run = run_tilecut(dir.path, {"-t", "8", "--indexed", "--append", "-m", "ldtk", "-o", "out",
                                 "second.png"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("1 tile written (2.png)"), std::string::npos) << run.out;
    std::string project = read_file(dir / "out/tiles.ldtk");
    EXPECT_EQ(palette_property(project, 0), 0);
    EXPECT_EQ(palette_property(project, 1), 1);
    EXPECT_EQ(palette_property(project, 2), -1);
    if (why_no_engine("ajv").empty()) {
        EXPECT_EQ(ldtk_faults(dir / "out/tiles.ldtk"), "");
    }
}

// With --key none an RGB run has no empty colour: entry 0 of each
// sub-palette is black and no pixel takes it, and a tile still has M - 1
// colours, the key colour among them.
TEST(SubPalettes, WithoutAnEmptyColourEntry0IsBlackAndUnused)
{
    temp_dir dir;
    image sheet(8, 8, KEY);
    draw_group_block(&sheet, 0, 0, 3, 0, 2, 0);
    write_png_file(dir / "level.png", sheet, png_kind::rgb);
    run_result run = run_tilecut(dir.path, {"-t", "8", "-k", "none", "--indexed", "--palettes=2",
                                            "--colors=4", "-o", "out", "level.png"});
    ASSERT_EQ(run.status, 0) << run.err;
    palette_png tile = read_palette_png(dir / "out/0.png");
    ASSERT_EQ(tile.error, "");
    EXPECT_FALSE(tile.has_trns);
    rgb a = group_colour(3, 0), b = group_colour(3, 1);
    std::vector<rgba> expected = {{0, 0, 0, 255}, {a.r, a.g, a.b, 255}, {b.r, b.g, b.b, 255},
                                  {KEY.r, KEY.g, KEY.b, 255}, {0, 0, 0, 255}, {0, 0, 0, 255},
                                  {0, 0, 0, 255}, {0, 0, 0, 255}};
    EXPECT_TRUE(tile.entries == expected);
    EXPECT_EQ(tile.bit_depth, 4);
    for (int p = 0; p < 64; p++) {
        rgb pixel = sheet.at(p % 8, p / 8);
        const rgba &e = expected[tile.indices[(size_t)p]];
        EXPECT_NE(tile.indices[(size_t)p], 0) << p;
        EXPECT_TRUE(e.r == pixel.r && e.g == pixel.g && e.b == pixel.b) << p;
    }
}

// What cannot fit fails the run before anything is written: a tile with
// more colours than a sub-palette holds beside the empty one (with --key
// none too, entry 0 kept), and tiles no assignment fits, each naming the
// block.
TEST(SubPalettes, TilesThatCannotFitAreRefused)
{
    struct refused_case {
        std::vector<std::string> args;
        int blocks, colours;  // of each block, a group each
        const char *message;
    };
    for (const refused_case &c : std::vector<refused_case>{
             {{"--palettes=4", "--colors=4"}, 3, 4,
              "level.png: the block at 0,0 has 4 colours besides the empty one, more than the 3 "
              "of a sub-palette (--colors=4)"},
             {{"--palettes=1", "--colors=4", "-k", "none"}, 1, 3,
              "level.png: the block at 0,0 has 4 colours besides the empty one, more than the 3 "
              "of a sub-palette (--colors=4)"},
             {{"--palettes=4", "--colors=4", "-m", "tmx"}, 5, 3,
              "level.png: the block at 32,0 fits in none of the sub-palettes (--palettes=4 "
              "--colors=4): its 3 colours (#c40554, #c41557, #c4255a) and those of the tiles "
              "placed before it need more"},
             {{"--palettes=2", "--colors=2", "-m", "tmj"}, 3, 1,
              "level.png: the block at 16,0 fits in none of the sub-palettes (--palettes=2 "
              "--colors=2): its 1 colour (#de0562) and those of the tiles placed before it need "
              "more"}}) {
        SCOPED_TRACE(c.message);
        temp_dir dir;
        image sheet(c.blocks * 8, 8, KEY);
        for (int b = 0; b < c.blocks; b++)
            draw_group_block(&sheet, b, 0, 8 + b * 3 % 8, 0, c.colours, 0);
        write_png_file(dir / "level.png", sheet, png_kind::rgb);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-t", "8", "--indexed", "-o", "out", "level.png"});
        run_result run = run_tilecut(dir.path, args);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, std::string("tilecut: ") + c.message + "\n");
        EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"level.png"});
    }
}

// The palette file and each map's .palettes.csv are written before the
// maps and tile sets: one that cannot be written (here a directory of its
// name) fails the run with the system's reason, and no map or tile set names
// the tiles, which stay.
TEST(SubPalettes, AMapIsNotWrittenWhereItsPaletteFilesCannotBe)
{
    for (const char *in_the_way : {"level.palettes.csv", "tiles.gpl"}) {
        SCOPED_TRACE(in_the_way);
        temp_dir dir;
        image sheet(16, 8, KEY);
        for (int b = 0; b < 2; b++)
            draw_group_block(&sheet, b, 0, 8 + b * 3 % 8, 0, 2, 0);
        write_png_file(dir / "level.png", sheet, png_kind::rgb);
        mkdir((dir / "out").c_str(), 0755);
        mkdir((dir / ("out/" + std::string(in_the_way))).c_str(), 0755);
        run_result run = run_tilecut(dir.path, {"-q", "-t", "8", "--indexed", "--palettes=2",
                                                "--colors=4", "-m", "tmx", "-o", "out",
                                                "level.png"});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, std::string("tilecut: out/") + in_the_way + ": Is a directory\n");
        std::vector<std::string> files = list_dir(dir / "out");
        EXPECT_EQ(std::count(files.begin(), files.end(), "level.tmx"), 0);
        EXPECT_EQ(std::count(files.begin(), files.end(), "tiles.tsx"), 0);
        EXPECT_EQ(std::count(files.begin(), files.end(), "0.png"), 1);
    }
}

}  // namespace
