// The options form through the built binary: what it cuts from sheets of
// every kind, at every tile size, margin and spacing, what it prints, and
// how it refuses what it cannot do. Every tile is decoded with libpng and
// compared with the sheet's pixels as a model of the walk places them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <random>

#include "support.h"

namespace {

// Used both as the default of cut::key and as the background of many sheets. The tests below that
// pass no key option at all rely on tilecut's own default key being this same colour; if the two
// differed, bare blocks would be counted as tiles.
const rgba KEY_RGBA = {127, 255, 127, 255};
const rgba CLEAR = {0, 0, 0, 0};
// layout paints the whole sheet in this colour before it draws the blocks, so a cut that is off by
// a pixel shows up as magenta in a tile. No motif has this colour: a green of 0 needs v = 0 in
// layout's colour(), and that gives black.
const rgba LINE = {255, 0, 255, 255};  // margin and spacing: never cut

// How a run cuts: the options it is given, and the same as the model needs them.
struct cut {
    // The same values go to the binary through arguments(), to layout() for the sheet's geometry
    // and to model() for the expected result, so a case describes its cut once and the three
    // cannot drift apart.
    int width = 32, height = 32, margin = 0, spacing = 0;
    bool alpha = false;
    // When this is false, the key is passed as "none", no colour marks a pixel as empty, and
    // padding without alpha is black. The key field keeps its value but then has no effect.
    bool has_key = true;
    rgba key = KEY_RGBA;
    // Wider than the int range tilecut accepts, so that start plus a tile index can be computed
    // for starts near 2147483647 without overflow.
    long long start = 0;
    std::string output;  // -o, if not empty
};

// Passes every setting on each run, even one at its default, and differs only in spelling: the
// short forms take their value as the next argument, the long ones mostly after an equals sign.
// The margin and spacing are spelt the same way in both, one joined and one separate. The sheet
// names are added by the caller.
std::vector<std::string> arguments(const cut &c, bool short_forms)
{
    std::vector<std::string> args;
    std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
    if (short_forms)
        args = {"-t", size, "-s", std::to_string(c.start)};
    else
        args = {"--tile-size=" + size, "--start=" + std::to_string(c.start)};
    args.push_back("--margin=" + std::to_string(c.margin));
    args.push_back("--spacing");
    args.push_back(std::to_string(c.spacing));
    if (c.alpha)
        args.push_back(short_forms ? "-a" : "--alpha");
    // Seven characters and the terminating zero fit well within 16 bytes. Green is printed in
    // capitals and the other two in small letters, so the default key becomes #7fFF7f and the
    // parser has to take both cases in one value.
    char key[16];
    snprintf(key, sizeof key, "#%02x%02X%02x", c.key.r, c.key.g, c.key.b);
    args.push_back(short_forms ? "-k" : "--key");
    // There are three spellings of the key: "none" in either style, decimal R,G,B with -k, and the
    // hexadecimal form with --key. For the default key the decimal one reads 127,255,127.
    args.push_back(!c.has_key ? "none" : short_forms ? std::to_string(c.key.r) + "," +
                   std::to_string(c.key.g) + "," + std::to_string(c.key.b) : key);
    if (!c.output.empty()) {
        args.push_back(short_forms ? "-o" : "--output=" + c.output);
        if (short_forms)
            args.push_back(c.output);
    }
    return args;
}

// A sheet as a case describes it. The picture is what the test hands to the PNG writer, and the
// kind decides how it is stored, so the model first asks as_written for the pixels of that kind
// instead of using the picture directly.
struct sheet_file {
    std::string name;
    rgba_image picture;
    png_kind kind;
};

struct expected_cuts {
    std::string out;
    std::string err;  // a note for each sheet whose transparency is lost without --alpha
    // The index is the tile's number less the start: tiles[i] is expected in the file named start
    // + i. The order is therefore the order in which new tiles are met, across all sheets.
    std::vector<rgba_image> tiles;  // RGB tiles with alpha 255
    long long repeats = 0, empty = 0;
};

// Takes the singular for exactly 1, so zero reads "0 repeats" and "0 blocks". The count of empty
// blocks does not go through here, as "empty" has one form.
std::string count(long long n, const char *one, const char *many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The walk as the documentation states it, pixel by pixel.
expected_cuts model(const std::vector<sheet_file> &sheets, const cut &c)
{
    expected_cuts expected;
    // Lives outside the loop over the sheets, which is what makes a block of a later sheet a
    // repeat when an earlier sheet already gave the same tile.
    std::map<std::vector<uint8_t>, long long> seen;
    for (const sheet_file &file : sheets) {
        rgba_image sheet = as_written(file.picture, file.kind);
        // Only what a block covers: the margin and the spacing are cut into no tile.
        bool see_through = false;
        // Visits the same blocks as the cut below, clamped at the far margin. In a 36 pixel wide
        // sheet with margin 2 and tiles of 16, blocks start at 2 and 18 and the last column looked
        // at is 33, so a see-through pixel in the outer two columns goes unnoticed, as it should.
        for (int y = c.margin; y < sheet.height - c.margin; y += c.height + c.spacing)
            for (int x = c.margin; x < sheet.width - c.margin; x += c.width + c.spacing)
                for (int ty = y; ty < std::min(y + c.height, sheet.height - c.margin); ty++)
                    for (int tx = x; tx < std::min(x + c.width, sheet.width - c.margin); tx++)
                        see_through |= sheet.at(tx, ty).a < 255;
        // Added at most once for a sheet, however many pixels are see-through, and in the order of
        // the sheets. expect_cuts compares the whole of stderr with these notes, so a run without
        // them must print nothing there.
        if (see_through && !c.alpha)
            expected.err += "tilecut: " + file.name +
                            " has transparency, which is lost without --alpha: --alpha keeps it\n";
        bool key_marks = c.has_key;
        if (file.kind == png_kind::palette || file.kind == png_kind::grey) {
            // Indexed pictures: only an exact palette entry is the key.
            key_marks = false;
            // The sheet's pixels stand in for its palette: one pixel with exactly the key's red,
            // green and blue is enough, even in the margin. Alpha plays no part in the comparison.
            for (const rgba &p : sheet.pixels)
                key_marks |= c.has_key && p.r == c.key.r && p.g == c.key.g && p.b == c.key.b;
        }
        // Counted afresh for each sheet. Every block ends in exactly one of the other three
        // counts, so blocks = empty + repeats + written holds at the end of the sheet.
        long long blocks = 0, empty = 0, repeats = 0, written = 0;
        // Must be taken before the walk adds this sheet's tiles. With a start of 7 and one tile
        // from the first sheet, the second sheet's first number is 8: numbering runs on over the
        // sheets without a gap.
        long long first = c.start + (long long)expected.tiles.size();
        // Both are exclusive bounds, with the far margin already taken off. If the margins leave
        // nothing between them, the loops below do not run and the sheet has 0 blocks.
        int right = sheet.width - c.margin, bottom = sheet.height - c.margin;
        // A block counts as soon as its first column and row lie inside the bounds, even if the
        // rest does not. With a right bound of 98, tiles of 16 and spacing 1, the block at 87 is
        // cut from 11 columns and padded for the other 5.
        for (int y = c.margin; y < bottom; y += c.height + c.spacing)
            for (int x = c.margin; x < right; x += c.width + c.spacing) {
                blocks++;
                // What fills the part of a tile the sheet does not reach: transparent with
                // --alpha, otherwise the key colour, and opaque black when there is no key.
                rgba padding = c.alpha ? CLEAR : c.has_key ? rgba{c.key.r, c.key.g, c.key.b, 255}
                                                           : rgba{0, 0, 0, 255};
                rgba_image tile(c.width, c.height, padding);
                bool content = false;
                for (int ty = 0; ty < c.height; ty++)
                    for (int tx = 0; tx < c.width; tx++) {
                        // A pixel beyond the edge keeps its padding and does not touch `content`.
                        // This matters with --key none, where the black padding would otherwise
                        // count as content.
                        if (x + tx >= right || y + ty >= bottom)
                            continue;
                        rgba p = sheet.at(x + tx, y + ty);
                        // Zero alpha makes a pixel empty only with --alpha. Without it the pixel
                        // is judged by the colour stored under the transparency, so a fully
                        // transparent background of 200,10,30 is content and gives a tile of that
                        // colour.
                        bool is_empty = (key_marks && p.r == c.key.r && p.g == c.key.g &&
                                         p.b == c.key.b) || (c.alpha && p.a == 0);
                        content |= !is_empty;
                        // Without --alpha the tiles are RGB, so alpha is levelled here. Two blocks
                        // that differ in nothing but alpha then have the same bytes and count as a
                        // repeat.
                        if (!c.alpha)
                            p.a = 255;
                        // With --alpha, key pixels and transparent ones both become 0,0,0,0. This
                        // hides the colour stored under a zero alpha, so two blocks that differ
                        // only there are the same tile.
                        tile.at(tx, ty) = c.alpha && is_empty ? CLEAR : p;
                    }
                // Tested before the search for repeats, so a second bare block adds to the empty
                // count and never to the repeats, and an empty block uses up no number.
                if (!content) {
                    empty++;
                    continue;
                }
                // Four bytes a pixel, row by row. All tiles of a run have the same size, so equal
                // byte strings mean equal tiles, with no need to put the size in the key.
                std::vector<uint8_t> bytes;
                for (const rgba &p : tile.pixels)
                    bytes.insert(bytes.end(), {p.r, p.g, p.b, p.a});
                if (seen.count(bytes)) {
                    repeats++;
                    continue;
                }
                seen[bytes] = (long long)expected.tiles.size();
                expected.tiles.push_back(tile);
                written++;
            }
        expected.out += file.name + ": " + count(blocks, "block", "blocks") + ", " +
                        std::to_string(empty) + " empty, " + count(repeats, "repeat", "repeats") +
                        ", " + count(written, "tile written", "tiles written");
        // The names in brackets depend on how many tiles this sheet gave: none for 0, one name for
        // 1, and first to last for more. Three tiles from 7 on read "(7.png to 9.png)", as 7 + 3 -
        // 1 = 9.
        if (written == 1)
            expected.out += " (" + std::to_string(first) + ".png)";
        if (written > 1)
            expected.out += " (" + std::to_string(first) + ".png to " +
                            std::to_string(first + written - 1) + ".png)";
        expected.out += "\n";
        expected.repeats += repeats;
        expected.empty += empty;
    }
    return expected;
}

// A sheet laid out for `c`: margin and spacing in a colour of their own,
// each block a background with one of a few motifs (so repeats occur), some
// blocks left as bare background. `semi` makes some motif pixels see-through
// in part.
rgba_image layout(unsigned seed, const cut &c, int columns, int rows, int ragged, rgba background,
                  int motifs, bool semi, int colours = 64)
{
    // The sequence of std::mt19937 is fixed by the C++ standard for a given seed, and the values
    // are used directly with a remainder, not through a distribution, whose results may differ
    // between libraries. A case therefore has the same sheet everywhere. Adding or reordering a
    // draw changes every sheet made after it.
    std::mt19937 random(seed);
    auto colour = [&]() {
        // When see-through pixels are wanted, about one colour in three gets an alpha from 1 to
        // 254: the remainder is 0 to 253, plus 1. The ends are left out, so such a pixel is
        // neither empty nor opaque. Without `semi` the && stops early and no number is drawn.
        uint8_t alpha = semi && random() % 3 == 0 ? (uint8_t)(1 + random() % 254) : 255;
        int v = (int)(random() % colours);
        // The multipliers are odd, so different v below 256 give different colours; v = 2 gives
        // 74,182,106. With the default of 64 colours, v is at most 63, and a red of 127 would need
        // v = 211, so no motif pixel is accidentally the default key.
        return rgba{(uint8_t)(v * 37 % 256), (uint8_t)(v * 91 % 256), (uint8_t)(v * 53 % 256), alpha};
    };
    std::vector<rgba_image> patterns;
    for (int i = 0; i < motifs; i++) {
        rgba_image pattern(c.width, c.height, background);
        // Three rectangles that may overlap, each starting inside the tile and clipped at its
        // edge. In a tile 8 wide they are 1 to 5 wide. Each covers at least one pixel, so no motif
        // stays plain background.
        for (int s = 0; s < 3; s++) {
            int x0 = (int)(random() % c.width), y0 = (int)(random() % c.height);
            int w = 1 + (int)(random() % (c.width / 2 + 1)), h = 1 + (int)(random() % (c.height / 2 + 1));
            rgba fill_colour = colour();
            for (int y = y0; y < std::min(c.height, y0 + h); y++)
                for (int x = x0; x < std::min(c.width, x0 + w); x++)
                    pattern.at(x, y) = fill_colour;
        }
        patterns.push_back(pattern);
    }
    // `ragged` shortens the sheet on the right and at the bottom, so that the last blocks are
    // partial; it has to stay below the tile size for the last column and row to keep any pixels.
    // With 6 columns of 16, margin 2, spacing 1 and ragged 5 the width is 4 + 96 + 5 - 5 = 100.
    int width = 2 * c.margin + columns * c.width + (columns - 1) * c.spacing - ragged;
    int height = 2 * c.margin + rows * c.height + (rows - 1) * c.spacing - ragged;
    rgba_image sheet(width, height, LINE);
    for (int by = 0; by < rows; by++)
        for (int bx = 0; bx < columns; bx++) {
            // Two of the motifs + 2 outcomes stand for a bare block. With 5 motifs that is two in
            // seven on average, and the few motifs over many blocks make repeats likely.
            int choice = (int)(random() % (motifs + 2));
            for (int y = 0; y < c.height; y++)
                for (int x = 0; x < c.width; x++) {
                    int sx = c.margin + bx * (c.width + c.spacing) + x;
                    int sy = c.margin + by * (c.height + c.spacing) + y;
                    // A ragged sheet ends inside the last blocks, so the rest of them is dropped
                    // here. With a margin, motif pixels also reach into the far margin: in a sheet
                    // 100 wide with margin 2, columns 98 and 99 hold motif, not the line colour,
                    // and still must not be cut.
                    if (sx < width && sy < height)
                        sheet.at(sx, sy) = choice < motifs ? patterns[choice].at(x, y) : background;
                }
        }
    return sheet;
}

// Checks a finished run against the model: status, output, and every tile
// decoded by libpng, W x H, 8-bit, RGB or RGBA, not interlaced.
void expect_cuts(const std::string &dir, const run_result &result, const expected_cuts &expected,
                 const cut &c)
{
    // Puts stderr in the failure message, as a wrong status usually has its reason there. The
    // expectations go on after a failure, so one run reports everything that differs.
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, expected.err);
    EXPECT_EQ(result.out, expected.out);
    std::vector<std::string> names;
    for (size_t i = 0; i < expected.tiles.size(); i++) {
        std::string name = std::to_string(c.start + (long long)i) + ".png";
        names.push_back(name);
        rgba_png_file tile = read_rgba_png_file(dir + "/" + name);
        // A tile that did not decode has no pixels to compare, so this ends the check. It leaves
        // just this function; the caller goes on with its next run.
        ASSERT_EQ(tile.error, "") << name;
        EXPECT_EQ(tile.width, c.width) << name;
        EXPECT_EQ(tile.height, c.height) << name;
        EXPECT_EQ(tile.bit_depth, 8) << name;
        // The colour type follows the option alone: with --alpha a tile is RGBA even if every
        // pixel in it is opaque, and without it a tile is RGB even from a sheet with alpha.
        EXPECT_EQ(tile.colour_type, c.alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB) << name;
        EXPECT_EQ(tile.interlace, PNG_INTERLACE_NONE) << name;
        EXPECT_TRUE(tile.picture == expected.tiles[i]) << name << " has other pixels";
    }
    std::vector<std::string> on_disk;
    // When no output directory is given, the tiles land beside the sheets, so names beginning with
    // "sheet" are left out. The cases must therefore name their sheets that way, or a sheet would
    // count as an unexpected tile.
    for (const std::string &name : list_dir(dir))
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".png") == 0 &&
            name.rfind("sheet", 0) != 0)
            on_disk.push_back(name);
    // The names were collected by number, where 10.png follows 9.png, but the directory listing is
    // compared in text order, where 10.png comes before 2.png. Equality of the two lists also
    // catches a tile too many.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(on_disk, names);
}

struct cut_case {
    const char *name;
    cut how;
    std::vector<sheet_file> sheets;
};

// One `c` is reused throughout, and each case starts by resetting it, as a setting left over from
// the case before would change both the sheet and the options. The lambda takes it by value, so
// later changes do not reach a stored case. Seeds differ between cases except where two sheets are
// meant to share motifs.
std::vector<cut_case> cut_cases()
{
    std::vector<cut_case> cases;
    auto add = [&](const char *name, cut how, std::vector<sheet_file> sheets) {
        cases.push_back({name, how, sheets});
    };
    cut c;
    rgba see_through = {200, 10, 30, 0};  // transparent, with a colour that must not matter

    c = cut();
    c.width = c.height = 8;
    add("8 x 8 tiles on a key colour sheet", c, {{"sheet.png", layout(1, c, 9, 7, 0, KEY_RGBA, 5, false), png_kind::rgb}});

    c = cut();
    // The sheet is 100 x 83 here. Blocks start at 2, 19, 36, 53, 70 and 87 across and the last has
    // 98 - 87 = 11 columns; the last row starts at 70 and has 81 - 70 = 11 rows.
    c.width = c.height = 16, c.margin = 2, c.spacing = 1;
    add("16 x 16 tiles, margin and spacing, partial edges", c,
        {{"sheet.png", layout(2, c, 6, 5, 5, KEY_RGBA, 4, false), png_kind::rgb}});

    c = cut();
    c.width = c.height = 24, c.spacing = 2, c.alpha = true;
    add("24 x 24 tiles of an alpha sheet: transparent background, semi-transparent pixels kept", c,
        {{"sheet.png", layout(3, c, 5, 4, 7, see_through, 4, true), png_kind::rgba}});

    c = cut();
    // Tiles that are not square show up a swap of width and height. The sheet is 201 x 113: the
    // last column starts at 159 and has 39 of its 48 pixels, the last row starts at 103 and has 7
    // of its 16.
    c.width = 48, c.height = 16, c.margin = 3, c.spacing = 4;
    add("48 x 16 tiles, margin and spacing, partial edges", c,
        {{"sheet.png", layout(4, c, 4, 6, 9, KEY_RGBA, 3, false), png_kind::rgb}});

    c = cut();
    // The key pixels turn transparent although the sheet itself has no alpha. Numbers run -3, -2,
    // -1, 0 and on, and with the short form the value "-3" follows -s as an argument of its own,
    // which must not be read as an option.
    c.alpha = true, c.start = -3;
    add("a key colour sheet with --alpha gives transparent tiles; a negative start", c,
        {{"sheet.png", layout(5, c, 5, 3, 3, KEY_RGBA, 3, false), png_kind::rgb}});

    c = cut();
    // With no key a bare block is a tile like any other: the first one is written and later ones
    // that are equal to it are repeats. The partial edges show the black padding.
    c.has_key = false, c.width = c.height = 16;
    add("--key none: the key colour is content, padding is black", c,
        {{"sheet.png", layout(6, c, 4, 4, 5, KEY_RGBA, 2, false), png_kind::rgb}});

    c = cut();
    c.has_key = false, c.alpha = true, c.width = c.height = 16;
    add("--key none with --alpha: only transparency is empty", c,
        {{"sheet.png", layout(7, c, 4, 4, 5, see_through, 2, true), png_kind::rgba}});

    c = cut();
    c.key = {16, 32, 48, 255}, c.width = c.height = 16;
    add("a key of the sheet's own", c,
        {{"sheet.png", layout(8, c, 5, 4, 0, c.key, 3, false), png_kind::rgb}});

    c = cut();
    c.width = c.height = 16, c.spacing = 1;
    add("a palette sheet holding the key colour", c,
        {{"sheet.png", layout(9, c, 5, 4, 3, KEY_RGBA, 3, false, 16), png_kind::palette}});

    c = cut();
    c.width = c.height = 16;
    // Green differs from the key by one. A 16-bit pixel has at most 6 bits of green, where 254 and
    // 255 are the same (both give 63 when shifted right by 2), so a comparison made in such a
    // format would wrongly find the key. The run on the 16-bit display covers that.
    add("a palette sheet holding only a colour near the key: nothing is empty", c,
        {{"sheet.png", layout(10, c, 4, 3, 0, rgba{127, 254, 127, 255}, 3, false, 16), png_kind::palette}});

    c = cut();
    c.width = c.height = 16, c.alpha = true;
    add("a palette sheet with one transparent entry, with --alpha", c,
        {{"sheet.png", layout(11, c, 4, 4, 2, see_through, 3, false, 16), png_kind::palette}});

    c = cut();
    c.width = c.height = 16, c.alpha = true;
    add("a palette sheet with translucent entries, with --alpha", c,
        {{"sheet.png", layout(12, c, 4, 4, 2, see_through, 3, true, 16), png_kind::palette}});

    c = cut();
    c.width = c.height = 16, c.key = {170, 170, 170, 255};
    add("a grey sheet with a grey key", c,
        {{"sheet.png", layout(13, c, 5, 4, 1, c.key, 3, false), png_kind::grey}});

    c = cut();
    c.width = c.height = 16;
    // In a grey picture red, green and blue are equal, and the default key 127,255,127 is no grey.
    // Bare blocks are therefore content: the first gives a tile and the others repeat it.
    add("a grey sheet with the default key: nothing is empty", c,
        {{"sheet.png", layout(14, c, 3, 3, 0, rgba{170, 170, 170, 255}, 2, false), png_kind::grey}});

    c = cut();
    c.width = c.height = 16, c.alpha = true;
    add("a grey sheet with alpha", c,
        {{"sheet.png", layout(15, c, 4, 4, 3, rgba{90, 90, 90, 0}, 3, true), png_kind::grey_alpha}});

    c = cut();
    c.width = c.height = 16, c.margin = 1, c.spacing = 1, c.start = 100;
    {
        // The motifs are drawn before any block is chosen and depend on the seed and the tile
        // size, not on the number of columns or rows. That is why the next sheet, of another size
        // but the same seed, gets the same motifs. The third has a see-through background and no
        // --alpha, so a note on stderr is expected as well.
        rgba_image first = layout(16, c, 5, 4, 0, KEY_RGBA, 3, false);
        // The second sheet shares the first's motifs (same seed), and more.
        rgba_image second = layout(16, c, 6, 6, 3, KEY_RGBA, 3, false);
        add("several sheets share one set: repeats across sheets dropped, numbers without gaps", c,
            {{"sheet1.png", first, png_kind::rgb}, {"sheet2.png", second, png_kind::rgb},
             {"sheet3.png", layout(17, c, 3, 3, 2, see_through, 3, false), png_kind::rgba}});
    }

    c = cut();
    // No number is left after the third tile, so the case holds just as long as this seed gives at
    // most three different tiles. A change to the draws in layout can break it without any fault
    // in tilecut.
    c.start = 2147483645;  // three tiles: the last is 2147483647.png
    add("a start near 2147483647", c,
        {{"sheet.png", layout(18, c, 3, 2, 0, KEY_RGBA, 4, false), png_kind::rgb}});

    c = cut();
    c.width = c.height = 16, c.output = "new/nested/dir";
    add("-o into a new nested directory", c,
        {{"sheet.png", layout(19, c, 4, 4, 0, KEY_RGBA, 3, false), png_kind::rgb}});
    return cases;
}

// The expected result is worked out once for a case and used for both displays, so the test also
// demands that tiles, messages and counts do not depend on the display's pixel format.
TEST(Options, EveryTileIsTheSheetsPixelsAtEveryDisplay)
{
    int index = 0;
    for (const cut_case &c : cut_cases()) {
        expected_cuts expected = model(c.sheets, c.how);
        // Guards against a case that checks nothing: with no tile expected, the comparison of
        // pixels would pass without a single one being read.
        ASSERT_GT(expected.tiles.size(), 0u) << c.name;
        for (display screen : {display::none, display::x16}) {
            SCOPED_TRACE(std::string(c.name) + (screen == display::x16 ? ", 16-bit display" : ""));
            temp_dir dir;
            // The index goes up with each run and every case has two runs, so the run without a
            // display gets the short forms and the one on the 16-bit display the long ones. Adding
            // a third display would break this fixed pairing.
            std::vector<std::string> args = arguments(c.how, index++ % 2 == 0);
            for (const sheet_file &file : c.sheets) {
                write_rgba_png_file(dir / file.name, file.picture, file.kind);
                args.push_back(file.name);
            }
            run_result result = run_tilecut(dir.path, args, on(screen));
            // The run's working directory is the temporary one, so a relative output directory is
            // found below it; without one the tiles are next to the sheets.
            expect_cuts(c.how.output.empty() ? dir.path : dir / c.how.output, result, expected, c.how);
        }
    }
}

// The model itself is checked on cases whose numbers are plain to see.
TEST(Options, RepeatsAndEmptyBlocksAreCountedAcrossSheets)
{
    // At the default size of 32 the first sheet has blocks at 0 and 32, the second at 0, 32 and
    // 64. Block 0 of the second equals block 0 of the first, block 1 is new and block 2 is bare,
    // which gives the 1 repeat, 1 tile and 1 empty expected below. The option stands between the
    // sheets and holds for both.
    temp_dir dir;
    rgba_image first(64, 32, KEY_RGBA), second(96, 32, KEY_RGBA);
    first.at(3, 3) = {1, 2, 3, 255};       // block 0: a tile; block 1: empty
    second.at(3, 3) = {1, 2, 3, 255};      // a repeat of sheet 1's tile
    second.at(40, 3) = {9, 9, 9, 255};     // a new tile
    write_rgba_png_file(dir / "a.png", first, png_kind::rgb);
    write_rgba_png_file(dir / "b.png", second, png_kind::rgb);
    run_result result = run_tilecut(dir.path, {"a.png", "--start=7", "b.png"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "a.png: 2 blocks, 1 empty, 0 repeats, 1 tile written (7.png)\n"
                          "b.png: 3 blocks, 1 empty, 1 repeat, 1 tile written (8.png)\n");
    EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"7.png", "8.png", "a.png", "b.png"}));
    // The pixel at column 40 lies in the block that starts at 32, so it is column 8 of the tile.
    EXPECT_EQ(read_rgba_png_file(dir / "8.png").picture.at(8, 3), (rgba{9, 9, 9, 255}));
}

// The note on lost transparency is for what the tiles lose: a see-through
// margin, which no tile holds, says nothing; a see-through pixel in a block
// says it once.
TEST(Options, TransparencyOnlyInTheMarginIsNoLoss)
{
    for (bool in_a_block : {false, true}) {
        SCOPED_TRACE(in_a_block ? "in a block" : "in the margin only");
        temp_dir dir;
        // Margin 2 and two tiles of 16 make 2 + 32 + 2 = 36, so the blocks cover columns and rows
        // 2 to 33 exactly. The loop below makes just that square opaque and leaves a transparent
        // frame two pixels wide.
        rgba_image sheet(36, 36, rgba{0, 0, 0, 0});
        for (int y = 2; y < 34; y++)
            for (int x = 2; x < 34; x++)
                sheet.at(x, y) = {KEY.r, KEY.g, KEY.b, 255};
        for (int y = 4; y < 10; y++)
            for (int x = 4; x < 10; x++)
                sheet.at(x, y) = {255, 0, 0, 255};
        // Column and row 20 lie in the block that starts at 18,18. An alpha of 100 is neither
        // transparent nor opaque, so partial transparency alone has to bring the note.
        if (in_a_block)
            sheet.at(20, 20) = {0, 0, 255, 100};
        write_rgba_png_file(dir / "m.png", sheet, png_kind::rgba);
        run_result run = run_tilecut(dir.path, {"-t", "16", "--margin=2", "-o", "out", "m.png"});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, in_a_block ? "tilecut: m.png has transparency, which is lost without "
                                        "--alpha: --alpha keeps it\n"
                                      : "");
    }
}

TEST(Options, VerboseAndQuiet)
{
    temp_dir dir;
    rgba_image sheet(64, 32, KEY_RGBA);
    // Each pixel is the first of its own block, so the two blocks are equal: the second must be
    // reported as a repeat that names the tile it repeats.
    sheet.at(0, 0) = sheet.at(32, 0) = {1, 2, 3, 255};
    write_rgba_png_file(dir / "sheet.png", sheet, png_kind::rgb);
    run_result verbose = run_tilecut(dir.path, {"-v", "sheet.png"});
    EXPECT_EQ(verbose.status, 0);
    EXPECT_EQ(verbose.out, "sheet.png: block at 0,0 written as 0.png\n"
                           "sheet.png: block at 32,0 repeats 0.png\n"
                           "sheet.png: 2 blocks, 0 empty, 1 repeat, 1 tile written (0.png)\n");
    // The directory still holds 0.png from the verbose run, and this run writes the same name
    // again without complaint. The option comes after the sheet here, so options are not bound to
    // come first.
    run_result quiet = run_tilecut(dir.path, {"sheet.png", "--quiet"});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(quiet.err, "");
    EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"0.png", "sheet.png"}));
}

// There are two forms of command line: the classic one, a file and a start index, and the options
// form. The output tells which one ran, as the classic form prints "Saving" and the options form a
// summary line. All the cases share one directory, whose contents are checked once at the end.
TEST(Options, WhichFormACommandLineIs)
{
    temp_dir dir;
    rgba_image sheet(32, 32, KEY_RGBA);
    sheet.at(5, 5) = {1, 2, 3, 255};
    write_rgba_png_file(dir / "-x.png", sheet, png_kind::rgb);
    write_rgba_png_file(dir / "sheet.png", sheet, png_kind::rgb);
    // Each case needs at least two arguments, as the trace below reads the first two. The one
    // sheet has a single drawn pixel at 5,5, so it is one tile at size 32, and at size 16 one tile
    // and three empty blocks.
    struct form_case {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"sheet.png", "-3"}, "Saving -3.png\n"},  // two arguments, no option: classic
        // With two arguments, a second that looks like an option is a start index.
        {{"sheet.png", "-q"}, "Saving 0.png\n"},
        // With any other number, a short option anywhere makes the options form.
        {{"sheet.png", "-o", "out"}, "sheet.png: 1 block, 0 empty, 0 repeats, 1 tile written (0.png)\n"},
        {{"sheet.png", "-t", "16", "-o", "out16"}, "sheet.png: 4 blocks, 3 empty, 0 repeats, 1 tile written (0.png)\n"},
        {{"sheet.png", "-5", "x"}, "Usage: " + tilecut_binary() + " <PNG File> <Start_Index>\n"},
        {{"sheet.png", "--output", "out"}, "sheet.png: 1 block, 0 empty, 0 repeats, 1 tile written (0.png)\n"},
        {{"-q", "--", "-x.png"}, ""},
        {{"./-x.png", "--start", "4"}, "./-x.png: 1 block, 0 empty, 0 repeats, 1 tile written (4.png)\n"},
    };
    for (const form_case &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        run_result result = run_tilecut(dir.path, c.args);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, c.out);
    }
    // -3.png comes from the first case, 4.png from the last, and 0.png is written by the classic
    // "-q" case and again by the quiet run on -x.png. The case that prints the usage adds nothing.
    EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"-3.png", "-x.png", "0.png", "4.png",
                                                            "out", "out16", "sheet.png"}));
    EXPECT_EQ(list_dir(dir / "out"), (std::vector<std::string>{"0.png"}));
    EXPECT_EQ(list_dir(dir / "out16"), (std::vector<std::string>{"0.png"}));
}

TEST(Options, UsageErrorsEndWithStatus2BeforeAnythingIsWritten)
{
    // Status 2 is for a command line that cannot be understood, as against status 1 for a run that
    // fails on its files. Cases that name "made" as the output directory show that an error found
    // later on the line stops the run before that directory is created.
    struct usage_case {
        // Many values sit right at a limit. An offset must be below tile plus spacing: 16 fails
        // for a tile of 16, and 16 + 2147483647 = 2147483663 shows that the sum goes past 32 bits.
        // The largest memory size is 2^62 bytes, which is 4194304T, so 4194304.01T is just over,
        // and 0.5 rounds down to 0 bytes, below the least of 1.
        std::vector<std::string> args;
        // The text between "tilecut: " and the hint about --help. A bad value is reported under
        // the option's long name even when the short one was typed, as "-s ten" gives "--start:";
        // an unknown option or a missing value is reported as typed.
        const char *message;
    } cases[] = {
        {{"-x", "sheet.png"}, "unknown option '-x'"},
        {{"-qz", "sheet.png"}, "unknown option '-z'"},
        {{"--frobnicate", "sheet.png"}, "unknown option '--frobnicate'"},
        {{"--s=1", "sheet.png"}, "option '--s' is ambiguous: it could be --start or --spacing"},
        {{"--tile=16", "sheet.png"}, "option '--tile' is ambiguous: it could be --tile-size or --tileset"},
        {{"--a", "sheet.png"}, "option '--a' is ambiguous: it could be --alpha, --atlas, --atlas-max or --append"},
        {{"--alpha=yes", "sheet.png"}, "option '--alpha' takes no value"},
        {{"--indexed=4", "sheet.png"}, "--indexed: '4' is not a bit depth it takes: write --indexed for the smallest the colours allow, or --indexed=8"},
        {{"--indexed=", "sheet.png"}, "--indexed: '' is not a bit depth it takes: write --indexed for the smallest the colours allow, or --indexed=8"},
        {{"-q", "sheet.png", "-s"}, "option '-s' needs a value"},
        {{"sheet.png", "--output"}, "option '--output' needs a value"},
        {{"-s", "ten", "sheet.png"}, "--start: 'ten' is not a number"},
        {{"-s", "12x", "sheet.png"}, "--start: '12x' is not a number"},
        {{"-s", "2147483648", "sheet.png"}, "--start: 2147483648 is out of range (-2147483648 to 2147483647)"},
        {{"-s", "-2147483649", "sheet.png"}, "--start: -2147483649 is out of range (-2147483648 to 2147483647)"},
        {{"-t", "0", "sheet.png"}, "--tile-size: 0 is out of range (1 to 1024)"},
        {{"--tile-size=8x1025", "sheet.png"}, "--tile-size: 1025 is out of range (1 to 1024)"},
        {{"-t", "autox", "sheet.png"}, "--tile-size: 'autox' is not a tile size: write W or WxH, as in 16 or 16x8"},
        {{"-t", "auto", "--offset=64,3", "sheet.png"}, "--offset: 64,3 is not less than the tile and its spacing (64,64)"},
        {{"-t", "auto", "--atlas", "-m", "tmx", "--atlas-max=6", "sheet.png"}, "--atlas-max: a tile of 64x64 with 0 pixels of extrusion around it is more than 6 pixels wide or high"},
        {{"--tile-size=8x", "sheet.png"}, "--tile-size: '8x' is not a tile size: write W or WxH, as in 16 or 16x8"},
        {{"-t", "x8", "sheet.png"}, "--tile-size: 'x8' is not a tile size: write W or WxH, as in 16 or 16x8"},
        {{"-t", "16X16", "sheet.png"}, "--tile-size: '16X16' is not a tile size: write W or WxH, as in 16 or 16x8"},
        {{"-t", "16,16", "sheet.png"}, "--tile-size: '16,16' is not a tile size: write W or WxH, as in 16 or 16x8"},
        {{"-t", "16x 8", "sheet.png"}, "--tile-size: '16x 8' is not a tile size: write W or WxH, as in 16 or 16x8"},
        {{"--memory=1.5X", "sheet.png"}, "--memory: '1.5X' is not a size: a number of bytes, or one with K, M, G or T, as in 65536, 512M or 1.5G"},
        {{"--memory=.", "sheet.png"}, "--memory: '.' is not a size: a number of bytes, or one with K, M, G or T, as in 65536, 512M or 1.5G"},
        {{"--memory=0.5", "sheet.png"}, "--memory: 0.5 is out of range (1 to 4611686018427387904 bytes)"},
        {{"--memory=4194304.01T", "sheet.png"}, "--memory: 4194304.01T is out of range (1 to 4611686018427387904 bytes)"},
        {{"--margin=-1", "sheet.png"}, "--margin: -1 is out of range (0 to 2147483647)"},
        {{"--spacing=a", "sheet.png"}, "--spacing: 'a' is not a number"},
        {{"-k", "1,2", "sheet.png"}, "--key: '1,2' is not a colour (R,G,B from 0 to 255, #RRGGBB, or none)"},
        {{"-k", "1,2,256", "sheet.png"}, "--key: '1,2,256' is not a colour (R,G,B from 0 to 255, #RRGGBB, or none)"},
        {{"--key=#12345", "sheet.png"}, "--key: '#12345' is not a colour (R,G,B from 0 to 255, #RRGGBB, or none)"},
        {{"--key=#12345g", "sheet.png"}, "--key: '#12345g' is not a colour (R,G,B from 0 to 255, #RRGGBB, or none)"},
        {{"--key=None", "sheet.png"}, "--key: 'None' is not a colour (R,G,B from 0 to 255, #RRGGBB, or none)"},
        {{"-o", "", "sheet.png"}, "--output: the directory's name is empty"},
        {{"-o", "made"}, "no sheet given"},
        {{"--"}, "no sheet given"},
        {{"-o", "made", "--margin=x", "sheet.png"}, "--margin: 'x' is not a number"},
        {{"--offset=5", "sheet.png"},
         "--offset: '5' is not an offset: write X,Y, as in 5,3, or auto"},
        {{"--offset=-1,0", "sheet.png"},
         "--offset: '-1,0' is not an offset: write X,Y, as in 5,3, or auto"},
        {{"--offset=1,2,3", "sheet.png"},
         "--offset: '1,2,3' is not an offset: write X,Y, as in 5,3, or auto"},
        {{"--offset=,3", "sheet.png"},
         "--offset: ',3' is not an offset: write X,Y, as in 5,3, or auto"},
        {{"-t", "16", "--offset=16,0", "sheet.png"},
         "--offset: 16,0 is not less than the tile and its spacing (16,16)"},
        {{"-t", "16x8", "--spacing=2", "--offset=0,10", "sheet.png"},
         "--offset: 0,10 is not less than the tile and its spacing (18,10)"},
        {{"-t", "16", "--spacing=2147483647", "--offset=2147483663,0", "sheet.png"},
         "--offset: 2147483663,0 is not less than the tile and its spacing "
         "(2147483663,2147483663)"},
        {{"-t", "16", "--offset=999999999999999999,0", "sheet.png"},
         "--offset: 999999999999999999,0 is not less than the tile and its spacing (16,16)"},
        {{"--offset=0,9999999999999999999", "sheet.png"},
         "--offset: 9999999999999999999 is out of range (0 to 9223372036854775807)"},
        {{"--offset=99999999999999999999,0", "sheet.png"},
         "--offset: 99999999999999999999 is out of range (0 to 9223372036854775807)"},
        {{"--offset=1,", "sheet.png"},
         "--offset: '1,' is not an offset: write X,Y, as in 5,3, or auto"},
        {{"--offset=1, 2", "sheet.png"},
         "--offset: '1, 2' is not an offset: write X,Y, as in 5,3, or auto"},
        {{"-t", "16", "--offset=0000000000000000000016,0", "sheet.png"},
         "--offset: 16,0 is not less than the tile and its spacing (16,16)"},
        {{"--indexed", "--palettes=4", "sheet.png"},
         "--palettes needs --colors: how many colours each sub-palette holds, the empty one "
         "among them"},
        {{"--indexed", "--colors=4", "sheet.png"},
         "--colors needs --palettes: how many sub-palettes there are"},
        {{"--palettes=4", "--colors=4", "sheet.png"},
         "--palettes needs --indexed: the sub-palettes are parts of a palette PNG's palette"},
        {{"--indexed", "--palettes=16", "--colors=17", "sheet.png"},
         "--palettes=16 --colors=17: 272 entries are more than the 256 of a palette"},
        {{"--indexed", "--palettes=0", "--colors=4", "sheet.png"},
         "--palettes: 0 is out of range (1 to 128)"},
        {{"--indexed", "--palettes=2", "--colors=1", "sheet.png"},
         "--colors: 1 is out of range (2 to 256)"},
        {{"--indexed", "--palettes=2", "--colors=4", "--append", "sheet.png"},
         "--palettes does not take --append: the tiles there have no sub-palettes"},
        {{"-m", "tmx", "--frames=100", "--indexed", "--palettes=2", "--colors=4",
          "sheet.png"},
         "--palettes does not take --frames: an animation's frames would need one sub-palette "
         "between them"},
    };
    for (const usage_case &c : cases) {
        SCOPED_TRACE(c.message);
        temp_dir dir;
        // A sheet that can be cut, so that nothing but the command line can be the cause of the
        // failure. Being the one file in the directory, it also makes anything the run wrote stand
        // out.
        write_rgba_png_file(dir / "sheet.png", rgba_image(40, 40, rgba{1, 2, 3, 255}), png_kind::rgb);
        run_result result = run_tilecut(dir.path, c.args);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, std::string("tilecut: ") + c.message +
                                  "\nTry 'tilecut --help' for more information.\n");
        EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"sheet.png"});
    }
}

// Every offset less than the tile and its spacing is taken, however large
// the spacing makes it: one past the sheet cuts nothing.
TEST(Options, EveryOffsetLessThanTheTileAndItsSpacingIsTaken)
{
    // With an offset of 15 the blocks of the 50 x 50 sheet start at 15, 31 and 47, the last with 3
    // pixels. That makes 9 blocks in 4 shapes: 4 full ones, 2 cut on the right, 2 cut below and 1
    // corner. In a sheet of one colour that is 4 tiles and 5 repeats. The largest offset taken is
    // 16 + 2147483647 - 1 = 2147483662.
    struct offset_case {
        std::vector<std::string> args;
        const char *out;
    } cases[] = {
        {{"-t", "16", "--offset=15,15"},
         "sheet.png: 9 blocks, 0 empty, 5 repeats, 4 tiles written (0.png to 3.png)\n"},
        {{"-t", "16", "--offset=000000000000000000015,015"},
         "sheet.png: 9 blocks, 0 empty, 5 repeats, 4 tiles written (0.png to 3.png)\n"},
        {{"-t", "16", "--spacing=2147483647", "--offset=10,3"},
         "sheet.png: 1 block, 0 empty, 0 repeats, 1 tile written (0.png)\n"},
        {{"-t", "16", "--spacing=2147483647", "--offset=2000000000,0"},
         "sheet.png: 0 blocks, 0 empty, 0 repeats, 0 tiles written\n"},
        {{"-t", "16", "--spacing=2147483647", "--offset=2147483662,2147483662"},
         "sheet.png: 0 blocks, 0 empty, 0 repeats, 0 tiles written\n"},
    };
    for (const offset_case &c : cases) {
        SCOPED_TRACE(c.args.back());
        temp_dir dir;
        write_rgba_png_file(dir / "sheet.png", rgba_image(50, 50, rgba{1, 2, 3, 255}),
                            png_kind::rgb);
        std::vector<std::string> args = c.args;
        // The options of the case come first, which keeps the offset the last entry of c.args and
        // so the text of the trace above.
        args.insert(args.end(), {"-o", "out", "sheet.png"});
        run_result result = run_tilecut(dir.path, args);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, c.out);
    }
}

// A PNG header of `width` x `height` RGBA and no rows worth reading: a run
// that checks it against the memory limit says the limit before it reads.
std::string png_header_only(uint32_t width, uint32_t height)
{
    // PNG stores its numbers with the highest byte first. A width of 400000 is 0x61A80 and becomes
    // the bytes 00 06 1A 80.
    auto big_endian = [](uint32_t n) {
        return std::string{(char)(n >> 24), (char)(n >> 16), (char)(n >> 8), (char)n};
    };
    std::string png = "\x89PNG\r\n\x1a\n";
    auto chunk = [&png](const std::string &type, const std::string &data) {
        add_png_chunk(&png, type, data);
    };
    // The length is given with the literal because its bytes include zeros: without it the string
    // would end at the first zero and the chunk would be too short. The same goes for the data of
    // the next chunk. The order of the three calls is the order in the file, where IHDR has to be
    // first and IEND last.
    chunk("IHDR", big_endian(width) + big_endian(height) + std::string("\x08\x06\x00\x00\x00", 5));
    chunk("IDAT", std::string("\x78\x9c\x63\x00\x00\x00\x01\x00\x01", 9));
    chunk("IEND", "");
    return png;
}

// Sizes with a decimal fraction are taken, rounded down to whole bytes.
TEST(Options, AMemorySizeMayHaveADecimalFraction)
{
    temp_dir dir;
    write_file(dir / "wide.png", png_header_only(400000, 1024));
    // A band of 1024 rows of this sheet takes 400000 x 4 x 1024 = 1638400000 bytes, just more than
    // 1.5 GiB, which is 1610612736, so even the largest of the limits is too small for it. 0.75k
    // is 768 bytes, and 1023.9 drops its fraction.
    struct size_case {
        const char *option, *limit;
    } cases[] = {{"--memory=1.5G", "1.5 GiB"}, {"--memory=0.75k", "768 bytes"},
                 {"--memory=1023.9", "1023 bytes"}};
    for (const size_case &c : cases) {
        SCOPED_TRACE(c.option);
        run_result result = run_tilecut(dir.path, {"-q", "-t", "1024", c.option, "-o", "out",
                                                   "wide.png"});
        // Status 1 and not 2: the option itself is accepted, and the run fails on the sheet that
        // does not fit within it.
        EXPECT_EQ(result.status, 1);
        EXPECT_NE(result.err.find("too big for the memory limit"), std::string::npos) << result.err;
        EXPECT_NE(result.err.find(std::string(", the limit is ") + c.limit + "\n"),
                  std::string::npos) << result.err;
    }
}

TEST(Options, HelpAndVersion)
{
    temp_dir dir;
    // The unknown option after --help brings no error, so help is given without judging the rest
    // of the line.
    run_result help = run_tilecut(dir.path, {"--help", "--bogus"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    // rfind with position 0 can match at the start alone, so this tests for a prefix without
    // searching the whole text.
    EXPECT_EQ(help.out.rfind("Usage: tilecut [OPTION]... SHEET...\n", 0), 0u);
    for (const char *option : {"--start=N", "--output=DIR", "--tile-size=W[xH]", "--margin=N",
                               "--spacing=N", "--key=COLOUR", "--alpha", "--quiet", "--verbose",
                               "--help", "--version", "Exit status"})
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    EXPECT_EQ(run_tilecut(dir.path, {"-h"}).out, help.out);

    run_result version = run_tilecut(dir.path, {"-V"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.err, "");
    // A line for each library, in this order, the libraries' own figures
    // where they give them at run time.
    EXPECT_EQ(version.out.rfind("tilecut 1.", 0), 0u) << version.out;
    // Each search starts after the start of the line found before, so the lines must come in this
    // order. The step is one character and not the length of the match: some of the strings end
    // with the newline that the next one begins with, and skipping it would miss the next line.
    size_t at = 0;
    for (const std::string &line :
         {std::string("\nSDL 1.2."), std::string("\nSDL_image 1.2."),
          std::string("\nlibpng ") + png_get_libpng_ver(NULL) + "\n", std::string("\nISA-L 2."),
          std::string("\nzlib ") + zlibVersion() + "\n", std::string("\nlibdeflate 1.")}) {
        size_t found = version.out.find(line, at);
        EXPECT_NE(found, std::string::npos) << line << " after the line before, in\n"
                                            << version.out;
        at = found == std::string::npos ? at : found + 1;
    }
    // One line for tilecut itself and one for each of the six libraries, so a library added to the
    // output has to be added to the list above too.
    EXPECT_EQ(std::count(version.out.begin(), version.out.end(), '\n'), 7) << version.out;
    EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{});
}

TEST(Options, ProgressLineOnlyOnATerminalAndErasedAtTheEnd)
{
    // Progress goes to stderr and the summary to stdout, and the test reads them apart. Each run
    // has an output directory of its own, so none of them meets the tiles of another.
    temp_dir dir;
    rgba_image sheet(64, 32, KEY_RGBA);
    sheet.at(0, 0) = {1, 2, 3, 255};
    write_rgba_png_file(dir / "sheet.png", sheet, png_kind::rgb);
    const std::string summary = "sheet.png: 2 blocks, 1 empty, 0 repeats, 1 tile written (0.png)\n";

    run_result terminal = run_tilecut_on_terminal(dir.path, {"-o", "a", "sheet.png"});
    EXPECT_EQ(terminal.status, 0);
    EXPECT_EQ(terminal.out, summary);
    // The carriage return goes back to the start of the line and the escape sequence clears what
    // is left of it, so that a shorter line leaves nothing of a longer one behind.
    EXPECT_EQ(terminal.err.rfind("\rsheet.png: 0 of 2 blocks, 0 tiles written\033[K", 0), 0u)
        << terminal.err;
    // Has to be an ASSERT: with fewer than 4 characters the subtraction below would wrap round to
    // a huge position and substr would throw.
    ASSERT_GE(terminal.err.size(), 4u);
    EXPECT_EQ(terminal.err.substr(terminal.err.size() - 4), "\r\033[K");

    // Under a tile budget, no tile is written before every sheet is cut.
    run_result budget = run_tilecut_on_terminal(dir.path, {"--max-tiles=5", "-o", "d", "sheet.png"});
    EXPECT_EQ(budget.status, 0);
    EXPECT_EQ(budget.out, summary);
    EXPECT_EQ(budget.err.rfind("\rsheet.png: 0 of 2 blocks, 0 tiles found\033[K", 0), 0u)
        << budget.err;
    EXPECT_EQ(budget.err.find("written"), std::string::npos) << budget.err;

    run_result quiet = run_tilecut_on_terminal(dir.path, {"-q", "-o", "b", "sheet.png"});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err, "");

    run_result piped = run_tilecut(dir.path, {"-o", "c", "sheet.png"});
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.out, summary);
    EXPECT_EQ(piped.err, "");
}

// A bitmap whose header claims 120 bits a pixel (found by fuzzing): SDL
// gives it a surface its pixels do not fit, which must not be read past.
TEST(Options, ABitmapOfMoreBitsAPixelThanSdlLaysOutIsRefused)
{
    temp_dir dir;
    // The file is copied under a short name into a directory of its own, so that the message and
    // the listing can be compared exactly. Since the list below holds no "out", the refusal comes
    // before the output directory is left behind.
    write_file(dir / "deep.bmp",
               read_file(std::string(CORPUS_DIR) + "/found/bmp-of-120-bits-a-pixel.bmp"));
    run_result run = run_tilecut(dir.path, {"-q", "-o", "out", "deep.bmp"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "tilecut: deep.bmp: not a picture tilecut can read\n");
    EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"deep.bmp"});
}

// SDL_image reads a pixmap's "#" colour of other than 3, 6 or 12 digits
// from memory it never set, and with one character a pixel, a pixel of no
// colour in the table through a null pointer (both found by fuzzing); its
// header's numbers past an int it reads as no number can be: such a pixmap
// is refused, and one it reads is cut, each without a memcheck error. A
// case a test, as each runs under valgrind.
struct pixmap_case {
    // Also the source of the test's name, through the generator at the end of the suite. Names
    // that differ in punctuation alone would come out the same there, and googletest does not
    // accept two tests of one name.
    const char *name;
    std::string contents;
    bool refused;
    // Left at {} for a refused pixmap, where no tile is read.
    rgb first;  // the first tile's colour when cut
};

// googletest finds this by argument-dependent lookup, so it has to be in the same namespace as the
// type. Failures then show the case's name and not the raw bytes of the struct.
void PrintTo(const pixmap_case &c, std::ostream *out)
{
    *out << c.name;
}

std::vector<pixmap_case> pixmap_cases()
{
    const std::string found =
        read_file(std::string(CORPUS_DIR) + "/found/xpm-colour-of-five-digits.xpm");
    // The four numbers are width, height, colours and characters a pixel: two pixels in one row,
    // from two colours. The colour under test is the first pixel's, and the second is plain red,
    // so an accepted pixmap gives two different tiles.
    const std::string head = "/* XPM */\nstatic char *sheet[] = {\n\"2 1 2 1\",\n";
    // For headers whose numbers do not fit in 32 bits. Cut down to 32 bits, both 4294967297 and
    // -4294967295 become 1, which would be a valid 1 x 1 pixmap, so a reader that does not notice
    // the overflow would accept these.
    auto of_header = [](const std::string &values) {
        return "/* XPM */\nstatic char *sheet[] = {\n\"" + values + "\",\n\"a c #102030\",\n\"a\"};\n";
    };
    // The accepted colours show how digits become 8 bits: #123 doubles each digit to 11, 22, 33,
    // and of twelve digits the upper two of each four count, so #102a203b3040 is 10, 20, 30.
    return {
        {"five digits", found, true, {}},
        {"four digits", head + "\"a c #1234\",\n\"b c #FF0000\",\n\"ab\"};\n", true, {}},
        {"five digits after a symbolic name",
         head + "\"a s lamp c #12345\",\n\"b c #FF0000\",\n\"ab\"};\n", true, {}},
        {"three digits", head + "\"a c #123\",\n\"b c #FF0000\",\n\"ab\"};\n", false,
         {0x11, 0x22, 0x33}},
        {"six digits", head + "\"a c #102030\",\n\"b c #FF0000\",\n\"ab\"};\n", false,
         {0x10, 0x20, 0x30}},
        {"twelve digits", head + "\"a c #102a203b3040\",\n\"b c #FF0000\",\n\"ab\"};\n", false,
         {0x10, 0x20, 0x30}},
        // The library knows a name only at the end of its string.
        {"five digits after a name", head + "\"a c blue m #12345\",\n\"b c #FF0000\",\n\"ab\"};\n",
         true, {}},
        {"five digits before a name", head + "\"a m #12345 c blue\",\n\"b c #FF0000\",\n\"ab\"};\n",
         true, {}},
        {"a name", head + "\"a c Blue\",\n\"b c #FF0000\",\n\"ab\"};\n", false, {0, 0, 255}},
        {"three digits after a name", head + "\"a c blue m #123\",\n\"b c #FF0000\",\n\"ab\"};\n",
         false, {0x11, 0x22, 0x33}},
        {"a pixel of no colour",
         read_file(std::string(CORPUS_DIR) + "/found/xpm-pixel-of-no-colour.xpm"), true, {}},
        // With two characters a pixel the library gives it the first colour.
        {"a pixel of no colour, two characters a pixel",
         "/* XPM */\nstatic char *sheet[] = {\n\"2 1 2 2\",\n\"aa c #102030\",\n"
         "\"bb c #FF0000\",\n\"zzbb\"};\n",
         false, {0x10, 0x20, 0x30}},
        {"a width of 2^32 + 1", of_header("4294967297 1 1 1"), true, {}},
        {"a width of twenty digits", of_header("99999999999999999999 1 1 1"), true, {}},
        {"a height of 2^32 + 1", of_header("1 4294967297 1 1"), true, {}},
        {"2^32 + 1 colours", of_header("1 1 4294967297 1"), true, {}},
        {"2^32 + 1 characters a pixel", of_header("1 1 1 4294967297"), true, {}},
        {"a width of 1 - 2^32", of_header("-4294967295 1 1 1"), true, {}},
    };
}

class Pixmaps : public testing::TestWithParam<pixmap_case> {};

TEST_P(Pixmaps, EachIsRefusedWhereTheImageLibraryWouldMisreadIt)
{
#ifdef TILECUT_SANITIZED
    GTEST_SKIP() << "valgrind cannot run a build with sanitizers; the normal build runs this";
#endif
    const pixmap_case &c = GetParam();
    temp_dir dir;
    write_file(dir / "sheet.xpm", c.contents);
    run_options options;
    // A memcheck error changes the exit status to 99, which is neither the 1 expected of a refusal
    // nor the 0 expected of a cut, so either kind of case fails on it.
    options.wrapper = {"valgrind", "-q", "--error-exitcode=99"};
    // With tiles of one pixel, every pixel of the pixmap is a block. The two pixels of an accepted
    // case give 0.png and 1.png, and 0.png holds the colour under test.
    run_result run = run_tilecut(dir.path, {"-q", "-t", "1", "-o", "out", "sheet.xpm"}, options);
    if (c.refused) {
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_EQ(run.err, "tilecut: sheet.xpm: not a picture tilecut can read\n");
        EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"sheet.xpm"});
        return;
    }
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(list_dir(dir / "out"), (std::vector<std::string>{"0.png", "1.png"}));
    png_file tile = read_png_file(dir / "out/0.png");
    EXPECT_EQ(tile.error, "");
    EXPECT_EQ(tile.picture, image(1, 1, c.first));
}

INSTANTIATE_TEST_SUITE_P(Options, Pixmaps, testing::ValuesIn(pixmap_cases()),
                         [](const testing::TestParamInfo<pixmap_case> &info) {
                             // Test names may hold letters and digits here but no spaces or signs,
                             // so each word is joined on with a capital. "a width of 2^32 + 1"
                             // becomes AWidthOf2321, and "a width of 1 - 2^32" becomes
                             // AWidthOf1232, so the two stay distinct.
                             std::string name;
                             bool up = true;
                             for (const char *at = info.param.name; *at; at++) {
                                 // The cast matters, as isalnum and toupper are undefined for a
                                 // negative char.
                                 if (!isalnum((unsigned char)*at)) {
                                     up = true;
                                     continue;
                                 }
                                 name += up ? (char)toupper((unsigned char)*at) : *at;
                                 up = false;
                             }
                             return name;
                         });

// Runs that end with status 1: what they say, and what they leave.
TEST(Options, FailuresSayWhatAndLeaveOnlyWholeTiles)
{
    struct failure_case {
        const char *name;
        std::vector<std::string> args;
        // In bytes, with -1 in the cases that are to run without a limit. The limit of 100 stands
        // in for a full disk: a write fails part way through the tile, and the list of files left
        // shows that no piece of 0.png remains.
        long file_size_limit;
        std::string out, err;
        // Everything the directory holds, the sheet and the text file included. The case where
        // numbers run out keeps its first tile, 2147483647.png, since that one was finished before
        // the second block needed a number that does not exist.
        std::vector<std::string> left;  // what is in the directory afterwards
    } cases[] = {
        // Every sheet's header is read before the first tile is written.
        {"a missing sheet after a good one", {"-m", "tmx", "-o", ".", "sheet.png", "missing.png"},
         -1, "", "tilecut: missing.png: No such file or directory\n", {"notes.txt", "sheet.png"}},
        {"a file that is no picture after a good one", {"-q", "sheet.png", "notes.txt"}, -1, "",
         "tilecut: notes.txt: not a picture tilecut can read\n", {"notes.txt", "sheet.png"}},
        {"a sheet that is a directory", {"-q", "-o", "out", "."}, -1, "",
         "tilecut: .: Is a directory\n", {"notes.txt", "sheet.png"}},
        // Nor is a directory made for a run that cannot cut its sheets.
        {"a missing sheet into a new directory", {"-o", "o1/a/b", "missing.png"}, -1, "",
         "tilecut: missing.png: No such file or directory\n", {"notes.txt", "sheet.png"}},

        {"an output directory that is a file", {"-o", "notes.txt", "sheet.png"}, -1, "",
         "tilecut: notes.txt: Not a directory\n", {"notes.txt", "sheet.png"}},
        {"an output directory under a file", {"-o", "notes.txt/tiles", "sheet.png"}, -1, "",
         "tilecut: notes.txt/tiles: Not a directory\n", {"notes.txt", "sheet.png"}},
        {"a full disk", {"sheet.png", "--output=."}, 100, "", "tilecut: 0.png: File too large\n",
         {"notes.txt", "sheet.png"}},
        {"tile numbers run out", {"-s", "2147483647", "sheet.png"}, -1, "",
         "tilecut: tile numbers have run out: the next tile would be 2147483648.png\n",
         {"2147483647.png", "notes.txt", "sheet.png"}},
    };
    for (const failure_case &c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        rgba_image sheet(64, 32, KEY_RGBA);
        // The two blocks differ, so a run that gets that far needs two numbers. Were they equal,
        // the second would be a repeat and the case of numbers running out would succeed.
        sheet.at(0, 0) = {1, 2, 3, 255};
        sheet.at(32, 0) = {4, 5, 6, 255};
        write_rgba_png_file(dir / "sheet.png", sheet, png_kind::rgb);
        write_file(dir / "notes.txt", "not a picture");
        run_options how;
        how.file_size_limit = c.file_size_limit;
        run_result result = run_tilecut(dir.path, c.args, how);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(list_dir(dir.path), c.left);
    }
}

// A directory the run made and wrote nothing into is removed when it fails,
// and so are those it made above it, not those that were there.
TEST(Options, ARunThatFailsBeforeItsFirstTileLeavesNoDirectoryItMade)
{
    temp_dir dir;
    write_file(dir / "notes.txt", "not a picture");
    // One directory that holds another with a file in it, both there before any run. A clean-up
    // that climbs too far would remove one of these.
    ASSERT_EQ(mkdir((dir / "there").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "there/full").c_str(), 0755), 0);
    write_file(dir / "there/full/old.txt", "old");
    // Three blocks of different colours, so the last run of the test needs three numbers. From
    // 2147483646 on there are two, so it fails after it has written two tiles.
    image picture(96, 32, rgb{1, 2, 3});
    fill(picture, 32, 0, 32, 32, rgb{4, 5, 6});
    fill(picture, 64, 0, 32, 32, rgb{7, 8, 9});
    write_png_file(dir / "sheet.png", picture, png_kind::rgb);
    // The paths cover several new levels, a doubled and a trailing slash, an absolute path, and a
    // new directory inside one that already holds a file. The listing after each run also makes
    // sure that the next one starts from the same state.
    for (const std::string &output : std::vector<std::string>{"there/a/b/c", "there//a/b/",
                                                               dir / "there/a", "there/full/x"}) {
        SCOPED_TRACE(output);
        run_result result = run_tilecut(dir.path, {"--memory=1K", "-o", output, "sheet.png"});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err.rfind("tilecut: sheet.png: too big for the memory limit: ", 0), 0u)
            << result.err;
        EXPECT_EQ(list_dir(dir / "there"), std::vector<std::string>{"full"});
        EXPECT_EQ(list_dir(dir / "there/full"), std::vector<std::string>{"old.txt"});
    }
    // The first sheet is good and the second is no picture, and still nothing is left: the failure
    // comes before a tile of the first sheet is written.
    run_result later = run_tilecut(dir.path, {"-q", "-o", "there/a/b", "sheet.png", "notes.txt"});
    EXPECT_EQ(later.err, "tilecut: notes.txt: not a picture tilecut can read\n");
    EXPECT_EQ(list_dir(dir / "there"), std::vector<std::string>{"full"});
    // A run that has written a tile keeps the directory, whatever comes after.
    run_result kept = run_tilecut(dir.path, {"-o", "there/a/b", "--start=2147483646", "sheet.png"});
    EXPECT_EQ(kept.status, 1);
    EXPECT_EQ(list_dir(dir / "there/a/b"), (std::vector<std::string>{"2147483646.png",
                                                                      "2147483647.png"}));
}

// Only regular files are sheets: a FIFO with no writer, or a device, is
// refused at once (a read of it would wait for ever, or never end).
TEST(Options, OnlyRegularFilesAreReadAsSheets)
{
    temp_dir dir;
    ASSERT_EQ(mkfifo((dir / "level.png").c_str(), 0600), 0);
    write_png_file(dir / "sheet.png", image(64, 32, rgb{1, 2, 3}), png_kind::rgb);
    struct special_case {
        std::string sheet, err;
    } cases[] = {
        {"level.png", "tilecut: level.png: not a regular file (a FIFO): only files are read as "
                      "pictures\n"},
        {"/dev/zero", "tilecut: /dev/zero: not a regular file (a device): only files are read as "
                      "pictures\n"},
    };
    run_options bounded;
    // Only so that a run that waits for ever fails the test instead of hanging it.
    bounded.wrapper = {"timeout", "-s", "KILL", "60"};
    for (const special_case &c : cases) {
        SCOPED_TRACE(c.sheet);
        // The good sheet comes first, so the empty output and the listing without "out" show that
        // the special file is refused before any cutting begins.
        run_result result = run_tilecut(dir.path, {"-o", "out", "sheet.png", c.sheet}, bounded);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"level.png", "sheet.png"}));
    }
}

// Every sheet's header is read before the first tile; a sheet replaced by
// another file after that, while an earlier one is cut, is refused in its
// turn rather than cut unlooked-at.
TEST(Options, ASheetReplacedAfterItsHeaderWasReadIsRefused)
{
    temp_dir dir;
    write_png_file(dir / "a.png", image(64, 32, rgb{1, 2, 3}), png_kind::rgb);
    write_png_file(dir / "b.png", image(64, 32, rgb{4, 5, 6}), png_kind::rgb);
    // A valid picture of another size, never named on the command line. As it could be cut without
    // trouble, the refusal must come from the change of file and not from its contents.
    write_png_file(dir / "c.png", image(640, 320, rgb{7, 8, 9}), png_kind::rgb);
    run_options options;
    options.preload = FAULT_SHIM;
    // Tells the shim to put c.png in the place of b.png once out/0.png has been made. That moment
    // lies after both headers were read and before b.png has its turn.
    options.env = {"TILECUT_FAULT_TMPFILE=off", "TILECUT_FAULT_AFTER=out/0.png",
                   "TILECUT_FAULT_DO=replace", "TILECUT_FAULT_PATH=b.png",
                   "TILECUT_FAULT_SOURCE=c.png"};
    run_result result = run_tilecut(dir.path, {"-j", "1", "-o", "out", "a.png", "b.png"}, options);
    EXPECT_EQ(result.status, 1);
    // The sheet of one colour gives one tile and one repeat. Its summary line is still printed, so
    // a failure on a later sheet does not take back what was finished.
    EXPECT_EQ(result.out, "a.png: 2 blocks, 0 empty, 1 repeat, 1 tile written (0.png)\n");
    EXPECT_EQ(result.err, "tilecut: b.png: changed since the run began: it is another file now\n");
    EXPECT_EQ(list_dir(dir / "out"), std::vector<std::string>{"0.png"});
}

// A run that waits for the lock of a directory that the run holding it
// made, and removes as it fails before writing a file, makes the directory
// again and cuts into it.
TEST(Options, ARunWaitingForADirectoryThatIsRemovedMakesItAgain)
{
    temp_dir dir, fifos;
    image picture(64, 32, rgb{1, 2, 3});
    fill(picture, 32, 0, 32, 32, rgb{4, 5, 6});
    write_png_file(dir / "sheet.png", picture, png_kind::rgb);
    // The FIFOs set the order of events, as opening one waits for the other end: "held" says that
    // the first run has the directory, "waiting" that the second run is at the lock, and "go" lets
    // the first continue.
    for (const char *name : {"held", "go", "waiting"})
        ASSERT_EQ(mkfifo((fifos / name).c_str(), 0600), 0);
    // The first is held as it is about to make its first tile, which then
    // passes the file size limit.
    run_options holding;
    holding.preload = FAULT_SHIM;
    holding.env = {"TILECUT_FAULT_TMPFILE=off", "TILECUT_FAULT_CREATE_HOLD=" + fifos.path};
    // A PNG starts with a signature of 8 bytes, so no whole tile fits in 10. The limit belongs to
    // the first run alone, which makes it fail while the second can succeed.
    holding.file_size_limit = 10;
    started_run first = start_tilecut(dir.path, {"-q", "-j", "1", "-o", "out", "sheet.png"}, holding);
    char byte;
    int held = open((fifos / "held").c_str(), O_RDONLY);
    // The second run must not start before this byte has arrived. Otherwise it might be the one to
    // make and lock the directory, and there would be nothing to wait for.
    ASSERT_EQ(read(held, &byte, 1), 1);
    close(held);
    run_options reporting;
    reporting.preload = FAULT_SHIM;
    reporting.env = {"TILECUT_FAULT_LOCK_REPORT=" + (fifos / "waiting")};
    started_run second = start_tilecut(dir.path, {"-q", "-o", "out", "sheet.png"}, reporting);
    int waiting = open((fifos / "waiting").c_str(), O_RDONLY);
    // Without this wait the first run could fail and remove the directory before the second had
    // reached the lock, and the case under test would never arise.
    ASSERT_EQ(read(waiting, &byte, 1), 1);
    close(waiting);
    int go = open((fifos / "go").c_str(), O_WRONLY);
    ASSERT_EQ(write(go, "x", 1), 1);
    close(go);
    // Both processes are collected before any check, so a failed expectation leaves neither
    // running.
    run_result first_result = finish_tilecut(first);
    run_result second_result = finish_tilecut(second);
    EXPECT_EQ(first_result.status, 1);
    EXPECT_EQ(first_result.err, "tilecut: out/0.png: File too large\n");
    EXPECT_EQ(second_result.status, 0) << second_result.err;
    EXPECT_EQ(list_dir(dir / "out"), (std::vector<std::string>{"0.png", "1.png"}));
}

// The sheets' headers are all read first, but no sheet is kept open for the
// others: a run of many more sheets than it may open files cuts them all.
TEST(Options, ManyMoreSheetsThanOpenFilesAreCut)
{
    temp_dir dir;
    std::vector<std::string> args = {"-q", "-o", "out"};
    for (int i = 0; i < 200; i++) {
        std::string name = "s" + std::to_string(i) + ".png";
        // The red channel is the sheet's own number, 0 to 199, so no two sheets are alike. All 200
        // tiles are therefore new, and the count at the end stands for every sheet having been
        // cut.
        write_png_file(dir / name, image(32, 32, rgb{(uint8_t)i, 1, 2}), png_kind::rgb);
        args.push_back(name);
    }
    run_options few_files;
    // The command to run follows the wrapper's words, so the shell sees the program as $0 and its
    // arguments as $@. The limit is set in the shell and kept through exec.
    few_files.wrapper = {"sh", "-c", "ulimit -n 64 && exec \"$0\" \"$@\""};
    run_result result = run_tilecut(dir.path, args, few_files);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(list_dir(dir / "out").size(), 200u);
}

// Every format ImageMagick writes that SDL_image reads is cut by the options
// form; those that keep the pixels exactly give the tiles of the same
// picture as a PNG (not TGA: SDL_image 1.2 and ImageMagick do not agree on
// its pixels, as before).
TEST(Options, SheetsOfEveryFormatAreCut)
{
    temp_dir dir;
    // 100 x 70 is no multiple of 32: the 4 x 3 blocks end with a column 4 pixels wide and a row 6
    // high, so padding is compared between the formats too.
    image picture(100, 70, KEY);
    fill(picture, 0, 0, 40, 40, rgb{200, 10, 10});
    fill(picture, 40, 30, 50, 40, rgb{10, 10, 200});
    write_png_file(dir / "sheet.png", picture, png_kind::rgb);
    ASSERT_EQ(run_tilecut(dir.path, {"-q", "-o", "png", "sheet.png"}).status, 0);
    struct format_case {
        const char *name;
        bool exact;
    } cases[] = {{"BMP3:sheet.bmp", true}, {"sheet.gif", true}, {"sheet.tif", true},
                 {"sheet.xpm", true},      {"sheet.tga", false}, {"sheet.jpg", false},
                 {"sheet.webp", false}};
    for (const format_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string name = c.name, prefix;
        // A prefix such as BMP3: picks ImageMagick's writer and has to stand before the whole
        // path, while tilecut is given the bare file name. "BMP3:sheet.bmp" is split into "BMP3:"
        // and "sheet.bmp".
        if (name.find(':') != std::string::npos) {
            prefix = name.substr(0, name.find(':') + 1);
            name = name.substr(name.find(':') + 1);
        }
        ASSERT_EQ(run_command({"convert", dir / "sheet.png", prefix + (dir / name)}), 0);
        std::string out = "out-" + name;
        run_result result = run_tilecut(dir.path, {"-q", "-o", out, name});
        EXPECT_EQ(result.status, 0) << result.err;
        // (The leak checker's summary of what it was told to overlook may follow.)
        EXPECT_EQ(result.err.find("tilecut"), std::string::npos) << result.err;
        std::vector<std::string> tiles = list_dir(dir / out);
        EXPECT_FALSE(tiles.empty());
        // For the other formats it is enough that the run succeeds and writes some tile, since
        // their pixels need not match the PNG's.
        if (!c.exact)
            continue;
        // The tile files are compared byte by byte with those cut from the PNG, so not just the
        // pixels but their encoding has to be independent of the sheet's format.
        EXPECT_EQ(tiles, list_dir(dir / "png"));
        for (const std::string &tile : tiles)
            EXPECT_EQ(read_file(dir / out + "/" + tile), read_file(dir / "png/" + tile)) << tile;
    }
}

// SDL 1.2 makes no picture 16,384 pixels wide or more, so SDL_image cannot
// read one; tilecut says so, where a PNG (read by tilecut itself) has no
// such limit.
TEST(Options, APictureTooWideForTheImageLibrarySaysSo)
{
    run_result version = run_tilecut(".", {"--version"});
    if (version.out.find("\nSDL 1.2.15\n") == std::string::npos)
        GTEST_SKIP() << "SDL's width limit is SDL 1.2.15's; this build uses another SDL:\n"
                     << version.out;
    temp_dir dir;
    // 24-bit BMPs of 16384 and 16383 x 2 black pixels.
    for (int width : {16384, 16383}) {
        SCOPED_TRACE(width);
        // A BMP row is filled up to a multiple of 4 bytes. 16384 x 3 = 49152 already is one, and
        // 16383 x 3 = 49149 is rounded up to the same 49152, so both files have 98304 bytes of
        // pixels.
        uint32_t row = (uint32_t)(width * 3 + 3) / 4 * 4, data = row * 2;
        std::string bmp = "BM";
        // BMP numbers have the lowest byte first. The pixels start at 54, after 14 bytes of file
        // header and 40 of picture header, which is also why 54 is added for the size of the whole
        // file.
        auto add = [&bmp](uint32_t value, int bytes) {
            for (int i = 0; i < bytes; i++)
                bmp += (char)(value >> (8 * i));
        };
        add(54 + data, 4), add(0, 4), add(54, 4);
        add(40, 4), add((uint32_t)width, 4), add(2, 4), add(1, 2), add(24, 2), add(0, 4);
        add(data, 4), add(2835, 4), add(2835, 4), add(0, 4), add(0, 4);
        bmp += std::string(data, '\0');
        write_file(dir / "wide.bmp", bmp);
        run_result result = run_tilecut(dir.path, {"-q", "-o", "out", "wide.bmp"});
        if (width == 16384) {
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.err, "tilecut: wide.bmp: too wide for the image library: SDL makes no "
                                  "picture 16384 pixels wide; a PNG that is not interlaced has no "
                                  "such limit\n");
            // Holds because the refused width comes first in the loop: the second pass writes
            // wide.bmp again in the same directory and leaves "out" there.
            EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"wide.bmp"});
        } else {
            EXPECT_EQ(result.status, 0) << result.err;
            // Black blocks, and the last, 31 pixels wide, padded with the key colour.
            EXPECT_EQ(list_dir(dir / "out"), (std::vector<std::string>{"0.png", "1.png"}));
        }
    }
}

// A tile that cannot be written (its name is a directory) while other
// writers are busy with the tiles after it: whatever the number of threads,
// the tiles before it are on disk, none after it, and the lines say so.
TEST(Options, ATileThatCannotBeWrittenEndsTheRunAlikeOnAnyNumberOfThreads)
{
    // At tiles of 8 this makes 32 x 32 = 1024 blocks of random pixels, so there are many different
    // tiles still to write when the sixth fails. The seed is fixed, so each number of threads is
    // given the same sheet.
    rgba_image noise(256, 256, KEY_RGBA);
    std::mt19937 random(12);
    for (rgba &p : noise.pixels)
        p = {(uint8_t)random(), (uint8_t)random(), (uint8_t)random(), 255};
    run_result first;
    std::vector<std::string> first_left;
    for (const char *jobs : {"1", "2", "16"}) {
        SCOPED_TRACE(std::string("-j ") + jobs);
        temp_dir dir;
        write_rgba_png_file(dir / "rand.png", noise, png_kind::rgb);
        ASSERT_EQ(mkdir((dir / "e").c_str(), 0755), 0);
        // A directory under the name of the sixth tile cannot be replaced by a file, so that write
        // fails whatever the user's rights are.
        ASSERT_EQ(mkdir((dir / "e/5.png").c_str(), 0755), 0);
        run_result result = run_tilecut(dir.path, {"-v", "-t", "8", "-j", jobs, "-o", "e",
                                                   "rand.png"});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "tilecut: e/5.png: Is a directory\n");
        std::vector<std::string> left = list_dir(dir / "e");
        EXPECT_EQ(left, (std::vector<std::string>{"0.png", "1.png", "2.png", "3.png", "4.png",
                                                  "5.png"}));
        // Relies on a run_result that no run has filled having a negative status, which marks the
        // first pass. That pass sets the output and the files that the runs on 2 and 16 threads
        // must match exactly.
        if (first.status < 0) {
            first = result;
            first_left = left;
            continue;
        }
        EXPECT_EQ(result.out, first.out);
        EXPECT_EQ(left, first_left);
    }
    // The verbose lines have to agree with the disk: the last tile reported is 4.png, and the
    // failed one is never said to be written.
    EXPECT_EQ(first.out.find("written as 5.png"), std::string::npos) << first.out;
    EXPECT_NE(first.out.find("written as 4.png"), std::string::npos) << first.out;
}

// A run that fails in the middle of a cut, with its reader, its cutters
// and its writers running, stops every one of them before it ends.
TEST(Options, ARunThatFailsMidCutEndsWithNoThreadOfItsOwnRunning)
{
    rgba_image noise(256, 256, KEY_RGBA);
    std::mt19937 random(15);
    for (rgba &p : noise.pixels)
        p = {(uint8_t)random(), (uint8_t)random(), (uint8_t)random(), 255};
    // The first case succeeds and serves as the control for the count of threads. The others fail
    // at different points: from 2147483600 on there are 48 numbers for 1024 blocks, a directory
    // blocks 5.png, and half a sheet stops the reader.
    struct thread_case {
        const char *name;
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {"a whole run", {"-o", "out", "rand.png"}, 0, ""},
        {"tile numbers run out", {"-s", "2147483600", "-o", "out", "rand.png"}, 1,
         "tilecut: tile numbers have run out: the next tile would be 2147483648.png\n"},
        {"a tile that cannot be written", {"-o", "e", "rand.png"}, 1,
         "tilecut: e/5.png: Is a directory\n"},
        {"a sheet that ends early", {"-o", "out", "rand.png", "half.png"}, 1,
         "tilecut: half.png: the file ends early\n"},
        {"a sheet that ends early, and maps", {"-m", "tmx", "-o", "out", "half.png"}, 1,
         "tilecut: half.png: the file ends early\n"},
    };
    for (const thread_case &c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        write_rgba_png_file(dir / "rand.png", noise, png_kind::rgb);
        std::string whole = read_file(dir / "rand.png");
        // The first half of the file keeps the header, so the sheet passes the look at the headers
        // before the cut and the error comes up while its rows are being read.
        write_file(dir / "half.png", whole.substr(0, whole.size() / 2));
        ASSERT_EQ(mkdir((dir / "e").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((dir / "e/5.png").c_str(), 0755), 0);
        run_options options;
        options.preload = FAULT_SHIM;
        options.env = {"TILECUT_FAULT_THREADS_AT_EXIT=" + (dir / "threads")};
        std::vector<std::string> args = {"-q", "-t", "8", "-j", "4"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        run_result result = run_tilecut(dir.path, args, options);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.err, c.err);
        // The shim writes the number of threads still there when the process exits. Zero has to
        // hold after success and after failure alike.
        EXPECT_EQ(read_file(dir / "threads"), "0\n");
    }
}

// The sheet being cut, under any name, or one given later on the same line
// under another: either would be lost if a tile replaced it.
TEST(Options, ATileIsNeverWrittenOverASheetOfTheRun)
{
    rgba_image sheet(64, 32, KEY_RGBA);
    sheet.at(0, 0) = {1, 2, 3, 255};
    rgba_image later(32, 32, KEY_RGBA);
    later.at(5, 5) = {9, 9, 9, 255};
    // In each case the first tile's name leads to a file the run reads: the sheet itself, the
    // sheet under a longer path, or a second name of a later sheet. The message gives the tile's
    // name and not the sheet's as typed, so files must be compared by identity and not by their
    // paths.
    struct run_case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"-o", ".", "0.png"}, "tilecut: 0.png: it is the picture being cut\n"},
        {{"--quiet", "./sub/../0.png"}, "tilecut: 0.png: it is the picture being cut\n"},
        // 1.png is a hard link to later.png, the second sheet.
        {{"-s", "1", "0.png", "later.png"}, "tilecut: 1.png: it is the picture being cut\n"},
    };
    for (const run_case &c : cases) {
        SCOPED_TRACE(c.args.front() + " " + c.args.back());
        temp_dir dir;
        write_rgba_png_file(dir / "0.png", sheet, png_kind::rgb);
        write_rgba_png_file(dir / "later.png", later, png_kind::rgb);
        // A hard link makes 1.png and later.png one file, so a tile written into 1.png would
        // destroy the second sheet before its turn.
        ASSERT_EQ(link((dir / "later.png").c_str(), (dir / "1.png").c_str()), 0);
        // Needed for the path ./sub/../0.png, which the system cannot follow unless "sub" exists.
        mkdir((dir / "sub").c_str(), 0755);
        run_result result = run_tilecut(dir.path, c.args);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(list_dir(dir.path),
                  (std::vector<std::string>{"0.png", "1.png", "later.png", "sub"}));
        // The listing alone would not show a sheet that was overwritten under its own name, so the
        // pixels are read back too.
        EXPECT_TRUE(read_rgba_png_file(dir / "0.png").picture == sheet);
        EXPECT_TRUE(read_rgba_png_file(dir / "later.png").picture == later);
    }
}

// A BMP whose channels are a bit each (masks 1, 2 and 4): each widens to 8
// bits as SDL widens any channel, the bit at the top, without a shift by a
// negative count (which the sanitizer build would report).
TEST(Options, ChannelsOfABitEachAreWidened)
{
    temp_dir dir;
    auto le32 = [](uint32_t v) {
        return std::string{(char)(v & 255), (char)(v >> 8 & 255), (char)(v >> 16 & 255),
                           (char)(v >> 24)};
    };
    auto le16 = [](uint16_t v) { return std::string{(char)(v & 255), (char)(v >> 8)}; };
    // A BMP stores its bottom row first, so 7 and 1 are the lower row and 2 and 4 the upper. With
    // red in bit 1, green in bit 2 and blue in bit 4, the upper row is green and blue, and the
    // lower is all three channels and red.
    std::string pixels = le32(7) + le32(1) + le32(2) + le32(4);  // the bottom row first
    // The header is 40 bytes, and the value 3 for the compression says that channel masks follow,
    // 12 bytes more. The pixels therefore start at 14 + 52 = 66, and the file is 66 + 16 = 82
    // bytes long.
    std::string info = le32(40) + le32(2) + le32(2) + le16(1) + le16(32) + le32(3) +
                       le32((uint32_t)pixels.size()) + le32(2835) + le32(2835) + le32(0) +
                       le32(0) + le32(1) + le32(2) + le32(4);
    std::string bmp = "BM" + le32((uint32_t)(14 + info.size() + pixels.size())) + le32(0) +
                      le32((uint32_t)(14 + info.size())) + info + pixels;
    write_file(dir / "bits.bmp", bmp);
    run_result result = run_tilecut(dir.path, {"-q", "-t", "2", "-k", "none", "-o", "out", "bits.bmp"});
    ASSERT_EQ(result.status, 0) << result.err;
    png_file tile = read_png_file(dir / "out/0.png");
    ASSERT_EQ(tile.error, "");
    // A single bit moved to the top of 8 is 1 << 7 = 128, so a full channel comes out as 128 and
    // not 255.
    image expected(2, 2, rgb{0, 0, 0});
    expected.at(0, 0) = {0, 128, 0};
    expected.at(1, 0) = {0, 0, 128};
    expected.at(0, 1) = {128, 128, 128};
    expected.at(1, 1) = {128, 0, 0};
    EXPECT_TRUE(tile.picture == expected);
}

// The defaults follow what the process may use: the cores of its CPU
// affinity (taskset) and its cgroup's CPU quota and memory limit, v2 or v1,
// its own or a parent's. The cgroup files are a tree made here that the
// fault shim opens in place of the kernel's (an empty one where a case has
// none), so the machine's own cgroups play no part. A run starts threads in
// proportion to -j, so the threads it starts tell its -j.
TEST(Options, DefaultsStayWithinTheCoresAndTheContainersLimits)
{
    // The cores this process may use, not all the machine has, as the runs inherit the same
    // affinity. If it cannot be read, the list stays empty and the test is skipped.
    cpu_set_t affinity;
    std::vector<int> cores;
    if (sched_getaffinity(0, sizeof affinity, &affinity) == 0)
        for (int core = 0; core < CPU_SETSIZE; core++)
            if (CPU_ISSET(core, &affinity))
                cores.push_back(core);
    if (cores.size() < 3)
        GTEST_SKIP() << "needs 3 cores or more, so that a default of 2 jobs differs from all";
    std::string two_cores = std::to_string(cores[0]) + "," + std::to_string(cores[1]);
    temp_dir dir;
    rgba_image small(64, 32, KEY_RGBA);
    small.at(1, 1) = {1, 2, 3, 255};
    write_rgba_png_file(dir / "small.png", small, png_kind::rgb);
    // Two bands of 1024 rows of 16384 RGBA pixels: 128 MiB and more.
    write_file(dir / "big.png", png_header_only(16384, 1024));

    struct cgroup_files {
        std::string cgroups, mountinfo;
        // The paths are relative to the mount point. In the case inside a container the mount
        // shows /box itself as its root, so the file is memory.max and not box/memory.max.
        std::vector<std::pair<std::string, std::string>> files;  // under sys/fs/cgroup/
    };
    const std::string v2_mount = "30 25 0:26 / /sys/fs/cgroup rw,nosuid shared:4 - cgroup2 cgroup2 rw\n";
    const std::string v1_mounts =
        "31 25 0:27 / /sys/fs/cgroup/memory rw shared:5 - cgroup cgroup rw,memory\n"
        "32 25 0:28 / /sys/fs/cgroup/cpu,cpuacct rw shared:6 - cgroup cgroup rw,cpu,cpuacct\n";
    struct limits_case {
        const char *name;
        std::vector<std::string> wrapper;
        cgroup_files cgroup;
        // A quota of 200000 in each period of 100000 is 2 cores, and 150000 is 1.5, rounded up to
        // 2. A parent's quota counts even if the group's own is "max", and a quota far above the
        // number of cores changes nothing.
        int jobs;             // what the default must equal; 0: every core, as with no limit
        // The default is half of what the group may use: 134217728 bytes are 128 MiB, so the limit
        // reported is 64.0 MiB. The big sheet needs at least two bands of 16384 x 4 x 1024 bytes,
        // 64 MiB each, and cannot fit.
        const char *limit;    // the memory limit the big sheet is refused at; NULL: not refused
    } cases[] = {
        {"taskset -c on two cores", {"taskset", "-c", two_cores}, {}, 2, NULL},
        {"v2 cpu.max of 2 cores", {}, {"0::/box\n", v2_mount, {{"box/cpu.max", "200000 100000\n"}}}, 2, NULL},
        {"v2 cpu.max of 1.5 cores, rounded up", {}, {"0::/box\n", v2_mount, {{"box/cpu.max", "150000 100000\n"}}}, 2, NULL},
        {"v2 cpu.max of a parent", {}, {"0::/box/run\n", v2_mount,
                                        {{"box/cpu.max", "200000 100000\n"}, {"box/run/cpu.max", "max 100000\n"}}}, 2, NULL},
        {"v2 no cpu quota", {}, {"0::/box\n", v2_mount, {{"box/cpu.max", "max 100000\n"}}}, 0, NULL},
        {"v2 cpu.max at the largest quota", {}, {"0::/box\n", v2_mount,
                                                 {{"box/cpu.max", "9223372036854775807 100000\n"}}}, 0, NULL},
        {"v1 cfs quota", {}, {"4:memory:/box\n3:cpu,cpuacct:/box\n", v1_mounts,
                              {{"cpu,cpuacct/box/cpu.cfs_quota_us", "200000\n"}, {"cpu,cpuacct/box/cpu.cfs_period_us", "100000\n"}}}, 2, NULL},
        {"v1 no cfs quota", {}, {"4:memory:/box\n3:cpu,cpuacct:/box\n", v1_mounts,
                                 {{"cpu,cpuacct/box/cpu.cfs_quota_us", "-1\n"}, {"cpu,cpuacct/box/cpu.cfs_period_us", "100000\n"}}}, 0, NULL},
        {"v2 memory.max", {}, {"0::/box\n", v2_mount, {{"box/memory.max", "134217728\n"}}}, 0, "64.0 MiB"},
        {"v2 memory.max of a parent", {}, {"0::/box/run\n", v2_mount,
                                           {{"box/memory.max", "134217728\n"}, {"box/run/memory.max", "max\n"}}}, 0, "64.0 MiB"},
        {"v2 inside a container's mount", {}, {"0::/box\n", "30 25 0:26 /box /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
                                               {{"memory.max", "134217728\n"}}}, 0, "64.0 MiB"},
        {"v2 no memory limit", {}, {"0::/box\n", v2_mount, {{"box/memory.max", "max\n"}}}, 0, NULL},
        {"v1 memory limit", {}, {"4:memory:/box\n3:cpu,cpuacct:/box\n", v1_mounts,
                                 {{"memory/box/memory.limit_in_bytes", "134217728\n"}}}, 0, "64.0 MiB"},
        {"v1 no memory limit", {}, {"4:memory:/box\n3:cpu,cpuacct:/box\n", v1_mounts,
                                    {{"memory/box/memory.limit_in_bytes", "9223372036854771712\n"}}}, 0, NULL},
    };
    // Runs the small sheet and returns how many threads were started, read as the number of lines
    // in the shim's log. The options are taken by value, so the preload and the variable added
    // here do not reach the caller's copy.
    auto threads_started = [&](const std::vector<std::string> &args, run_options options) {
        std::string log = dir / "threads";
        // Removes the log of the run before, so that the lines counted belong to this run alone.
        unlink(log.c_str());
        options.preload = FAULT_SHIM;
        options.env.push_back("TILECUT_FAULT_COUNT_THREADS=" + log);
        std::vector<std::string> all = {"-q", "-o", "out"};
        all.insert(all.end(), args.begin(), args.end());
        all.push_back("small.png");
        run_result result = run_tilecut(dir.path, all, options);
        EXPECT_EQ(result.status, 0) << result.err;
        std::string lines = read_file(log);
        return std::count(lines.begin(), lines.end(), '\n');
    };
    temp_dir no_cgroups;
    run_options unlimited;
    unlimited.env = {"TILECUT_FAULT_CGROUP_ROOT=" + no_cgroups.path};
    long every_core = threads_started({}, unlimited);
    long two_jobs = threads_started({"-j", "2"}, unlimited);
    // Every case below is told apart by these two counts. If they were equal, each comparison
    // would pass whatever the default was, so the test stops here.
    ASSERT_NE(every_core, two_jobs);

    for (const limits_case &c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir root;
        run_options options;
        options.wrapper = c.wrapper;
        options.env = {"TILECUT_FAULT_CGROUP_ROOT=" + root.path};
        if (!c.cgroup.cgroups.empty()) {
            // mkdir makes one level at a time, so the parents have to come first in the list. A
            // case without cgroup files skips all this and leaves the root empty.
            for (const char *made : {"/proc", "/proc/self", "/sys", "/sys/fs", "/sys/fs/cgroup"})
                mkdir((root.path + made).c_str(), 0755);
            write_file(root / "proc/self/cgroup", c.cgroup.cgroups);
            write_file(root / "proc/self/mountinfo", c.cgroup.mountinfo);
            for (const auto &file : c.cgroup.files) {
                std::string path = root / ("sys/fs/cgroup/" + file.first);
                // Makes every directory between the root and the file, one for each slash after
                // the root. For box/run/cpu.max these include box and box/run; the ones that exist
                // already just make mkdir fail, which does no harm.
                for (size_t slash = path.find('/', root.path.size() + 1); slash != std::string::npos;
                     slash = path.find('/', slash + 1))
                    mkdir(path.substr(0, slash).c_str(), 0755);
                write_file(path, file.second);
            }
        }
        EXPECT_EQ(threads_started({}, options), c.jobs == 2 ? two_jobs : every_core);

        // Set again because threads_started changed its own copy of the options. Without the shim,
        // this run would read the machine's real cgroups and not the tree made above.
        options.preload = FAULT_SHIM;
        run_result big = run_tilecut(dir.path, {"-q", "-t", "1024", "-o", "out", "big.png"}, options);
        // The big sheet fails in every case, as its file holds a header and no full rows. What the
        // cases differ in is the reason: with a limit the message names it, and without one it
        // must not speak of memory at all.
        EXPECT_EQ(big.status, 1);
        if (c.limit != NULL)
            EXPECT_NE(big.err.find(std::string(", the limit is ") + c.limit + "\n"),
                      std::string::npos) << big.err;
        else
            EXPECT_EQ(big.err.find("memory limit"), std::string::npos) << big.err;
    }
}

}  // namespace
