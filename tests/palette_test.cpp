// --indexed through the built binary: each tile a palette PNG of the run's one palette, its
// colours in the order the tiles bring them and the empty one first, read back with libpng
// as entries and indices; the bit depth as small as the colours allow; more than 256 colours
// refused before anything is written; the palette as a GIMP palette file.
#include <gtest/gtest.h>
#include <png.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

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

rgb colour_number(int k)
{
    return {(uint8_t)(k * 37 % 251), (uint8_t)(k * 11 % 239), (uint8_t)(k % 200)};
}

// For each count of colours, a sheet of 4 x 4 blocks whose colours come
// block by block, a repeat and an empty block among them: the tiles' palette
// is the key and those colours in that order, at the smallest bit depth,
// each pixel the index of its colour, and the palette file lists them.
TEST(Indexed, TilesShareThePaletteInTheOrderTheColoursCome)
{
    struct depth_case {
        int colours;  // besides the key
        int bit_depth;
    };
    for (const depth_case &c : std::vector<depth_case>{{1, 1}, {2, 2}, {3, 2}, {4, 4}, {15, 4},
                                                       {16, 8}, {200, 8}, {255, 8}}) {
        SCOPED_TRACE(c.colours);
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
        run_result run = run_tilecut(dir.path, {"-t", "4", "--indexed", "-o", "out", "sheet.png"});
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

TEST(Indexed, WithAppendItIsAUsageError)
{
    temp_dir dir;
    write_png_file(dir / "set.png", image(16, 16, {1, 2, 3}), png_kind::rgb);
    run_result run = run_tilecut(dir.path, {"--indexed", "--append", "-o", "out", "set.png"});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "tilecut: --indexed does not take --append: the tiles there have a palette "
                       "of their own\nTry 'tilecut --help' for more information.\n");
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
// or TSJ, or a map that holds one), or -1; the text read without its
// white space, which neither format gives a meaning here.
int palette_property(const std::string &text, int id)
{
    std::string bare;
    for (char c : text)
        if (!isspace((unsigned char)c))
            bare += c;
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
// the map as the sheet, in every form of map and tile set.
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
             {16, 15, {"-m", "tmx", "--atlas"}, "level.tmx", "tiles.tsx"}}) {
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
        bool atlas = std::find(c.form.begin(), c.form.end(), "--atlas") != c.form.end();
        palette_png atlas_png;
        int columns = 0;
        if (atlas) {
            atlas_png = read_palette_png(dir / "out/tiles.png");
            ASSERT_EQ(atlas_png.error, "");
            ASSERT_TRUE(atlas_png.entries == expected);
            size_t at_columns = tile_set.find("columns");
            columns = atoi(tile_set.c_str() + tile_set.find_first_of("0123456789", at_columns));
            ASSERT_GT(columns, 0);
        }
        std::string want_csv;
        // Each block's tile, by the map's cells, in a map of G x 3 cells.
        std::string map_text = read_file(dir / ("out/" + std::string(c.map)));
        std::vector<int> cells;
        size_t data = map_text.find(map_text[0] == '{' ? "\"data\": [" : "encoding=\"csv\">");
        ASSERT_NE(data, std::string::npos);
        const char *at = map_text.c_str() + map_text.find_first_of("[>", data) + 1;
        for (int i = 0; i < c.groups * 3; i++) {
            char *end = NULL;
            cells.push_back((int)(strtoul(at, &end, 10) & 0x1FFFFFFF));
            at = end + 1;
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
        std::string error;
        rgba_image render = render_map(dir / ("out/" + std::string(c.map)), &error);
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
        if (tmx) {
            EXPECT_EQ(palette_property(read_file(dir / "out/tiles.tsx"), 0), 0);
        }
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

}  // namespace
