// Maps for Tiled, end to end: each case cuts sheets with the built tilecut,
// and Tiled's own renderer (tmxrasterizer) must draw every map it wrote back
// into its sheet, with margin and spacing taken out and empty blocks clear;
// so must Phaser, a game engine, every map whose tile set is inside it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "support.h"

namespace {

const rgba KEY_PIXEL = {127, 255, 127, 255};
const rgba CLEAR = {0, 0, 0, 0};
const uint32_t H = 0x80000000u, V = 0x40000000u, D = 0x20000000u;

struct layout {
    int tile_width = 16, tile_height = 16, margin = 0, spacing = 0;
    int offset_x = 0, offset_y = 0;  // --offset
};

int left_of(const layout &l, int column)
{
    return l.margin + l.offset_x + column * (l.tile_width + l.spacing);
}

int top_of(const layout &l, int row)
{
    return l.margin + l.offset_y + row * (l.tile_height + l.spacing);
}

// Blocks start every tile plus spacing, from the margin and the offset,
// before the far margin.
int blocks_across(int size, int tile, int margin, int spacing, int offset = 0)
{
    int count = 0;
    for (int at = margin + offset; at < size - margin; at += tile + spacing)
        count++;
    return count;
}

// How a run writes its tiles: RGB, key colour and all (a run onto RGB tiles
// made before); RGBA with the key colour clear and every other pixel opaque
// (a map run); or with --alpha RGBA that keeps the sheet's alpha.
enum class written { rgb, clear_key, alpha };

// A map run's tiles.
written map_tiles(bool alpha)
{
    return alpha ? written::alpha : written::clear_key;
}

// A block as tilecut cuts it: the key colour (and with --alpha a clear pixel)
// is empty; in RGBA an empty pixel is written clear, in RGB as it is.
struct cut_block {
    rgba_image pixels;
    bool has_content = false;
};

cut_block cut(const rgba_image &sheet, const layout &l, int column, int row, written kind)
{
    cut_block block;
    block.pixels = rgba_image(l.tile_width, l.tile_height, kind == written::rgb ? KEY_PIXEL : CLEAR);
    for (int y = 0; y < l.tile_height; y++)
        for (int x = 0; x < l.tile_width; x++) {
            int sx = left_of(l, column) + x, sy = top_of(l, row) + y;
            if (sx >= sheet.width - l.margin || sy >= sheet.height - l.margin)
                continue;
            rgba p = sheet.at(sx, sy);
            bool empty = (p.r == 127 && p.g == 255 && p.b == 127) ||
                         (kind == written::alpha && p.a == 0);
            block.has_content |= !empty;
            if (kind == written::alpha)
                block.pixels.at(x, y) = empty ? CLEAR : p;
            else if (kind == written::clear_key && empty)
                block.pixels.at(x, y) = CLEAR;
            else
                block.pixels.at(x, y) = {p.r, p.g, p.b, 255};
        }
    return block;
}

// What a run should give: the tiles in number order, each sheet's cells,
// and the picture a map of each sheet draws. A repeat is sought in this
// order of orientations, exact first.
struct expected_sheet {
    std::vector<uint32_t> cells;
    rgba_image render;
};

struct oracle {
    std::vector<rgba_image> tiles;  // earlier runs' tiles first
    std::vector<expected_sheet> sheets;
};

void cut_into(oracle *o, const rgba_image &sheet, const layout &l, written kind, bool flips,
              bool rotations)
{
    std::vector<uint32_t> orientations = {0};
    if (flips || rotations)
        orientations.insert(orientations.end(), {H, V, H | V});
    if (rotations)
        orientations.insert(orientations.end(), {D, D | H, D | V, D | H | V});
    int columns = blocks_across(sheet.width, l.tile_width, l.margin, l.spacing, l.offset_x);
    int rows = blocks_across(sheet.height, l.tile_height, l.margin, l.spacing, l.offset_y);
    expected_sheet result;
    result.render = rgba_image(columns * l.tile_width, rows * l.tile_height, CLEAR);
    for (int row = 0; row < rows; row++)
        for (int column = 0; column < columns; column++) {
            cut_block block = cut(sheet, l, column, row, kind);
            if (!block.has_content) {
                result.cells.push_back(0);
                continue;
            }
            for (int y = 0; y < l.tile_height; y++)
                for (int x = 0; x < l.tile_width; x++)
                    result.render.at(column * l.tile_width + x, row * l.tile_height + y) =
                        block.pixels.at(x, y);
            uint32_t cell = 0;
            for (size_t o_index = 0; o_index < orientations.size() && cell == 0; o_index++)
                for (size_t k = 0; k < o->tiles.size() && cell == 0; k++)
                    if (drawn_with(o->tiles[k], orientations[o_index]) == block.pixels)
                        cell = (uint32_t)(k + 1) | orientations[o_index];
            if (cell == 0) {
                o->tiles.push_back(block.pixels);
                cell = (uint32_t)o->tiles.size();
            }
            result.cells.push_back(cell);
        }
    o->sheets.push_back(result);
}

// The same for a map run, with or without --alpha.
void cut_into(oracle *o, const rgba_image &sheet, const layout &l, bool alpha, bool flips,
              bool rotations)
{
    cut_into(o, sheet, l, map_tiles(alpha), flips, rotations);
}

// The cells a map holds, read from its CSV or its JSON array.
std::vector<uint32_t> map_cells(const std::string &map_text)
{
    size_t start = map_text.find("<data encoding=\"csv\">");
    size_t end;
    if (start != std::string::npos) {
        start += 21;
        end = map_text.find("</data>", start);
    } else {
        start = map_text.find("\"data\": [");
        if (start == std::string::npos)
            return {};
        start += 9;
        end = map_text.find(']', start);
    }
    std::vector<uint32_t> cells;
    std::string text = map_text.substr(start, end - start);
    for (char &c : text)
        if (c == ',')
            c = ' ';
    std::istringstream numbers(text);
    unsigned long cell;
    while (numbers >> cell)
        cells.push_back((uint32_t)cell);
    return cells;
}

// A sheet of motifs: random shapes on the key colour, some blocks empty or
// repeated, margin and spacing filled with a colour that must not show,
// the last column and row cut short by `ragged` pixels. With `see_through`,
// pixels of every alpha occur, clear ones with colours.
rgba_image motif_rgba_sheet(unsigned seed, const layout &l, int columns, int rows, int motifs,
                            bool see_through, int ragged = 0)
{
    std::mt19937 random(seed);
    auto channel = [&]() { return (uint8_t)(random() % 8 * 36); };
    auto colour = [&]() {
        uint8_t a = 255;
        if (see_through) {
            int pick = (int)(random() % 4);
            a = pick == 0 ? 0 : pick == 1 ? (uint8_t)(1 + random() % 254) : 255;
        }
        return rgba{channel(), channel(), channel(), a};
    };
    std::vector<rgba_image> patterns;
    for (int i = 0; i < motifs; i++) {
        rgba_image pattern(l.tile_width, l.tile_height, KEY_PIXEL);
        int shapes = 2 + (int)(random() % 4);
        for (int s = 0; s < shapes; s++) {
            int x0 = (int)(random() % l.tile_width), y0 = (int)(random() % l.tile_height);
            int w = 1 + (int)(random() % 10), h = 1 + (int)(random() % 10);
            rgba c = colour();
            for (int y = y0; y < std::min(l.tile_height, y0 + h); y++)
                for (int x = x0; x < std::min(l.tile_width, x0 + w); x++)
                    pattern.at(x, y) = c;
        }
        patterns.push_back(pattern);
    }
    int width = 2 * l.margin + columns * l.tile_width + (columns - 1) * l.spacing - ragged;
    int height = 2 * l.margin + rows * l.tile_height + (rows - 1) * l.spacing - ragged;
    rgba_image sheet(width, height, rgba{200, 30, 60, 255});
    for (int row = 0; row < rows; row++)
        for (int column = 0; column < columns; column++) {
            int choice = (int)(random() % (motifs + 2));
            for (int y = 0; y < l.tile_height; y++)
                for (int x = 0; x < l.tile_width; x++) {
                    int sx = left_of(l, column) + x, sy = top_of(l, row) + y;
                    if (sx < width && sy < height)
                        sheet.at(sx, sy) = choice < motifs ? patterns[choice].at(x, y) : KEY_PIXEL;
                }
        }
    return sheet;
}

// Noise of `size` x `size` pixels: 32 x 32 tiles of some 3 KB each, none
// alike, which do not compress.
rgba_image noise_sheet(unsigned seed, int size)
{
    rgba_image noise(size, size, rgba{0, 0, 0, 255});
    std::mt19937 random(seed);
    for (rgba &p : noise.pixels)
        p = {(uint8_t)random(), (uint8_t)random(), (uint8_t)random(), 255};
    return noise;
}

// Square tiles placed in all eight orientations, row by row, after an
// empty block: with `symmetric`, tiles that look the same under some of
// them (a mirror axis, a half turn, a diagonal, all of them); else one tile
// that looks different under each.
rgba_image orientation_sheet(int side, bool symmetric)
{
    std::mt19937 random(7);
    std::vector<rgba_image> tiles;
    auto noise = [&]() {
        rgba_image tile(side, side, KEY_PIXEL);
        for (rgba &p : tile.pixels)
            p = {(uint8_t)(random() % 256), (uint8_t)(random() % 256), (uint8_t)(random() % 256), 255};
        return tile;
    };
    if (!symmetric) {
        tiles.push_back(noise());
    } else {
        for (uint32_t symmetry : {H, V, H | V, D, 0u}) {
            rgba_image tile = noise();
            for (int y = 0; y < side; y++)
                for (int x = 0; x < side; x++) {
                    int mx = x, my = y;
                    if (symmetry == H)
                        mx = std::min(x, side - 1 - x);
                    else if (symmetry == V)
                        my = std::min(y, side - 1 - y);
                    else if (symmetry == (H | V) && (y > side - 1 - y || (y == side - 1 - y && x > side - 1 - x)))
                        mx = side - 1 - x, my = side - 1 - y;
                    else if (symmetry == D && x > y)
                        mx = y, my = x;
                    else if (symmetry == 0u)
                        mx = std::min(std::min(x, side - 1 - x), std::min(y, side - 1 - y)),
                        my = std::max(std::min(x, side - 1 - x), std::min(y, side - 1 - y));
                    tile.at(x, y) = tile.at(mx, my);
                }
            tiles.push_back(tile);
        }
    }
    int per_row = 9;
    int count = 1 + (int)tiles.size() * 8;
    int rows = (count + per_row - 1) / per_row;
    rgba_image sheet(per_row * side, rows * side, KEY_PIXEL);
    int slot = 1;
    for (const rgba_image &tile : tiles)
        for (uint32_t bits : {0u, H, V, H | V, D, D | H, D | V, D | H | V}) {
            rgba_image drawn = drawn_with(tile, bits);
            for (int y = 0; y < side; y++)
                for (int x = 0; x < side; x++)
                    sheet.at(slot % per_row * side + x, slot / per_row * side + y) = drawn.at(x, y);
            slot++;
        }
    return sheet;
}

std::vector<std::string> tile_files(const std::string &dir)
{
    std::vector<std::string> tiles;
    for (const std::string &name : list_dir(dir))
        if (name.find_first_not_of("-0123456789") == name.size() - 4 &&
            std::to_string(atoll(name.c_str())) + ".png" == name)
            tiles.push_back(name);
    std::sort(tiles.begin(), tiles.end(), [](const std::string &a, const std::string &b) {
        return atoll(a.c_str()) < atoll(b.c_str());
    });
    return tiles;
}

// What a map or a tile set file says of itself and of each tile set in it,
// as Tiled's formats spell it, read by Python's XML or JSON parser:
// "version", "tiledversion", a map's "width", "height", "layer.width" and
// "layer.height", then "0.columns", "0.image", "0.tiles" (how many tile
// elements), "0.property.NAME", ... for the first tile set.
std::map<std::string, std::string> tile_set_facts(const std::string &path)
{
    const char *script =
        "import sys, json, xml.etree.ElementTree as ET\n"
        "p = sys.argv[1]\n"
        "def put(k, v): print(k, v)\n"
        "if p.endswith(('.tmj', '.tsj')):\n"
        "    d = json.load(open(p, encoding='utf-8'))\n"
        "    put('version', d.get('version')); put('tiledversion', d.get('tiledversion'))\n"
        "    if d.get('type') == 'map':\n"
        "        put('width', d['width']); put('height', d['height'])\n"
        "        for l in d['layers']: put('layer.width', l['width']); put('layer.height', l['height'])\n"
        "    for i, t in enumerate(d['tilesets'] if d.get('type') == 'map' else [d]):\n"
        "        for k, v in t.items():\n"
        "            if k == 'tiles': put('%d.tiles' % i, len(v))\n"
        "            elif k == 'properties':\n"
        "                for q in v: put('%d.property.%s' % (i, q['name']), q['value'])\n"
        "            else: put('%d.%s' % (i, k), v)\n"
        "else:\n"
        "    r = ET.parse(p).getroot()\n"
        "    put('version', r.get('version')); put('tiledversion', r.get('tiledversion'))\n"
        "    if r.tag == 'map':\n"
        "        put('width', r.get('width')); put('height', r.get('height'))\n"
        "        for l in r.findall('layer'): put('layer.width', l.get('width')); put('layer.height', l.get('height'))\n"
        "    for i, t in enumerate(r.findall('tileset') if r.tag == 'map' else [r]):\n"
        "        for k, v in t.attrib.items(): put('%d.%s' % (i, k), v)\n"
        "        im = t.find('image')\n"
        "        if im is not None:\n"
        "            put('%d.image' % i, im.get('source'))\n"
        "            put('%d.imagewidth' % i, im.get('width'))\n"
        "            put('%d.imageheight' % i, im.get('height'))\n"
        "        if im is None: put('%d.tiles' % i, len(t.findall('tile')))\n"
        "        for q in t.findall('properties/property'):\n"
        "            put('%d.property.%s' % (i, q.get('name')), q.get('value'))\n";
    program_result result = run_program({"python3", "-c", script, path});
    EXPECT_EQ(result.status, 0) << path << ": " << result.err;
    std::map<std::string, std::string> facts;
    std::istringstream lines(result.out);
    std::string key, value;
    while (lines >> key && std::getline(lines, value))
        facts[key] = value.substr(1);
    return facts;
}

long long fact_number(const std::map<std::string, std::string> &facts, const std::string &key)
{
    auto at = facts.find(key);
    return at == facts.end() ? -1 : atoll(at->second.c_str());
}

// Everything a map must be: parsed by a real parser, its tile set too,
// holding the expected cells, and drawn by Tiled into the expected picture.
void expect_map(const std::string &map, const std::string &tile_set, const expected_sheet &sheet)
{
    SCOPED_TRACE(map);
    std::string why;
    bool json = map.substr(map.size() - 4) == ".tmj";
    for (const std::string &file : {map, tile_set}) {
        if (!file.empty()) {  // a map that holds its tile set names no file
            EXPECT_TRUE(json ? json_parses(file, &why) : xml_parses(file, &why))
                << file << ": " << why;
        }
    }
    EXPECT_EQ(map_cells(read_file(map)), sheet.cells);
    std::string error;
    rgba_image render = render_map(map, &error);
    if (sheet.cells.empty()) {
        // A map of no cells is 0 x 0, its layer too. Tiled reads it, but no
        // picture of no pixels can be written: that is all it may say.
        std::map<std::string, std::string> facts = tile_set_facts(map);
        for (const char *side : {"width", "height", "layer.width", "layer.height"})
            EXPECT_EQ(fact_number(facts, side), 0) << side;
        EXPECT_NE(error.find("Error while writing"), std::string::npos) << error;
        EXPECT_NE(error.find("Image is empty"), std::string::npos) << error;
        EXPECT_EQ(error.find("Error while reading"), std::string::npos) << error;
        return;
    }
    ASSERT_EQ(error, "");
    EXPECT_EQ(render_difference(sheet.render, render), "");
}

// Every tile file is the tile the oracle expects, in number order from `first`.
void expect_tiles(const std::string &dir, const oracle &o, long long first = 0)
{
    std::vector<std::string> names = tile_files(dir);
    ASSERT_EQ(names.size(), o.tiles.size());
    for (size_t k = 0; k < names.size(); k++) {
        EXPECT_EQ(names[k], std::to_string(first + (long long)k) + ".png");
        rgba_png_file tile = read_rgba_png_file(dir + "/" + names[k]);
        EXPECT_EQ(tile.error, "");
        EXPECT_TRUE(tile.picture == o.tiles[k]) << names[k];
    }
}

// many_motifs: hundreds of distinct tiles, more than the tile set keeps in
// one piece of memory, repeats among them. inside_margin_wide: a sheet that
// lies wholly inside its margin, blocks across it but none down;
// inside_margin_tall: the other way.
// For --indexed: one_colour, three_colours and fifteen_colours are motifs
// of that many colours besides the key, in true colour; four_groups a
// console's sheet, each block of at most three colours of one of four
// groups; the palette_ kinds are written as palette PNGs, the key among
// their entries (and, for see_through, a tRNS of every alpha).
enum class sheet_kind {
    motifs, ragged_motifs, see_through, many_motifs, orientations, symmetric,
    inside_margin_wide, inside_margin_tall,
    one_colour, three_colours, fifteen_colours, four_groups,
    palette_motifs, palette_three_colours, palette_see_through
};

struct map_case {
    const char *name;
    const char *format;  // tmx or tmj
    layout shape;
    sheet_kind kind;
    std::vector<std::string> options;  // beyond --map, --tile-size, --margin, --spacing
    int bit_depth = 0;                 // with --indexed, that of every tile and atlas
};

void PrintTo(const map_case &c, std::ostream *out)
{
    *out << c.name;
}

// `sheet` with its colours but the key made `colours` in turn, in the
// order they first come, so that each of them is somewhere.
rgba_image with_colours(rgba_image sheet, const std::vector<rgba> &colours)
{
    std::map<uint32_t, size_t> turn;
    for (rgba &p : sheet.pixels) {
        if (p == KEY_PIXEL)
            continue;
        uint32_t packed = (uint32_t)p.r << 16 | p.g << 8 | p.b;
        if (turn.count(packed) == 0)
            turn[packed] = turn.size() % colours.size();
        p = colours[turn[packed]];
    }
    return sheet;
}

std::vector<rgba> colour_list(int count)
{
    std::vector<rgba> colours;
    for (int k = 0; k < count; k++)
        colours.push_back({(uint8_t)(k * 37 + 20), (uint8_t)(k * 91 + 50), (uint8_t)(k * 53 + 90), 255});
    return colours;
}

// Each block's colours made those of one of four groups of three, the
// groups taken in turn by the blocks' first colours as they come, so that
// a repeat stays a repeat: an NES background's four sub-palettes of the
// empty colour and three.
rgba_image in_four_groups(rgba_image sheet, const layout &l)
{
    int columns = blocks_across(sheet.width, l.tile_width, l.margin, l.spacing);
    int rows = blocks_across(sheet.height, l.tile_height, l.margin, l.spacing);
    std::vector<rgba> firsts;
    for (int row = 0; row < rows; row++)
        for (int column = 0; column < columns; column++) {
            std::vector<rgba> seen;
            int group = -1;
            for (int y = 0; y < l.tile_height; y++)
                for (int x = 0; x < l.tile_width; x++) {
                    int sx = left_of(l, column) + x, sy = top_of(l, row) + y;
                    if (sx >= sheet.width || sy >= sheet.height || sheet.at(sx, sy) == KEY_PIXEL)
                        continue;
                    rgba &p = sheet.at(sx, sy);
                    if (group < 0) {
                        group = (int)(std::find(firsts.begin(), firsts.end(), p) - firsts.begin());
                        if (group == (int)firsts.size())
                            firsts.push_back(p);
                        group %= 4;
                    }
                    size_t k = std::find(seen.begin(), seen.end(), p) - seen.begin();
                    if (k == seen.size())
                        seen.push_back(p);
                    p = {(uint8_t)(40 + group * 50), (uint8_t)(60 + k % 3 * 60),
                         (uint8_t)(200 - group * 40), 255};
                }
        }
    return sheet;
}

// The kind of PNG a case's sheet is written as.
png_kind sheet_png(sheet_kind kind, bool alpha)
{
    if (kind == sheet_kind::palette_motifs || kind == sheet_kind::palette_three_colours ||
        kind == sheet_kind::palette_see_through)
        return png_kind::palette;
    return alpha ? png_kind::rgba : png_kind::rgb;
}

rgba_image sheet_of(sheet_kind kind, const layout &l)
{
    switch (kind) {
    case sheet_kind::motifs:
        return motif_rgba_sheet(11, l, 7, 5, 6, false);
    case sheet_kind::ragged_motifs:
        return motif_rgba_sheet(12, l, 6, 4, 5, false, l.tile_width / 2 - 1);
    case sheet_kind::see_through:
        return motif_rgba_sheet(13, l, 6, 5, 6, true, 3);
    case sheet_kind::many_motifs:
        return motif_rgba_sheet(14, l, 40, 40, 700, false);
    case sheet_kind::orientations:
        return orientation_sheet(l.tile_width, false);
    case sheet_kind::symmetric:
        return orientation_sheet(l.tile_width, true);
    case sheet_kind::inside_margin_wide:
        return rgba_image(2 * l.margin + 7 * l.tile_width, 2 * l.margin, rgba{200, 10, 10, 255});
    case sheet_kind::inside_margin_tall:
        return rgba_image(2 * l.margin, 2 * l.margin + 5 * l.tile_height, rgba{10, 200, 10, 255});
    case sheet_kind::one_colour:
        return with_colours(sheet_of(sheet_kind::motifs, l), colour_list(1));
    case sheet_kind::three_colours:
    case sheet_kind::palette_three_colours:
        return with_colours(sheet_of(sheet_kind::motifs, l), colour_list(3));
    case sheet_kind::fifteen_colours:
        return with_colours(sheet_of(sheet_kind::motifs, l), colour_list(15));
    case sheet_kind::four_groups:
        return in_four_groups(sheet_of(sheet_kind::motifs, l), l);
    case sheet_kind::palette_motifs:
        return sheet_of(sheet_kind::motifs, l);
    case sheet_kind::palette_see_through:
        return sheet_of(sheet_kind::see_through, l);
    }
    return rgba_image();
}

// The command line that cuts a case's sheet into out/, its map and tiles.
std::vector<std::string> map_case_args(const map_case &c)
{
    const layout &l = c.shape;
    std::vector<std::string> args = {"--map=" + std::string(c.format),
                                     "--tile-size=" + std::to_string(l.tile_width) + "x" +
                                         std::to_string(l.tile_height),
                                     "--margin=" + std::to_string(l.margin),
                                     "--spacing=" + std::to_string(l.spacing), "-o", "out"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back("sheet.png");
    return args;
}

bool map_case_gives(const map_case &c, const char *option, const char *letter)
{
    return std::find(c.options.begin(), c.options.end(), option) != c.options.end() ||
           std::find(c.options.begin(), c.options.end(), letter) != c.options.end();
}

class Maps : public ::testing::TestWithParam<map_case> {};

TEST_P(Maps, TiledDrawsTheSheetBackFromTheMap)
{
    const map_case &c = GetParam();
    const layout &l = c.shape;
    auto given = [&c](const char *option, const char *letter) {
        return map_case_gives(c, option, letter);
    };
    bool alpha = given("--alpha", "-a"), flips = given("--flips", "-f");
    bool rotations = given("--rotations", "-r"), atlas = given("--atlas", "--atlas");
    rgba_image sheet = sheet_of(c.kind, l);
    temp_dir dir;
    write_rgba_png_file(dir / "sheet.png", sheet, alpha ? png_kind::rgba : png_kind::rgb);
    run_result result = run_tilecut(dir.path, map_case_args(c));
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");

    oracle expected;
    cut_into(&expected, sheet, l, alpha, flips, rotations);
    bool json = std::string(c.format) == "tmj";
    bool embed = given("--embed", "--embed");
    std::string map_path = dir / ("out/sheet." + std::string(c.format));
    std::string set_path = embed ? "" : dir / (json ? "out/tiles.tsj" : "out/tiles.tsx");
    expect_map(map_path, set_path, expected.sheets[0]);
    expect_tiles(dir / "out", expected);
    // The tile set as the map gives it: held in it with --embed, and then no
    // tile set file.
    std::map<std::string, std::string> set = tile_set_facts(embed ? map_path : set_path);
    if (embed) {
        std::vector<std::string> files = list_dir(dir / "out");
        EXPECT_EQ(std::count(files.begin(), files.end(), "tiles.tsx") +
                      std::count(files.begin(), files.end(), "tiles.tsj"), 0);
        std::vector<std::string> fields = {"firstgid", "name", "tilewidth", "tileheight",
                                           "tilecount", "columns"};
        if (json)
            fields.insert(fields.end(), {"margin", "spacing"});
        if (atlas)
            fields.insert(fields.end(), {"image", "imagewidth", "imageheight"});
        else
            fields.push_back("tiles");
        for (const std::string &field : fields)
            EXPECT_EQ(set.count("0." + field), 1u) << field;
        EXPECT_EQ(set.count("0.source"), 0u);
        EXPECT_EQ(fact_number(set, "0.firstgid"), 1);
    }
    EXPECT_EQ(fact_number(set, "0.tilewidth"), l.tile_width);
    EXPECT_EQ(fact_number(set, "0.tileheight"), l.tile_height);
    if (!atlas) {
        EXPECT_EQ(fact_number(set, "0.tiles"), (long long)expected.tiles.size());
        return;
    }
    // Tiles row by row, each in a slot of its own with `extrude` pixels
    // around it that repeat its edge, and past the last one the blank of
    // the run.
    int extrude = 0;
    for (const std::string &option : c.options)
        if (option.rfind("--extrude=", 0) == 0)
            extrude = atoi(option.c_str() + 10);
    EXPECT_EQ(std::max(0LL, fact_number(set, "0.margin")), extrude);
    EXPECT_EQ(std::max(0LL, fact_number(set, "0.spacing")), 2 * extrude);
    rgba_png_file atlas_file = read_rgba_png_file(dir / ("out/" + set["0.image"]));
    ASSERT_EQ(atlas_file.error, "");
    const rgba_image &picture = atlas_file.picture;
    int slot_width = l.tile_width + 2 * extrude, slot_height = l.tile_height + 2 * extrude;
    EXPECT_EQ(picture.width % slot_width, 0);
    EXPECT_EQ(picture.height % slot_height, 0);
    int columns = picture.width / slot_width;
    EXPECT_EQ(fact_number(set, "0.columns"), columns);
    EXPECT_EQ(fact_number(set, "0.imagewidth"), picture.width);
    EXPECT_EQ(fact_number(set, "0.imageheight"), picture.height);
    if (given("--columns=2", "--columns=2"))
        EXPECT_EQ(columns, 2);
    else
        EXPECT_TRUE(columns * columns >= (int)expected.tiles.size() &&
                    (columns - 1) * (columns - 1) < (int)expected.tiles.size());
    int slots = columns * (picture.height / slot_height);
    EXPECT_EQ(fact_number(set, "0.tilecount"), slots);
    EXPECT_LT(slots - (int)expected.tiles.size(), columns);
    for (int slot = 0; slot < slots; slot++) {
        rgba_image blank(l.tile_width, l.tile_height, CLEAR);
        const rgba_image &tile =
            slot < (int)expected.tiles.size() ? expected.tiles[slot] : blank;
        rgba_image drawn(slot_width, slot_height, CLEAR), wanted(slot_width, slot_height, CLEAR);
        for (int y = 0; y < slot_height; y++)
            for (int x = 0; x < slot_width; x++) {
                drawn.at(x, y) = picture.at(slot % columns * slot_width + x,
                                            slot / columns * slot_height + y);
                wanted.at(x, y) = tile.at(std::min(std::max(x - extrude, 0), l.tile_width - 1),
                                          std::min(std::max(y - extrude, 0), l.tile_height - 1));
            }
        EXPECT_TRUE(drawn == wanted) << "atlas slot " << slot;
    }
}

layout shape(int width, int height, int margin = 0, int spacing = 0)
{
    layout l;
    l.tile_width = width;
    l.tile_height = height;
    l.margin = margin;
    l.spacing = spacing;
    return l;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Maps,
    ::testing::Values(
        map_case{"TmxImages8", "tmx", shape(8, 8), sheet_kind::motifs, {}},
        map_case{"TmjImages16MarginSpacing", "tmj", shape(16, 16, 3, 2), sheet_kind::ragged_motifs, {}},
        map_case{"TmxAtlas32x16", "tmx", shape(32, 16, 1, 4), sheet_kind::ragged_motifs, {"--atlas"}},
        map_case{"TmjAtlasTwoColumns", "tmj", shape(16, 16), sheet_kind::motifs,
                 {"--atlas", "--columns=2"}},
        map_case{"TmxAtlasOfManyTiles", "tmx", shape(32, 32), sheet_kind::many_motifs, {"--atlas"}},
        map_case{"TmxFlipsOfOneTile", "tmx", shape(16, 16), sheet_kind::orientations, {"--flips"}},
        map_case{"TmjRotationsOfOneTile", "tmj", shape(16, 16), sheet_kind::orientations,
                 {"--rotations"}},
        map_case{"TmxRotationsAtlasOfOneTile", "tmx", shape(8, 8), sheet_kind::orientations,
                 {"--rotations", "--atlas"}},
        map_case{"TmxFlipsOfSymmetricTiles", "tmx", shape(16, 16), sheet_kind::symmetric, {"-f"}},
        map_case{"TmjRotationsOfSymmetricTiles", "tmj", shape(16, 16), sheet_kind::symmetric,
                 {"-r", "--atlas"}},
        map_case{"TmxRotationsAndFlips32", "tmx", shape(32, 32), sheet_kind::symmetric,
                 {"--flips", "--rotations"}},
        map_case{"TmxAlphaImages", "tmx", shape(16, 16), sheet_kind::see_through, {"--alpha"}},
        map_case{"TmjAlphaAtlas32x16", "tmj", shape(32, 16, 2, 1), sheet_kind::see_through,
                 {"--alpha", "--atlas"}},
        map_case{"TmjAlphaRotations", "tmj", shape(16, 16), sheet_kind::orientations,
                 {"--alpha", "--rotations"}},
        map_case{"TmxEmbedImages", "tmx", shape(16, 8, 1, 2), sheet_kind::ragged_motifs,
                 {"--embed"}},
        map_case{"TmjEmbedImagesFlips", "tmj", shape(16, 16), sheet_kind::orientations,
                 {"--embed", "--flips"}},
        map_case{"TmxEmbedAtlas", "tmx", shape(16, 16), sheet_kind::motifs, {"--embed", "--atlas"}},
        map_case{"TmjEmbedAlphaAtlasRotations", "tmj", shape(16, 16), sheet_kind::orientations,
                 {"--embed", "--atlas", "--alpha", "--rotations"}},
        map_case{"TmxExtrude1", "tmx", shape(16, 16), sheet_kind::motifs,
                 {"--atlas", "--extrude=1"}},
        map_case{"TmjExtrude3Alpha32x16", "tmj", shape(32, 16, 2, 1), sheet_kind::see_through,
                 {"--atlas", "--extrude=3", "--alpha"}},
        map_case{"TmxExtrude2Rotations", "tmx", shape(8, 8), sheet_kind::orientations,
                 {"--atlas", "--extrude=2", "--rotations"}},
        map_case{"TmjExtrude64EmbedColumns", "tmj", shape(8, 8), sheet_kind::motifs,
                 {"--atlas", "--extrude=64", "--embed", "--columns=2"}},
        map_case{"TmxExtrude0", "tmx", shape(16, 16), sheet_kind::motifs,
                 {"--atlas", "--extrude=0"}},
        map_case{"TmxInsideItsMargin", "tmx", shape(1, 1, 2), sheet_kind::inside_margin_wide, {}},
        map_case{"TmjInsideItsMargin", "tmj", shape(1, 1, 1), sheet_kind::inside_margin_tall, {}},
        map_case{"TmjInsideItsMarginWide", "tmj", shape(16, 8, 5, 3), sheet_kind::inside_margin_wide,
                 {}},
        map_case{"TmxInsideItsMarginTall", "tmx", shape(8, 16, 4, 1), sheet_kind::inside_margin_tall,
                 {}},
        map_case{"TmxEmbedInsideItsMargin", "tmx", shape(16, 16, 20), sheet_kind::inside_margin_tall,
                 {"--embed"}},
        map_case{"TmjEmbedInsideItsMargin", "tmj", shape(16, 16, 20), sheet_kind::inside_margin_wide,
                 {"--embed"}}),
    [](const ::testing::TestParamInfo<map_case> &info) { return std::string(info.param.name); });

// The data of the first chunk of `type` in a PNG's bytes, or "".
std::string png_chunk_data(const std::string &bytes, const std::string &type)
{
    for (size_t at = 8; at + 12 <= bytes.size();) {
        size_t length = (size_t)(uint8_t)bytes[at] << 24 | (size_t)(uint8_t)bytes[at + 1] << 16 |
                        (size_t)(uint8_t)bytes[at + 2] << 8 | (uint8_t)bytes[at + 3];
        if (bytes.compare(at + 4, 4, type) == 0)
            return bytes.substr(at + 8, length);
        at += 12 + length;
    }
    return "";
}

// With --indexed, what the engines are given: every tile and atlas in
// `dir` a palette PNG of `bit_depth`, and the tiles of a palette sheet
// keeping its PLTE whole, so that an engine's picture is judged on the
// sheet's own entries and not on a palette the run made.
void expect_indexed_pictures(const std::string &dir, const std::string &sheet, int bit_depth)
{
    std::string sheet_palette = png_chunk_data(read_file(sheet), "PLTE");
    std::vector<std::string> tiles = tile_files(dir);
    int pictures = 0;
    for (const std::string &name : list_dir(dir)) {
        if (name.size() < 5 || name.compare(name.size() - 4, 4, ".png") != 0)
            continue;
        SCOPED_TRACE(name);
        pictures++;
        rgba_png_file picture = read_rgba_png_file(dir + "/" + name);
        ASSERT_EQ(picture.error, "");
        EXPECT_EQ(picture.colour_type, 3);  // a palette PNG
        EXPECT_EQ(picture.bit_depth, bit_depth);
        bool tile = std::count(tiles.begin(), tiles.end(), name) != 0;
        EXPECT_TRUE(sheet_palette.empty() || !tile ||
                    png_chunk_data(read_file(dir + "/" + name), "PLTE") == sheet_palette);
    }
    EXPECT_GT(pictures, 0);
}

// The map of case `c`, cut here and loaded in `engine` as a game loads it,
// must draw its sheet.
void expect_engine_draws_the_sheet(const std::string &engine, const map_case &c)
{
    temp_dir dir;
    // Every option a case gives is one that --help lists: a case of an
    // option since renamed fails here, on every machine, not only where the
    // engine is. The listed names: "-t" and "--tile-size" of
    // "  -t, --tile-size=W[xH]  ...".
    std::set<std::string> listed;
    std::istringstream lines(run_tilecut(dir.path, {"--help"}).out);
    std::string line;
    while (std::getline(lines, line)) {
        size_t start = line.find_first_not_of(' ');
        if (start == std::string::npos || line[start] != '-')
            continue;
        std::istringstream names(line.substr(start, line.find("  ", start) - start));
        std::string name;
        while (std::getline(names >> std::ws, name, ','))
            listed.insert(name.substr(0, name.find_first_of("=[")));
    }
    for (const std::string &option : c.options) {
        std::string name = option.substr(0, option.find('='));
        EXPECT_EQ(listed.count(name), 1u) << "tilecut --help lists no " << name
                                          << ", which this map needs";
    }
    if (::testing::Test::HasFailure())
        return;
    std::string why = why_no_engine(engine);
    if (!why.empty())
        GTEST_SKIP() << why;
    bool alpha = map_case_gives(c, "--alpha", "-a");
    bool flips = map_case_gives(c, "--flips", "-f");
    bool rotations = map_case_gives(c, "--rotations", "-r");
    rgba_image sheet = sheet_of(c.kind, c.shape);
    write_rgba_png_file(dir / "sheet.png", sheet, sheet_png(c.kind, alpha));
    run_result result = run_tilecut(dir.path, map_case_args(c));
    ASSERT_EQ(result.status, 0) << result.err;
    if (c.bit_depth != 0)
        expect_indexed_pictures(dir / "out", dir / "sheet.png", c.bit_depth);
    // Sub-palettes are judged only where the tiles take more than the first.
    if (map_case_gives(c, "--palettes=4", "--palettes=4")) {
        EXPECT_NE(read_file(dir / "out/sheet.palettes.csv").find_first_of("123"), std::string::npos);
    }

    oracle expected;
    cut_into(&expected, sheet, c.shape, alpha, flips, rotations);
    std::string map = dir / ("out/sheet." + std::string(c.format));
    EXPECT_EQ(map_cells(read_file(map)), expected.sheets[0].cells);
    std::string error;
    rgba_image drawn = render_map_in_engine(engine, map, &error);
    ASSERT_EQ(error, "");
    EXPECT_EQ(render_difference(expected.sheets[0].render, drawn), "");
}

// Phaser 3 takes a map only with its tile set inside it, so these maps are
// cut with --embed and loaded as a game loads them; each must draw its sheet.
class PhaserMaps : public ::testing::TestWithParam<map_case> {};

TEST_P(PhaserMaps, PhaserDrawsTheSheetFromTheEmbeddedMap)
{
    expect_engine_draws_the_sheet("phaser", GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PhaserMaps,
    ::testing::Values(
        map_case{"Images16MarginSpacing", "tmj", shape(16, 16, 3, 2), sheet_kind::ragged_motifs,
                 {"--embed"}},
        map_case{"Atlas32x16MarginSpacing", "tmj", shape(32, 16, 1, 4), sheet_kind::ragged_motifs,
                 {"--embed", "--atlas"}},
        map_case{"AtlasTwoColumns", "tmj", shape(16, 16), sheet_kind::motifs,
                 {"--embed", "--atlas", "--columns=2"}},
        map_case{"AtlasOfManyTiles", "tmj", shape(32, 32), sheet_kind::many_motifs,
                 {"--embed", "--atlas"}},
        map_case{"ImagesFlipsAndRotations", "tmj", shape(16, 16), sheet_kind::symmetric,
                 {"--embed", "-f", "-r"}},
        map_case{"AtlasRotationsOfOneTile", "tmj", shape(8, 8), sheet_kind::orientations,
                 {"--embed", "--atlas", "--rotations"}},
        map_case{"AlphaImages", "tmj", shape(16, 16), sheet_kind::see_through, {"--embed", "--alpha"}},
        map_case{"AlphaAtlas32x16", "tmj", shape(32, 16, 2, 1), sheet_kind::see_through,
                 {"--embed", "--alpha", "--atlas"}},
        map_case{"AlphaAtlasRotations", "tmj", shape(16, 16), sheet_kind::orientations,
                 {"--embed", "--alpha", "--atlas", "-r"}},
        map_case{"ExtrudedAtlas", "tmj", shape(16, 16, 3, 2), sheet_kind::ragged_motifs,
                 {"--embed", "--atlas", "--extrude=2"}},
        map_case{"ExtrudedAlphaAtlasRotations", "tmj", shape(16, 16), sheet_kind::orientations,
                 {"--embed", "--alpha", "--atlas", "-r", "--extrude=1"}},
        map_case{"SplitAtlas", "tmj", shape(16, 16), sheet_kind::many_motifs,
                 {"--embed", "--atlas", "--atlas-max=128"}},
        map_case{"SplitExtrudedAlphaAtlas", "tmj", shape(32, 16, 2, 1), sheet_kind::see_through,
                 {"--embed", "--alpha", "--atlas", "--extrude=3", "--atlas-max=100"}},
        // --indexed: a palette sheet keeps its palette, a true-colour one
        // has the run's at the depth its colours need, or sub-palettes.
        map_case{"PaletteSheetImages", "tmj", shape(16, 16), sheet_kind::palette_motifs,
                 {"--embed", "--indexed"}, 8},
        map_case{"PaletteSheetOfFourEntriesAtlas", "tmj", shape(16, 16),
                 sheet_kind::palette_three_colours, {"--embed", "--atlas", "--indexed"}, 2},
        map_case{"PaletteSheetWithTrnsAlphaAtlas", "tmj", shape(32, 16, 2, 1),
                 sheet_kind::palette_see_through, {"--embed", "--alpha", "--atlas", "--indexed"}, 8},
        map_case{"IndexedOneColourAtlas", "tmj", shape(16, 16), sheet_kind::one_colour,
                 {"--embed", "--atlas", "--indexed"}, 1},
        map_case{"IndexedThreeColoursImages", "tmj", shape(16, 16), sheet_kind::three_colours,
                 {"--embed", "--indexed"}, 2},
        map_case{"IndexedFifteenColoursAtlasRotations", "tmj", shape(16, 16),
                 sheet_kind::fifteen_colours, {"--embed", "--atlas", "-r", "--indexed"}, 4},
        map_case{"IndexedManyColoursImages", "tmj", shape(16, 16), sheet_kind::motifs,
                 {"--embed", "--indexed"}, 8},
        map_case{"Indexed8ThreeColoursAtlas", "tmj", shape(16, 16), sheet_kind::three_colours,
                 {"--embed", "--atlas", "--indexed=8"}, 8},
        map_case{"SubPalettesAtlas", "tmj", shape(16, 16), sheet_kind::four_groups,
                 {"--embed", "--atlas", "-f", "--indexed", "--palettes=4", "--colors=4"}, 4},
        map_case{"SubPalettesImages", "tmj", shape(8, 8), sheet_kind::four_groups,
                 {"--embed", "--indexed", "--palettes=4", "--colors=4"}, 4}),
    [](const ::testing::TestParamInfo<map_case> &info) { return std::string(info.param.name); });

// melonJS (WebGL renderer) loads maps of either format, with their tile sets
// in files of their own or inside them; each must draw its sheet.
class MelonJsMaps : public ::testing::TestWithParam<map_case> {};

TEST_P(MelonJsMaps, MelonJsDrawsTheSheet)
{
    expect_engine_draws_the_sheet("melonjs", GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MelonJsMaps,
    ::testing::Values(
        map_case{"TmxAtlas32x16MarginSpacing", "tmx", shape(32, 16, 1, 4), sheet_kind::ragged_motifs,
                 {"--atlas"}},
        map_case{"TmjEmbedImagesFlipsAndRotations", "tmj", shape(16, 16), sheet_kind::symmetric,
                 {"--embed", "-f", "-r"}},
        map_case{"TmxEmbedAlphaAtlasRotations", "tmx", shape(16, 16), sheet_kind::orientations,
                 {"--embed", "--alpha", "--atlas", "-r"}},
        map_case{"TmjSplitExtrudedAlphaAtlas", "tmj", shape(32, 16, 2, 1), sheet_kind::see_through,
                 {"--alpha", "--atlas", "--extrude=3", "--atlas-max=100"}},
        // --indexed, as in PhaserMaps.
        map_case{"TmxPaletteSheetImages", "tmx", shape(16, 16), sheet_kind::palette_motifs,
                 {"--indexed"}, 8},
        map_case{"TmxPaletteSheetOfFourEntriesEmbedAtlas", "tmx", shape(16, 16),
                 sheet_kind::palette_three_colours, {"--embed", "--atlas", "--indexed"}, 2},
        map_case{"TmjPaletteSheetWithTrnsAlphaAtlas", "tmj", shape(32, 16, 2, 1),
                 sheet_kind::palette_see_through, {"--alpha", "--atlas", "--indexed"}, 8},
        map_case{"TmjIndexedOneColourImages", "tmj", shape(16, 16), sheet_kind::one_colour,
                 {"--indexed"}, 1},
        map_case{"TmxIndexedThreeColoursAtlas", "tmx", shape(16, 16), sheet_kind::three_colours,
                 {"--atlas", "--indexed"}, 2},
        map_case{"TmjIndexedFifteenColoursEmbedImagesRotations", "tmj", shape(16, 16),
                 sheet_kind::fifteen_colours, {"--embed", "-r", "--indexed"}, 4},
        map_case{"TmxIndexedManyColoursAtlas", "tmx", shape(16, 16), sheet_kind::motifs,
                 {"--atlas", "--indexed"}, 8},
        map_case{"TmjIndexed8ThreeColoursImages", "tmj", shape(16, 16), sheet_kind::three_colours,
                 {"--indexed=8"}, 8},
        map_case{"TmxSubPalettesAtlas", "tmx", shape(16, 16), sheet_kind::four_groups,
                 {"--atlas", "-f", "--indexed", "--palettes=4", "--colors=4"}, 4},
        map_case{"TmjSubPalettesEmbedImages", "tmj", shape(8, 8), sheet_kind::four_groups,
                 {"--embed", "--indexed", "--palettes=4", "--colors=4"}, 4}),
    [](const ::testing::TestParamInfo<map_case> &info) { return std::string(info.param.name); });

// Excalibur, with its Tiled plugin's TiledResource, loads maps of either
// format, with their tile sets in files of their own or inside them; each
// must draw its sheet.
class ExcaliburMaps : public ::testing::TestWithParam<map_case> {};

TEST_P(ExcaliburMaps, ExcaliburDrawsTheSheet)
{
    expect_engine_draws_the_sheet("excalibur", GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExcaliburMaps,
    ::testing::Values(
        map_case{"TmxAtlas32x16MarginSpacing", "tmx", shape(32, 16, 1, 4), sheet_kind::ragged_motifs,
                 {"--atlas"}},
        map_case{"TmjImagesFlipsAndRotations", "tmj", shape(16, 16), sheet_kind::symmetric,
                 {"-f", "-r"}},
        map_case{"TmxEmbedAlphaAtlasRotations", "tmx", shape(16, 16), sheet_kind::orientations,
                 {"--embed", "--alpha", "--atlas", "-r"}},
        map_case{"TmjEmbedSplitExtrudedAlphaAtlas", "tmj", shape(32, 16, 2, 1),
                 sheet_kind::see_through,
                 {"--embed", "--alpha", "--atlas", "--extrude=3", "--atlas-max=100"}},
        // --indexed, as in PhaserMaps.
        map_case{"TmjPaletteSheetImages", "tmj", shape(16, 16), sheet_kind::palette_motifs,
                 {"--indexed"}, 8},
        map_case{"TmjPaletteSheetOfFourEntriesAtlas", "tmj", shape(16, 16),
                 sheet_kind::palette_three_colours, {"--atlas", "--indexed"}, 2},
        map_case{"TmxPaletteSheetWithTrnsAlphaEmbedAtlas", "tmx", shape(32, 16, 2, 1),
                 sheet_kind::palette_see_through, {"--embed", "--alpha", "--atlas", "--indexed"}, 8},
        map_case{"TmxIndexedOneColourAtlas", "tmx", shape(16, 16), sheet_kind::one_colour,
                 {"--atlas", "--indexed"}, 1},
        map_case{"TmjIndexedThreeColoursImages", "tmj", shape(16, 16), sheet_kind::three_colours,
                 {"--indexed"}, 2},
        map_case{"TmxIndexedFifteenColoursImagesRotations", "tmx", shape(16, 16),
                 sheet_kind::fifteen_colours, {"-r", "--indexed"}, 4},
        map_case{"TmjIndexedManyColoursEmbedAtlas", "tmj", shape(16, 16), sheet_kind::motifs,
                 {"--embed", "--atlas", "--indexed"}, 8},
        map_case{"TmxIndexed8ThreeColoursAtlas", "tmx", shape(16, 16), sheet_kind::three_colours,
                 {"--atlas", "--indexed=8"}, 8},
        map_case{"TmjSubPalettesAtlas", "tmj", shape(16, 16), sheet_kind::four_groups,
                 {"--atlas", "-f", "--indexed", "--palettes=4", "--colors=4"}, 4},
        map_case{"TmxSubPalettesImages", "tmx", shape(8, 8), sheet_kind::four_groups,
                 {"--indexed", "--palettes=4", "--colors=4"}, 4}),
    [](const ::testing::TestParamInfo<map_case> &info) { return std::string(info.param.name); });

// With --verbose, a repeat found mirrored or turned says how, in the words
// the manual gives for Tiled's flip bits.
TEST(MapFiles, AVerboseRepeatSaysHowItLies)
{
    temp_dir dir;
    write_rgba_png_file(dir / "turns.png", orientation_sheet(8, false), png_kind::rgb);
    const char *words[] = {"", " mirrored left-right", " mirrored top-bottom", " turned a half",
                           " mirrored along the diagonal", " turned a quarter clockwise",
                           " turned a quarter anticlockwise", " mirrored along the other diagonal"};
    struct verbose_case {
        const char *option;
        int turns;  // orientations found as repeats of the first tile
    };
    for (const verbose_case &c : {verbose_case{"-r", 8}, verbose_case{"-f", 4}}) {
        SCOPED_TRACE(c.option);
        run_result result = run_tilecut(dir.path, {"-v", c.option, "-t", "8", "-o",
                                                   std::string("out") + c.option, "turns.png"});
        ASSERT_EQ(result.status, 0) << result.err;
        // Slots 1 to 8 of the first row hold the tile as drawn with each set of bits.
        std::string expected;
        for (int slot = 1; slot <= 8; slot++) {
            int tile = slot - 1 < c.turns ? 0 : 1;
            int bits = tile == 0 ? slot - 1 : slot - 1 - c.turns;
            expected += "turns.png: block at " + std::to_string(slot * 8) + ",0 " +
                        (bits == 0 ? "written as " + std::to_string(tile) + ".png"
                                   : "repeats " + std::to_string(tile) + ".png" + words[bits]) +
                        "\n";
        }
        EXPECT_EQ(result.out.substr(0, expected.size()), expected);
    }
}

// Odd names must give valid files that still name the right ones: sheets
// with markup characters, quotes, a control character and non-ASCII text,
// sharing one tile set whose own name is odd too.
TEST(MapFiles, SheetsWithOddNamesShareOneTileSet)
{
    for (std::string format : {"tmx", "tmj"}) {
        SCOPED_TRACE(format);
        temp_dir dir;
        layout l = shape(16, 16);
        std::vector<std::string> names = {"a&b \"1\"", "<é> 'x'\x01 tab\tend"};
        std::vector<rgba_image> sheets = {motif_rgba_sheet(21, l, 6, 4, 5, false),
                                          motif_rgba_sheet(21, l, 4, 6, 7, false)};
        mkdir((dir / "in").c_str(), 0755);
        for (size_t i = 0; i < names.size(); i++)
            write_rgba_png_file(dir / ("in/" + names[i] + ".png"), sheets[i], png_kind::rgb);
        std::string set_name = "set & <ü> \"q\"";
        run_result result = run_tilecut(dir.path, {"-m", format, "-t", "16", "--tileset=" + set_name, "-o", "out",
                                                   "in/" + names[0] + ".png", "in/" + names[1] + ".png"});
        ASSERT_EQ(result.status, 0) << result.err;
        oracle expected;
        for (const rgba_image &sheet : sheets)
            cut_into(&expected, sheet, l, false, false, false);
        std::string set_file = dir / ("out/" + set_name + (format == "tmx" ? ".tsx" : ".tsj"));
        for (size_t i = 0; i < names.size(); i++)
            expect_map(dir / ("out/" + names[i] + "." + format), set_file, expected.sheets[i]);
        expect_tiles(dir / "out", expected);
    }
}

// Tiled reads a reference with a ':' as a URL or one of its own resources:
// a tile set or atlas whose name has one must still be found as a file.
TEST(MapFiles, TileSetNamesWithAColonAreReadAsFiles)
{
    layout l = shape(16, 16);
    rgba_image sheet = motif_rgba_sheet(23, l, 5, 4, 5, false);
    oracle expected;
    cut_into(&expected, sheet, l, false, false, false);
    for (std::string name : {"c:x", "file:x", ":x", "x:"})
        for (std::string format : {"tmx", "tmj"})
            for (bool atlas : {false, true}) {
                SCOPED_TRACE(name + " " + format + (atlas ? " --atlas" : ""));
                temp_dir dir;
                write_rgba_png_file(dir / "sheet.png", sheet, png_kind::rgb);
                std::vector<std::string> args = {"-q", "-m", format, "-t", "16", "--tileset=" + name,
                                                 "-o", "out", "sheet.png"};
                if (atlas)
                    args.insert(args.begin(), "--atlas");
                run_result result = run_tilecut(dir.path, args);
                ASSERT_EQ(result.status, 0) << result.err;
                expect_map(dir / ("out/sheet." + format),
                           dir / ("out/" + name + (format == "tmx" ? ".tsx" : ".tsj")),
                           expected.sheets[0]);
            }
}

// A map's cells are held as narrow as its tile ids allow and widen as the
// ids grow (past 31, past 8191): every cell keeps its id and its flip bits
// through each widening, in both formats.
TEST(MapFiles, CellsKeepTheirIdsAndFlipsAsTheMapGrowsWide)
{
    // Tiles of 2 x 1: 9000 distinct ones, each followed by its mirror image.
    const int tiles = 9000;
    rgba_image sheet(4 * tiles, 1, KEY_PIXEL);
    std::vector<uint32_t> expected;
    for (int i = 0; i < tiles; i++) {
        rgba left = {(uint8_t)(i & 255), (uint8_t)(i >> 8), 7, 255};
        rgba right = {(uint8_t)(i & 255), (uint8_t)(i >> 8), 9, 255};
        sheet.at(4 * i, 0) = left;
        sheet.at(4 * i + 1, 0) = right;
        sheet.at(4 * i + 2, 0) = right;
        sheet.at(4 * i + 3, 0) = left;
        expected.push_back((uint32_t)i + 1);
        expected.push_back(((uint32_t)i + 1) | H);
    }
    for (std::string format : {"tmx", "tmj"}) {
        SCOPED_TRACE(format);
        temp_dir dir;
        write_rgba_png_file(dir / "pairs.png", sheet, png_kind::rgb);
        run_result result =
            run_tilecut(dir.path, {"-q", "-t", "2x1", "-f", "-m", format, "-o", "out", "pairs.png"});
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_TRUE(map_cells(read_file(dir / ("out/pairs." + format))) == expected);
    }
}

// A second run with --append adds to the first one's tiles: repeats of them
// are not written again, new tiles follow the highest number, the tile set
// lists all, and the first run's map still draws its sheet.
TEST(MapFiles, AppendKeepsTheMapsOfEarlierRunsRight)
{
    struct append_case {
        const char *format;
        std::vector<std::string> options;
    };
    for (const append_case &c : {append_case{"tmx", {}}, append_case{"tmj", {"--atlas"}},
                                 append_case{"tmx", {"--rotations", "--atlas"}}}) {
        SCOPED_TRACE(std::string(c.format) + (c.options.empty() ? "" : " " + c.options[0]));
        bool rotations = !c.options.empty() && c.options[0] == "--rotations";
        temp_dir dir;
        layout l = shape(16, 16);
        // Drawn from one set of motifs, so that the second repeats some of the first.
        rgba_image first = motif_rgba_sheet(31, l, 5, 4, 6, false);
        rgba_image second = motif_rgba_sheet(31, l, 9, 4, 9, false);
        rgba_image turned = drawn_with(first, D | H);  // quarter turns of the first's tiles
        write_rgba_png_file(dir / "first.png", first, png_kind::rgb);
        write_rgba_png_file(dir / "second.png", rotations ? turned : second, png_kind::rgb);
        std::vector<std::string> args = {"-m", c.format, "-t", "16", "-o", "out", "-s", "5"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        std::vector<std::string> first_args = args, second_args = args;
        first_args.push_back("first.png");
        second_args.insert(second_args.end(), {"--append", "second.png"});
        ASSERT_EQ(run_tilecut(dir.path, first_args).status, 0);
        std::vector<std::string> first_tiles = tile_files(dir / "out");
        std::vector<std::string> first_bytes;
        for (const std::string &name : first_tiles)
            first_bytes.push_back(read_file(dir / ("out/" + name)));
        run_result result = run_tilecut(dir.path, second_args);
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");

        oracle expected;
        cut_into(&expected, first, l, false, rotations, rotations);
        cut_into(&expected, rotations ? turned : second, l, false, rotations, rotations);
        std::string set_file = dir / (std::string("out/tiles.") + (c.format[2] == 'x' ? "tsx" : "tsj"));
        expect_map(dir / ("out/first." + std::string(c.format)), set_file, expected.sheets[0]);
        expect_map(dir / ("out/second." + std::string(c.format)), set_file, expected.sheets[1]);
        expect_tiles(dir / "out", expected, 5);
        for (size_t k = 0; k < first_tiles.size(); k++)
            EXPECT_EQ(read_file(dir / ("out/" + first_tiles[k])), first_bytes[k]) << first_tiles[k];
        if (rotations)
            EXPECT_EQ(tile_files(dir / "out"), first_tiles);
        else
            EXPECT_GT(tile_files(dir / "out").size(), first_tiles.size());
    }
}

// Every map and tile set says the format version and the Tiled release, as
// Tiled writes them, and an atlas's tile count is its every slot, as Tiled
// and the loaders that count them from the picture make it.
TEST(MapFiles, MapsAndTileSetsSayWhatTiledWrites)
{
    struct version_case {
        const char *format;
        bool atlas;
    };
    for (const version_case &c : {version_case{"tmx", false}, version_case{"tmx", true},
                                  version_case{"tmj", false}, version_case{"tmj", true}}) {
        SCOPED_TRACE(std::string(c.format) + (c.atlas ? " --atlas" : ""));
        temp_dir dir;
        std::vector<std::string> args = {"-q", "-t", "8", "-m", c.format, "-o", "out"};
        if (c.atlas)
            args.push_back("--atlas");
        // Two of 9 blocks made empty: 7 tiles, an atlas of 3 columns and 3
        // rows, two slots blank.
        rgba_image sheet = noise_sheet(91, 24);
        for (int y = 0; y < 8; y++)
            for (int x = 0; x < 16; x++)
                sheet.at(8 + x, 16 + y) = KEY_PIXEL;
        write_rgba_png_file(dir / "sheet.png", sheet, png_kind::rgb);
        args.push_back("sheet.png");
        run_result run = run_tilecut(dir.path, args);
        ASSERT_EQ(run.status, 0) << run.err;
        bool json = c.format[2] == 'j';
        std::string set_path = dir / (json ? "out/tiles.tsj" : "out/tiles.tsx");
        for (const std::string &file : {dir / ("out/sheet." + std::string(c.format)), set_path}) {
            std::map<std::string, std::string> facts = tile_set_facts(file);
            EXPECT_EQ(facts["version"], "1.10") << file;
            EXPECT_EQ(facts["tiledversion"], "1.10.2") << file;
        }
        std::map<std::string, std::string> set = tile_set_facts(set_path);
        if (!c.atlas) {
            EXPECT_EQ(fact_number(set, "0.tilecount"), 7);
            EXPECT_EQ(fact_number(set, "0.tiles"), 7);
            continue;
        }
        rgba_png_file atlas = read_rgba_png_file(dir / "out/tiles.png");
        ASSERT_EQ(atlas.error, "");
        EXPECT_EQ(fact_number(set, "0.columns"), 3);
        EXPECT_EQ(fact_number(set, "0.imagewidth"), atlas.picture.width);
        EXPECT_EQ(fact_number(set, "0.imageheight"), atlas.picture.height);
        EXPECT_EQ(fact_number(set, "0.tilecount"),
                  atlas.picture.width / 8 * (atlas.picture.height / 8));
        EXPECT_EQ(fact_number(set, "0.tilecount"), 9);
    }
}

// The columns of an atlas tile set, checked against the atlas it names:
// its picture's width in slots, its size and its tile count.
void expect_tile_set_fits_its_atlas(const std::string &set_path, const std::string &dir,
                                    int tile_width, int tile_height)
{
    SCOPED_TRACE(set_path);
    std::map<std::string, std::string> set = tile_set_facts(set_path);
    rgba_png_file atlas = read_rgba_png_file(dir + "/" + set["0.image"]);
    ASSERT_EQ(atlas.error, "");
    long long margin = fact_number(set, "0.margin") < 0 ? 0 : fact_number(set, "0.margin");
    long long spacing = fact_number(set, "0.spacing") < 0 ? 0 : fact_number(set, "0.spacing");
    long long columns = (atlas.picture.width - 2 * margin + spacing) / (tile_width + spacing);
    long long rows = (atlas.picture.height - 2 * margin + spacing) / (tile_height + spacing);
    EXPECT_EQ(fact_number(set, "0.columns"), columns);
    EXPECT_EQ(fact_number(set, "0.imagewidth"), atlas.picture.width);
    EXPECT_EQ(fact_number(set, "0.imageheight"), atlas.picture.height);
    EXPECT_EQ(fact_number(set, "0.tilecount"), columns * rows);
}

// A TMX run with an atlas, then a TMJ run that appends more tiles than the
// atlas's columns would have been made for: the atlas keeps its columns and
// grows by rows, and both tile sets, TSX and TSJ, say so; the first map
// still draws its sheet.
TEST(MapFiles, AppendInAnotherFormatKeepsTheAtlasColumns)
{
    temp_dir dir;
    layout l = shape(8, 8);
    // 25 tiles make 5 columns; 25 + 36 would make 8.
    rgba_image first = noise_sheet(92, 40), second = noise_sheet(93, 48);
    write_rgba_png_file(dir / "first.png", first, png_kind::rgb);
    write_rgba_png_file(dir / "second.png", second, png_kind::rgb);
    ASSERT_EQ(run_tilecut(dir.path, {"-q", "-t", "8", "--map=tmx", "--atlas", "-o", "out",
                                     "first.png"}).status, 0);
    run_result run = run_tilecut(dir.path, {"-q", "-t", "8", "--map=tmj", "--atlas", "--append",
                                            "-o", "out", "second.png"});
    ASSERT_EQ(run.status, 0) << run.err;
    oracle expected;
    cut_into(&expected, first, l, false, false, false);
    cut_into(&expected, second, l, false, false, false);
    expect_map(dir / "out/first.tmx", dir / "out/tiles.tsx", expected.sheets[0]);
    expect_map(dir / "out/second.tmj", dir / "out/tiles.tsj", expected.sheets[1]);
    for (const char *set : {"out/tiles.tsx", "out/tiles.tsj"}) {
        expect_tile_set_fits_its_atlas(dir / set, dir / "out", 8, 8);
        EXPECT_EQ(fact_number(tile_set_facts(dir / set), "0.columns"), 5) << set;
    }
    rgba_png_file atlas = read_rgba_png_file(dir / "out/tiles.png");
    EXPECT_EQ(atlas.picture.width, 40);
    EXPECT_EQ(atlas.picture.height, 13 * 8);  // 61 tiles, 5 a row
    // The engines that read TMX draw the first map from the grown atlas too.
    for (const char *engine : {"melonjs", "excalibur"}) {
        SCOPED_TRACE(engine);
        if (!why_no_engine(engine).empty())
            continue;  // MelonJsMaps and ExcaliburMaps skip and say why
        std::string error;
        rgba_image drawn = render_map_in_engine(engine, dir / "out/first.tmx", &error);
        ASSERT_EQ(error, "");
        EXPECT_EQ(render_difference(expected.sheets[0].render, drawn), "");
    }
}

// Every atlas tile set a map lists, in its file or held in the map: in
// firstgid order, each starting where the one before ends, its columns,
// size and tile count those of its atlas, no atlas past `most` pixels, and
// each slot the tile of its global id. Returns the atlases' names.
std::vector<std::string> expect_atlases(const std::string &map, const std::string &dir,
                                        const oracle &expected, const layout &l, int most)
{
    SCOPED_TRACE(map);
    std::vector<std::string> atlases;
    std::map<std::string, std::string> listed = tile_set_facts(map);
    long long next_gid = 1;
    for (int i = 0; listed.count(std::to_string(i) + ".firstgid"); i++) {
        std::string at = std::to_string(i) + ".";
        std::map<std::string, std::string> set = listed, file;
        if (listed.count(at + "source")) {
            file = tile_set_facts(dir + "/" + listed[at + "source"]);
            for (const auto &fact : file)
                set[at + fact.first.substr(2)] = fact.second;
        }
        EXPECT_EQ(fact_number(set, at + "firstgid"), next_gid);
        long long margin = std::max(0LL, fact_number(set, at + "margin"));
        EXPECT_EQ(std::max(0LL, fact_number(set, at + "spacing")), 2 * margin);
        rgba_png_file atlas = read_rgba_png_file(dir + "/" + set[at + "image"]);
        EXPECT_EQ(atlas.error, "") << set[at + "image"];
        atlases.push_back(set[at + "image"]);
        EXPECT_LE(atlas.picture.width, most);
        EXPECT_LE(atlas.picture.height, most);
        int slot_width = l.tile_width + 2 * (int)margin, slot_height = l.tile_height + 2 * (int)margin;
        int columns = atlas.picture.width / slot_width, rows = atlas.picture.height / slot_height;
        EXPECT_EQ(fact_number(set, at + "columns"), columns);
        EXPECT_EQ(fact_number(set, at + "imagewidth"), atlas.picture.width);
        EXPECT_EQ(fact_number(set, at + "imageheight"), atlas.picture.height);
        EXPECT_EQ(fact_number(set, at + "tilecount"), (long long)columns * rows);
        for (int slot = 0; slot < columns * rows; slot++) {
            long long id = next_gid - 1 + slot;
            if (id >= (long long)expected.tiles.size())
                break;
            rgba_image tile(l.tile_width, l.tile_height, CLEAR);
            for (int y = 0; y < l.tile_height; y++)
                for (int x = 0; x < l.tile_width; x++)
                    tile.at(x, y) = atlas.picture.at(slot % columns * slot_width + (int)margin + x,
                                                     slot / columns * slot_height + (int)margin + y);
            EXPECT_TRUE(tile == expected.tiles[id]) << set[at + "image"] << " slot " << slot;
        }
        next_gid += (long long)columns * rows;
    }
    return atlases;
}

// --atlas-max at, over and under the size one atlas of the run's 25 tiles
// takes (5 x 5 tiles of 8 x 8, 40 pixels): at or over it one atlas as
// without it; under it, atlases of as many whole rows as fit, each a tile
// set of its own, listed in order in the map, in files or held in it.
TEST(MapFiles, AtlasMaxSplitsTheAtlasWhereOneWouldBeTooBig)
{
    struct split_case {
        const char *format;
        std::vector<std::string> options;
        std::vector<std::string> atlases;
        int most;
    };
    const split_case cases[] = {
        {"tmx", {"--atlas-max=40"}, {"tiles.png"}, 40},
        {"tmj", {"--atlas-max=48"}, {"tiles.png"}, 48},
        {"tmx", {"--atlas-max=39"}, {"tiles.png", "tiles-1.png"}, 39},
        {"tmj", {"--atlas-max=39", "--embed"}, {"tiles.png", "tiles-1.png"}, 39},
        {"tmj", {"--atlas-max=16"}, {"tiles.png", "tiles-1.png", "tiles-2.png", "tiles-3.png",
                                    "tiles-4.png", "tiles-5.png", "tiles-6.png"}, 16},
        {"tmx", {"--atlas-max=50", "--extrude=1"}, {"tiles.png"}, 50},
        {"tmx", {"--atlas-max=49", "--extrude=1", "--embed"}, {"tiles.png", "tiles-1.png"}, 49},
        {"tmj", {"--atlas-max=40", "--columns=2"}, {"tiles.png", "tiles-1.png", "tiles-2.png"}, 40},
    };
    for (const split_case &c : cases) {
        std::string line = c.format;
        for (const std::string &option : c.options)
            line += " " + option;
        SCOPED_TRACE(line);
        temp_dir dir;
        layout l = shape(8, 8);
        rgba_image sheet = noise_sheet(94, 40);
        write_rgba_png_file(dir / "sheet.png", sheet, png_kind::rgb);
        std::vector<std::string> args = {"-q", "-t", "8", "-m", c.format, "--atlas", "-o", "out"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back("sheet.png");
        run_result run = run_tilecut(dir.path, args);
        ASSERT_EQ(run.status, 0) << run.err;
        oracle expected;
        cut_into(&expected, sheet, l, false, false, false);
        std::string map = dir / ("out/sheet." + std::string(c.format));
        expect_map(map, "", expected.sheets[0]);
        EXPECT_EQ(expect_atlases(map, dir / "out", expected, l, c.most), c.atlases);
        EXPECT_EQ(tile_set_facts(map).count(std::to_string(c.atlases.size()) + ".firstgid"), 0u);
        std::vector<std::string> files = list_dir(dir / "out"), pictures;
        for (const std::string &name : files)
            if (name.rfind("tiles", 0) == 0 && name.find(".png") != std::string::npos)
                pictures.push_back(name);
        std::sort(pictures.begin(), pictures.end());
        std::vector<std::string> sorted = c.atlases;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(pictures, sorted);
        bool embed = std::find(c.options.begin(), c.options.end(), "--embed") != c.options.end();
        for (const std::string &name : files) {
            if (name.find(".ts") != std::string::npos) {
                EXPECT_FALSE(embed) << name;
            }
        }
    }
}

// --append to split atlases: the last one grows by rows up to --atlas-max,
// then new ones follow; an earlier map's tile sets still start at the
// firstgid it gives them and hold the tiles it names. An atlas there that
// the run's --extrude or --atlas-max cannot keep is refused, not redrawn.
TEST(MapFiles, AppendGrowsSplitAtlasesAndRefusesOnesItCannotKeep)
{
    temp_dir dir;
    layout l = shape(8, 8);
    rgba_image first = noise_sheet(97, 40), second = noise_sheet(98, 48);
    write_rgba_png_file(dir / "first.png", first, png_kind::rgb);
    write_rgba_png_file(dir / "second.png", second, png_kind::rgb);
    std::vector<std::string> args = {"-q", "-t", "8", "-m", "tmx", "--atlas", "--atlas-max=39",
                                     "-o", "out"};
    std::vector<std::string> first_args = args, second_args = args;
    first_args.push_back("first.png");
    second_args.insert(second_args.end(), {"--append", "second.png"});
    ASSERT_EQ(run_tilecut(dir.path, first_args).status, 0);
    run_result run = run_tilecut(dir.path, second_args);
    ASSERT_EQ(run.status, 0) << run.err;
    oracle expected;
    cut_into(&expected, first, l, false, false, false);
    cut_into(&expected, second, l, false, false, false);
    expect_map(dir / "out/first.tmx", "", expected.sheets[0]);
    expect_map(dir / "out/second.tmx", "", expected.sheets[1]);
    // 25 tiles, then 61: 16 an atlas (4 x 4 of 8 pixels within 39).
    EXPECT_EQ(expect_atlases(dir / "out/first.tmx", dir / "out", expected, l, 39),
              (std::vector<std::string>{"tiles.png", "tiles-1.png"}));
    EXPECT_EQ(expect_atlases(dir / "out/second.tmx", dir / "out", expected, l, 39),
              (std::vector<std::string>{"tiles.png", "tiles-1.png", "tiles-2.png", "tiles-3.png"}));

    struct refusal {
        std::vector<std::string> options;
        const char *says;
    };
    for (const refusal &c : {refusal{{"--atlas-max=31"}, "is 32 pixels wide, more than --atlas-max (31)"},
                             refusal{{"--atlas-max=39", "--extrude=2"},
                                     "is 32 pixels wide, not a whole number of 12-pixel slots"}}) {
        SCOPED_TRACE(c.says);
        std::string before = read_file(dir / "out/tiles.png");
        std::string set_before = read_file(dir / "out/tiles.tsx");
        std::vector<std::string> again = {"-q", "-t", "8", "-m", "tmx", "--atlas", "-o", "out",
                                          "--append", "first.png"};
        again.insert(again.end(), c.options.begin(), c.options.end());
        run_result refused = run_tilecut(dir.path, again);
        EXPECT_EQ(refused.status, 1);
        EXPECT_NE(refused.err.find(std::string("tilecut: out/tiles.png ") + c.says),
                  std::string::npos) << refused.err;
        EXPECT_EQ(read_file(dir / "out/tiles.png"), before);
        EXPECT_EQ(read_file(dir / "out/tiles.tsx"), set_before);
    }
}

// Maps that hold their tile set stay right when a later run appends to the
// atlas they name: it keeps its columns and grows by rows, so every old id
// is where the old map's tile set says.
TEST(MapFiles, AppendKeepsMapsThatHoldTheirTileSetRight)
{
    for (const char *format : {"tmx", "tmj"}) {
        SCOPED_TRACE(format);
        temp_dir dir;
        layout l = shape(8, 8);
        rgba_image first = noise_sheet(95, 40), second = noise_sheet(96, 48);
        write_rgba_png_file(dir / "first.png", first, png_kind::rgb);
        write_rgba_png_file(dir / "second.png", second, png_kind::rgb);
        std::string map = std::string("--map=") + format;
        ASSERT_EQ(run_tilecut(dir.path, {"-q", "-t", "8", map, "--atlas", "--embed", "-o", "out",
                                         "first.png"}).status, 0);
        run_result run = run_tilecut(dir.path, {"-q", "-t", "8", map, "--atlas", "--embed",
                                                "--append", "-o", "out", "second.png"});
        ASSERT_EQ(run.status, 0) << run.err;
        oracle expected;
        cut_into(&expected, first, l, false, false, false);
        cut_into(&expected, second, l, false, false, false);
        std::string first_map = dir / ("out/first." + std::string(format));
        expect_map(first_map, "", expected.sheets[0]);
        expect_map(dir / ("out/second." + std::string(format)), "", expected.sheets[1]);
        rgba_png_file atlas = read_rgba_png_file(dir / "out/tiles.png");
        ASSERT_EQ(atlas.error, "");
        EXPECT_EQ(atlas.picture.width, 40);
        EXPECT_EQ(fact_number(tile_set_facts(first_map), "0.columns"), 5);
        for (const std::string &name : list_dir(dir / "out"))
            EXPECT_EQ(name.find(".ts"), std::string::npos) << name;
    }
}

// --append next to the last number there is: a run whose blocks all repeat
// tiles there needs no number and ends well; one new tile is one too many.
TEST(MapFiles, AppendAtTheLastNumberEndsOnlyWhenANewTileNeedsOne)
{
    struct last_number_case {
        const char *name;
        bool new_tile;
        int status;
        std::string err;
    } cases[] = {
        {"every block repeats", false, 0, ""},
        {"one new tile", true, 1,
         "tilecut: tile numbers have run out: the next tile would be 2147483648.png\n"},
    };
    for (const last_number_case &c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        rgba_image two(64, 32, KEY_PIXEL);
        two.at(0, 0) = {1, 2, 3, 255};
        two.at(32, 0) = {4, 5, 6, 255};
        write_rgba_png_file(dir / "two.png", two, png_kind::rgb);
        rgba_image three = two;
        three.at(40, 9) = {7, 8, 9, 255};
        write_rgba_png_file(dir / "three.png", c.new_tile ? three : two, png_kind::rgb);
        ASSERT_EQ(run_tilecut(dir.path, {"-q", "-o", "mx", "-s", "2147483646", "two.png"}).status,
                  0);
        run_result result =
            run_tilecut(dir.path, {"-q", "-o", "mx", "--append", "-s", "2147483646", "-m", "tmx",
                                   "three.png"});
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.err, c.err);
        std::vector<std::string> left = {"2147483646.png", "2147483647.png"};
        if (!c.new_tile)
            left = {"2147483646.png", "2147483647.png", "three.tmx", "tiles.tsx"};
        EXPECT_EQ(list_dir(dir / "mx"), left);
    }
}

// An atlas is built whole in memory: one that would pass --memory is
// refused before it is, with the tiles already written. 2048 distinct tiles
// of 32 x 32 take some 13 MiB as a set, one writer's encoder 1 MiB, and
// their atlas 6 MiB more.
TEST(MapFiles, AnAtlasPastTheMemoryLimitIsRefused)
{
    temp_dir dir;
    rgba_image sheet(32 * 64, 32 * 32, KEY_PIXEL);
    for (int k = 0; k < 2048; k++)
        sheet.at(k % 64 * 32, k / 64 * 32) = {(uint8_t)(k & 255), (uint8_t)(k >> 8), 9, 255};
    write_rgba_png_file(dir / "sheet.png", sheet, png_kind::rgb);
    run_result result = run_tilecut(
        dir.path, {"-q", "-j", "1", "-o", "at", "-m", "tmx", "--atlas", "--memory=20M",
                   "sheet.png"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err.rfind("tilecut: at/tiles.png: too big for the memory limit: ", 0), 0u)
        << result.err;
    EXPECT_EQ(tile_files(dir / "at").size(), 2048u);
    EXPECT_EQ(list_dir(dir / "at").size(), 2048u);
}

// What a directory holds: each name with the bytes of a regular file, and
// only the kind of anything else (a FIFO must not be opened).
std::vector<std::pair<std::string, std::string>> contents_of(const std::string &dir)
{
    std::vector<std::pair<std::string, std::string>> contents;
    for (const std::string &name : list_dir(dir)) {
        struct stat status;
        std::string path = dir + "/" + name;
        if (lstat(path.c_str(), &status) != 0)
            contents.push_back({name, "gone"});
        else if (S_ISREG(status.st_mode))
            contents.push_back({name, read_file(path)});
        else
            contents.push_back({name, "mode " + std::to_string(status.st_mode)});
    }
    return contents;
}

// --append never writes a tile set under which an earlier map draws
// differently: tiles there of another size or kind than the run's, or
// numbered with a gap or not from --start, end the run before anything is
// written, with a message that names the file and what to do. The first
// run's map still draws its sheet, once a tile set aside is put back.
TEST(MapFiles, AppendRefusesTilesThatWouldRedrawEarlierMaps)
{
    struct refused_case {
        const char *name;
        std::vector<std::string> first;   // the first run's options beside -m tmx
        const char *set_aside;            // a tile taken out before the second run, or "last"
        std::vector<std::string> second;  // the second run's, beside -m tmx --append
        std::vector<std::string> says;
        const char *format = "tmx";     // the first run's maps
        std::string set_name = "tiles";  // both runs' --tileset
        bool first_maps = true;          // else the first run writes no map: RGB tiles
    };
    // A tile set's name is read as a name: one that holds the words and
    // marks of a count is no count.
    const std::string odd_name = "tilecut-tiles value 1 \"tilecount\": 1 & <x>";
    const refused_case cases[] = {
        {"another tile size", {"-t", "32"}, NULL, {"-t", "16"},
         {"tilecut: out/0.png is 32x32, not 16x16: ", "give -t 32x32"}},
        {"RGB tiles, an --alpha run", {"-t", "16"}, NULL, {"-t", "16", "--alpha", "--atlas"},
         {"tilecut: out/0.png is RGB, not RGBA: ", "leave out --alpha"}, "tmx", "tiles", false},
        {"the first tile gone", {"-t", "16"}, "0.png", {"-t", "16"},
         {"tilecut: out/0.png is missing: ", "put it back", "--start=1 "}},
        {"a tile inside gone", {"-t", "16"}, "2.png", {"-t", "16", "--flips"},
         {"tilecut: out/2.png is missing: ", "put it back"}},
        {"the last tile gone, a TMJ run", {"-t", "16"}, "last", {"-t", "16", "-m", "tmj"},
         {".png is missing: out/tiles.tsx lists ", " tiles from --start (0); put it back"}},
        {"tiles below --start", {"-t", "16"}, NULL, {"-t", "16", "-s", "2"},
         {"tilecut: out/0.png is below --start (2): ", "give --start=0 "}},
        {"a set begun past --start", {"-t", "16", "-s", "3"}, NULL, {"-t", "16"},
         {"tilecut: out/0.png is missing: ", "give --start=3 "}},
        {"the last tile gone, a tile set named tilecount", {"-t", "16"}, "last", {"-t", "16"},
         {".png is missing: out/tilecount.tsx lists "}, "tmx", "tilecount"},
        {"the last tile gone, a TSJ named tilecount", {"-t", "16"}, "last", {"-t", "16", "-m", "tmj"},
         {".png is missing: out/tilecount.tsj lists "}, "tmj", "tilecount"},
        {"the last tile gone, an atlas named as a count", {"-t", "16", "--atlas"}, "last",
         {"-t", "16", "--atlas"}, {".png is missing: out/" + odd_name + ".tsx lists "}, "tmx",
         odd_name},
        {"the last tile gone, a TSJ atlas named as a count", {"-t", "16", "--atlas"}, "last",
         {"-t", "16", "--atlas", "-m", "tmj"}, {".png is missing: out/" + odd_name + ".tsj lists "},
         "tmj", odd_name},
        {"the last tile gone, images named as a count", {"-t", "16"}, "last", {"-t", "16"},
         {".png is missing: out/" + odd_name + ".tsx lists "}, "tmx", odd_name},
    };
    for (const refused_case &c : cases) {
        SCOPED_TRACE(c.name);
        bool alpha = std::find(c.first.begin(), c.first.end(), "--alpha") != c.first.end();
        layout l = shape(c.first[1] == "32" ? 32 : 16, c.first[1] == "32" ? 32 : 16);
        temp_dir dir;
        rgba_image first = motif_rgba_sheet(81, l, 5, 4, 6, alpha);
        rgba_image second = motif_rgba_sheet(82, l, 6, 3, 7, alpha);
        png_kind kind = alpha ? png_kind::rgba : png_kind::rgb;
        write_rgba_png_file(dir / "first.png", first, kind);
        write_rgba_png_file(dir / "second.png", second, kind);
        std::string tileset = "--tileset=" + c.set_name;
        std::vector<std::string> args = {"-q", "-m", c.format, tileset, "-o", "out"};
        if (!c.first_maps)
            args.erase(args.begin() + 1, args.begin() + 4);  // -m, its format, --tileset
        args.insert(args.end(), c.first.begin(), c.first.end());
        args.push_back("first.png");
        ASSERT_EQ(run_tilecut(dir.path, args).status, 0);
        auto before = contents_of(dir / "out");
        std::string aside = c.set_aside == NULL ? "" : c.set_aside;
        if (aside == "last")
            aside = tile_files(dir / "out").back();
        if (!aside.empty()) {
            ASSERT_EQ(rename((dir / "out/" + aside).c_str(), (dir / "aside").c_str()), 0);
        }

        args = {"-m", "tmx", "--append", tileset, "-o", "out"};
        args.insert(args.end(), c.second.begin(), c.second.end());
        args.push_back("second.png");
        run_result result = run_tilecut(dir.path, args);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        for (const std::string &part : c.says)
            EXPECT_NE(result.err.find(part), std::string::npos) << part << " in " << result.err;
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;

        if (!aside.empty()) {
            ASSERT_EQ(rename((dir / "aside").c_str(), (dir / "out/" + aside).c_str()), 0);
        }
        EXPECT_TRUE(contents_of(dir / "out") == before);
        if (!c.first_maps)
            continue;
        oracle expected;
        cut_into(&expected, first, l, alpha, false, false);
        bool json = std::string(c.format) == "tmj";
        expect_map(dir / ("out/first." + std::string(c.format)),
                   dir / ("out/" + c.set_name + (json ? ".tsj" : ".tsx")), expected.sheets[0]);
    }
}

// The colour type each tile's header gives, in number order.
std::vector<int> colour_types(const std::string &dir)
{
    std::vector<int> types;
    for (const std::string &name : tile_files(dir))
        types.push_back(read_rgba_png_file(dir + "/" + name).colour_type);
    return types;
}

// A map run's tiles are RGBA, the key colour and the padding of edge blocks
// clear and every other pixel opaque (a see-through one by its colour), so
// that every engine draws empty space as empty; a run without a map, and a
// map run with --key none, write RGB tiles as before.
TEST(MapFiles, AMapRunsTilesHaveTheKeyColourClear)
{
    layout l = shape(16, 16);
    rgba_image sheet = motif_rgba_sheet(31, l, 5, 4, 6, false, 3);
    // A see-through pixel without --alpha counts by its colour.
    sheet.at(1, 1) = {10, 20, 30, 0};
    sheet.at(2, 1) = {40, 50, 60, 128};
    temp_dir dir;
    write_rgba_png_file(dir / "sheet.png", sheet, png_kind::rgba);
    rgba_image opaque = sheet;
    for (rgba &p : opaque.pixels)
        p.a = 255;
    for (const char *format : {"tmx", "tmj"}) {
        SCOPED_TRACE(format);
        std::string out = std::string("map-") + format;
        run_result result =
            run_tilecut(dir.path, {"-q", "-t", "16", "-m", format, "-o", out, "sheet.png"});
        ASSERT_EQ(result.status, 0) << result.err;
        oracle expected;
        cut_into(&expected, opaque, l, written::clear_key, false, false);
        expect_tiles(dir / out, expected);
        EXPECT_EQ(colour_types(dir / out), std::vector<int>(expected.tiles.size(), 6));
    }
    run_result result = run_tilecut(dir.path, {"-q", "-t", "16", "-o", "plain", "sheet.png"});
    ASSERT_EQ(result.status, 0) << result.err;
    oracle plain;
    cut_into(&plain, opaque, l, written::rgb, false, false);
    expect_tiles(dir / "plain", plain);
    EXPECT_EQ(colour_types(dir / "plain"), std::vector<int>(plain.tiles.size(), 2));
    result = run_tilecut(dir.path, {"-q", "-t", "16", "-m", "tmx", "--key", "none", "-o",
                                    "no-key", "sheet.png"});
    ASSERT_EQ(result.status, 0) << result.err;
    std::vector<int> types = colour_types(dir / "no-key");
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(types, std::vector<int>(types.size(), 2));
}

// The README's own example, samples/sheet.png cut with --atlas --flips, is
// drawn with the key colour clear by Tiled and by each engine.
TEST(MapFiles, TheReadmesExampleDrawsWithTheKeyColourClearEverywhere)
{
    rgba_png_file sample = read_rgba_png_file(std::string(SAMPLES_DIR) + "/sheet.png");
    ASSERT_EQ(sample.error, "");
    layout l = shape(32, 32);
    oracle expected;
    cut_into(&expected, sample.picture, l, false, true, false);
    temp_dir dir;
    write_file(dir / "sheet.png", read_file(std::string(SAMPLES_DIR) + "/sheet.png"));
    run_result result = run_tilecut(dir.path, {"--map=tmx", "--atlas", "--flips", "sheet.png"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    expect_map(dir / "sheet.tmx", dir / "tiles.tsx", expected.sheets[0]);
    // Its empty blocks and the key colour in its tiles are clear.
    int clear = 0;
    for (const rgba &p : expected.sheets[0].render.pixels)
        clear += p.a == 0;
    EXPECT_GT(clear, 0);
    for (const char *engine : {"melonjs", "excalibur"}) {
        SCOPED_TRACE(engine);
        if (!why_no_engine(engine).empty())
            continue;
        std::string error;
        rgba_image drawn = render_map_in_engine(engine, dir / "sheet.tmx", &error);
        ASSERT_EQ(error, "");
        EXPECT_EQ(render_difference(expected.sheets[0].render, drawn), "");
    }
    // Phaser takes only TMJ with the tile set inside.
    if (!why_no_phaser().empty())
        GTEST_SKIP() << why_no_phaser();
    result = run_tilecut(dir.path, {"--map=tmj", "--embed", "--atlas", "--flips", "-o", "phaser",
                                    "sheet.png"});
    ASSERT_EQ(result.status, 0) << result.err;
    std::string error;
    rgba_image drawn = render_map_in_phaser(dir / "phaser/sheet.tmj", &error);
    ASSERT_EQ(error, "");
    EXPECT_EQ(render_difference(expected.sheets[0].render, drawn), "");
}

// Rewrites every RGBA tile in `dir` as the RGB tile tilecut wrote before its
// map runs made the key colour clear: the key colour where it is clear.
void make_tiles_rgb(const std::string &dir)
{
    for (const std::string &name : tile_files(dir)) {
        rgba_png_file tile = read_rgba_png_file(dir + "/" + name);
        ASSERT_EQ(tile.error, "");
        for (rgba &p : tile.picture.pixels)
            if (p.a == 0)
                p = KEY_PIXEL;
        write_rgba_png_file(dir + "/" + name, tile.picture, png_kind::rgb);
    }
}

// --append keeps the kind of the tiles there: onto RGB tiles (made before
// map runs wrote RGBA, or by a run without a map) a map run writes RGB tiles,
// key colour and all, so that the earlier maps draw as they did, and says
// so once; onto RGBA tiles a map run wrote, a run without a map or --alpha
// writes them the same way. Tiles there of two kinds are refused.
TEST(MapFiles, AppendKeepsTheKindOfTheTilesThere)
{
    layout l = shape(16, 16);
    rgba_image first = motif_rgba_sheet(91, l, 5, 4, 6, false);
    rgba_image second = motif_rgba_sheet(92, l, 6, 3, 7, false);
    temp_dir dir;
    write_rgba_png_file(dir / "first.png", first, png_kind::rgb);
    write_rgba_png_file(dir / "second.png", second, png_kind::rgb);
    const std::string note = "tilecut: old/0.png is RGB: the new tiles are RGB too, key colour "
                             "and all, so that the earlier maps draw as they did; cut into "
                             "another directory for tiles whose key colour is clear\n";
    {
        SCOPED_TRACE("onto RGB tiles");
        ASSERT_EQ(run_tilecut(dir.path, {"-q", "-t", "16", "-m", "tmx", "-o", "old", "first.png"})
                      .status, 0);
        make_tiles_rgb(dir / "old");
        size_t earlier = tile_files(dir / "old").size();
        run_result result = run_tilecut(
            dir.path, {"-t", "16", "-m", "tmx", "--append", "-o", "old", "second.png"});
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, note);
        oracle expected;
        cut_into(&expected, first, l, written::rgb, false, false);
        cut_into(&expected, second, l, written::rgb, false, false);
        EXPECT_GT(expected.tiles.size(), earlier);
        expect_tiles(dir / "old", expected);
        EXPECT_EQ(colour_types(dir / "old"), std::vector<int>(expected.tiles.size(), 2));
        expect_map(dir / "old/first.tmx", dir / "old/tiles.tsx", expected.sheets[0]);
        expect_map(dir / "old/second.tmx", dir / "old/tiles.tsx", expected.sheets[1]);
        // --quiet leaves the note out; the tiles are the same.
        ASSERT_EQ(run_tilecut(dir.path, {"-q", "-t", "16", "-m", "tmx", "--append", "-o", "old",
                                         "second.png"}).err, "");
        expect_tiles(dir / "old", expected);
    }
    {
        SCOPED_TRACE("onto RGBA tiles, no map");
        ASSERT_EQ(run_tilecut(dir.path, {"-q", "-t", "16", "-m", "tmx", "-o", "new", "first.png"})
                      .status, 0);
        run_result result =
            run_tilecut(dir.path, {"-q", "-t", "16", "--append", "-o", "new", "second.png"});
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        oracle expected;
        cut_into(&expected, first, l, written::clear_key, false, false);
        cut_into(&expected, second, l, written::clear_key, false, false);
        expect_tiles(dir / "new", expected);
        EXPECT_EQ(colour_types(dir / "new"), std::vector<int>(expected.tiles.size(), 6));
        expect_map(dir / "new/first.tmx", dir / "new/tiles.tsx", expected.sheets[0]);
    }
    {
        SCOPED_TRACE("tiles of two kinds");
        ASSERT_EQ(run_tilecut(dir.path, {"-q", "-t", "16", "-m", "tmx", "-o", "mixed",
                                         "first.png"}).status, 0);
        std::string last = tile_files(dir / "mixed").back();
        rgba_png_file tile = read_rgba_png_file(dir / ("mixed/" + last));
        write_rgba_png_file(dir / ("mixed/" + last), tile.picture, png_kind::rgb);
        auto before = contents_of(dir / "mixed");
        run_result result = run_tilecut(
            dir.path, {"-t", "16", "-m", "tmx", "--append", "-o", "mixed", "second.png"});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "tilecut: mixed/" + last + " is RGB, not RGBA as mixed/0.png is: "
                  "--append needs the tiles there of one kind, or cut into another directory\n");
        EXPECT_TRUE(contents_of(dir / "mixed") == before);
    }
}

// A run killed outright may leave a gap among its last tiles, which no tile
// set lists yet: the message says so, and once the tiles after the gap are
// removed, --append goes on from there and the earlier map still draws.
TEST(MapFiles, AppendSaysHowToMendAGapThatARunCutShortLeft)
{
    temp_dir dir;
    layout l = shape(16, 16);
    rgba_image first = motif_rgba_sheet(97, l, 5, 4, 6, false);
    rgba_image second = motif_rgba_sheet(98, l, 5, 4, 6, false);
    write_rgba_png_file(dir / "first.png", first, png_kind::rgb);
    write_rgba_png_file(dir / "second.png", second, png_kind::rgb);
    ASSERT_EQ(
        run_tilecut(dir.path, {"-q", "-m", "tmx", "-t", "16", "-o", "out", "first.png"}).status, 0);
    long long count = (long long)tile_files(dir / "out").size();
    // What a killed run leaves: its first tile, and its third named ahead of the second.
    write_file(dir / ("out/" + std::to_string(count) + ".png"), read_file(dir / "out/0.png"));
    std::string past = "out/" + std::to_string(count + 2) + ".png";
    write_file(dir / past, read_file(dir / "out/1.png"));
    auto before = contents_of(dir / "out");

    std::vector<std::string> args = {"-m", "tmx", "-t", "16", "--append", "-o", "out",
                                     "second.png"};
    run_result result = run_tilecut(dir.path, args);
    EXPECT_EQ(result.status, 1);
    std::string missing = "out/" + std::to_string(count + 1) + ".png";
    EXPECT_EQ(result.err.rfind("tilecut: " + missing + " is missing: ", 0), 0u) << result.err;
    EXPECT_NE(result.err.find("remove the tiles after it if a run that was cut short left them"),
              std::string::npos) << result.err;
    EXPECT_TRUE(contents_of(dir / "out") == before);

    ASSERT_EQ(unlink((dir / past).c_str()), 0);
    result = run_tilecut(dir.path, args);
    ASSERT_EQ(result.status, 0) << result.err;
    oracle expected;
    cut_into(&expected, first, l, false, false, false);
    expect_map(dir / "out/first.tmx", dir / "out/tiles.tsx", expected.sheets[0]);
}

// Two equal tiles there (a file copied by hand, say): a repeat of them gets
// the lower number, as within one run, and the tile set still lists both.
TEST(MapFiles, AppendGivesARepeatTheLowestOfEqualTiles)
{
    for (bool flips : {false, true}) {
        SCOPED_TRACE(flips ? "--flips" : "exact");
        temp_dir dir;
        layout l = shape(16, 16);
        rgba_image sheet = motif_rgba_sheet(91, l, 6, 4, 5, false);
        write_rgba_png_file(dir / "first.png", sheet, png_kind::rgb);
        write_rgba_png_file(dir / "second.png", sheet, png_kind::rgb);
        std::vector<std::string> args = {"-m", "tmx", "-t", "16", "-o", "out"};
        if (flips)
            args.push_back("--flips");
        std::vector<std::string> first_args = args;
        first_args.insert(first_args.begin(), "-q");
        first_args.push_back("first.png");
        ASSERT_EQ(run_tilecut(dir.path, first_args).status, 0);
        std::vector<std::string> tiles = tile_files(dir / "out");
        ASSERT_GE(tiles.size(), 2u);
        std::string copy = std::to_string(tiles.size()) + ".png";
        write_file(dir / ("out/" + copy), read_file(dir / "out/1.png"));

        args.insert(args.end(), {"--append", "-v", "second.png"});
        run_result result = run_tilecut(dir.path, args);
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_NE(result.out.find(" repeats 1.png\n"), std::string::npos) << result.out;
        EXPECT_EQ(result.out.find(" repeats " + copy), std::string::npos) << result.out;

        oracle expected;
        cut_into(&expected, sheet, l, false, flips, flips);
        expected.tiles.push_back(expected.tiles[1]);
        cut_into(&expected, sheet, l, false, flips, flips);
        expect_map(dir / "out/first.tmx", dir / "out/tiles.tsx", expected.sheets[0]);
        expect_map(dir / "out/second.tmx", dir / "out/tiles.tsx", expected.sheets[1]);
        EXPECT_NE(read_file(dir / "out/tiles.tsx").find("\"" + copy + "\""), std::string::npos);
    }
}

// The tiles there count against --memory as they are read, each checked
// before it is decoded: the run ends at the tile that would pass the limit,
// long before it has read them all, and writes nothing.
TEST(MapFiles, AppendCountsTheTilesThereAgainstTheMemoryLimit)
{
    temp_dir dir;
    // 2000 distinct 16 x 16 tiles, each marked by its number in one pixel.
    rgba_image sheet(16 * 50, 16 * 40, KEY_PIXEL);
    for (int k = 0; k < 2000; k++)
        sheet.at(k % 50 * 16, k / 50 * 16) = {(uint8_t)(k & 255), (uint8_t)(k >> 8), 9, 255};
    write_rgba_png_file(dir / "sheet.png", sheet, png_kind::rgb);
    ASSERT_EQ(run_tilecut(dir.path, {"-q", "-t", "16", "-o", "out", "sheet.png"}).status, 0);
    ASSERT_EQ(tile_files(dir / "out").size(), 2000u);
    auto before = contents_of(dir / "out");

    run_result result = run_tilecut(
        dir.path, {"-t", "16", "-m", "tmx", "--append", "--memory=1M", "-o", "out", "sheet.png"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    const std::string says = ".png: too many distinct tiles for the memory limit: ";
    size_t at = result.err.find(says);
    ASSERT_NE(at, std::string::npos) << result.err;
    ASSERT_EQ(result.err.rfind("tilecut: out/", 0), 0u) << result.err;
    long long stopped_at = atoll(result.err.substr(13, at - 13).c_str());
    EXPECT_GT(stopped_at, 0);
    EXPECT_LT(stopped_at, 1000) << result.err;
    EXPECT_TRUE(contents_of(dir / "out") == before);
}

// Only regular files are read as the tiles there: a FIFO with no writer
// would block the run and a device is no tile, so each ends it at once with
// a message that names it. A tile's size comes from its header before it is
// decoded: one that claims a huge picture is refused on what it claims.
TEST(MapFiles, AppendReadsOnlyRegularFilesAndTheirHeadersFirst)
{
    // An interlaced PNG (read whole, not streamed) of 16383 x 16383 pixels,
    // with hardly any data: decoding it would fail, or take a gigabyte.
    std::string huge = "\x89PNG\r\n\x1a\n";
    auto chunk = [&huge](const std::string &type, const std::string &data) {
        add_png_chunk(&huge, type, data);
    };
    chunk("IHDR", std::string("\x00\x00\x3f\xff\x00\x00\x3f\xff\x08\x02\x00\x00\x01", 13));
    chunk("IDAT", std::string("\x78\x9c\x63\x00\x00\x00\x01\x00\x01", 9));
    chunk("IEND", "");

    enum class odd { fifo, device_link, huge_header };
    struct odd_case {
        const char *name;
        odd kind;
        const char *says;
    } cases[] = {
        {"a FIFO with no writer", odd::fifo, "tilecut: out/1.png: not a regular file\n"},
        {"a link to a device", odd::device_link, "tilecut: out/1.png: not a regular file\n"},
        {"a header that claims 16383 x 16383", odd::huge_header,
         "tilecut: out/1.png is 16383x16383, not 16x16: "},
    };
    for (const odd_case &c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        rgba_image sheet = motif_rgba_sheet(95, shape(16, 16), 5, 4, 6, false);
        write_rgba_png_file(dir / "sheet.png", sheet, png_kind::rgb);
        ASSERT_EQ(run_tilecut(dir.path, {"-q", "-t", "16", "-o", "out", "sheet.png"}).status, 0);
        ASSERT_GE(tile_files(dir / "out").size(), 3u);
        ASSERT_EQ(unlink((dir / "out/1.png").c_str()), 0);
        if (c.kind == odd::fifo) {
            ASSERT_EQ(mkfifo((dir / "out/1.png").c_str(), 0644), 0);
        } else if (c.kind == odd::device_link) {
            ASSERT_EQ(symlink("/dev/zero", (dir / "out/1.png").c_str()), 0);
        } else {
            write_file(dir / "out/1.png", huge);
        }
        auto before = contents_of(dir / "out");

        // The run must not block: timeout only ends a run that would hang.
        run_options options;
        options.wrapper = {"timeout", "-s", "KILL", "20"};
        run_result result = run_tilecut(
            dir.path, {"-t", "16", "-m", "tmx", "--append", "-o", "out", "sheet.png"}, options);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err.rfind(c.says, 0), 0u) << result.err;
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        EXPECT_TRUE(contents_of(dir / "out") == before);
    }
}

// A listing of the output directory that fails part-way ends the run: taken
// as complete, it would leave tiles out of the set, and new tiles would be
// numbered over them.
TEST(MapFiles, AppendEndsWhenTheDirectoryCannotBeListed)
{
    temp_dir dir;
    write_rgba_png_file(dir / "first.png", motif_rgba_sheet(98, shape(16, 16), 4, 4, 5, false),
                        png_kind::rgb);
    write_rgba_png_file(dir / "second.png", motif_rgba_sheet(99, shape(16, 16), 4, 4, 5, false),
                        png_kind::rgb);
    ASSERT_EQ(run_tilecut(dir.path, {"-q", "-t", "16", "-o", "out", "first.png"}).status, 0);
    auto before = contents_of(dir / "out");
    ASSERT_GE(before.size(), 3u);

    run_options options;
    options.preload = FAULT_SHIM;
    options.env = {"TILECUT_FAULT_READDIR=1"};
    run_result result = run_tilecut(
        dir.path, {"-q", "-t", "16", "--append", "-o", "out", "second.png"}, options);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "tilecut: out: Input/output error\n");
    EXPECT_TRUE(contents_of(dir / "out") == before) << "the tiles there were written over";
}

// An atlas there that --append builds on is read only if it is a regular
// file: a FIFO of its name with no writer would hold the run up for ever,
// deaf to a first signal. It is no atlas, and a new one replaces it.
TEST(MapFiles, AppendTakesAFifoNamedAsTheAtlasForNoAtlas)
{
    temp_dir dir;
    rgba_image sheet = motif_rgba_sheet(97, shape(16, 16), 5, 4, 6, false);
    write_rgba_png_file(dir / "sheet.png", sheet, png_kind::rgb);
    std::vector<std::string> args = {"-q", "-t", "16", "-m", "tmx", "--atlas", "-o", "out"};
    std::vector<std::string> first = args, again = args;
    first.push_back("sheet.png");
    ASSERT_EQ(run_tilecut(dir.path, first).status, 0);
    ASSERT_EQ(unlink((dir / "out/tiles.png").c_str()), 0);
    ASSERT_EQ(mkfifo((dir / "out/tiles.png").c_str(), 0644), 0);

    // The run must not block: timeout only ends a run that would hang.
    run_options options;
    options.wrapper = {"timeout", "-s", "KILL", "20"};
    again.insert(again.end(), {"--append", "sheet.png"});
    run_result result = run_tilecut(dir.path, again, options);
    EXPECT_EQ(result.status, 0) << result.err;
    struct stat status;
    ASSERT_EQ(stat((dir / "out/tiles.png").c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode)) << "the FIFO is still there";
}

// Names as long as a directory takes: the map of a sheet whose name is 246
// characters, a tile set and atlas of 251; their temporary files must fit
// beside them too.
TEST(MapFiles, NamesAtTheLengthLimitAreWritten)
{
    layout l = shape(16, 16);
    rgba_image sheet = motif_rgba_sheet(24, l, 4, 3, 4, false);
    oracle expected;
    cut_into(&expected, sheet, l, false, false, false);
    std::string long_sheet(246, 'n'), long_set(251, 's');
    for (std::string format : {"tmx", "tmj"})
        for (bool atlas : {false, true}) {
            SCOPED_TRACE(format + (atlas ? " --atlas" : ""));
            temp_dir dir;
            write_rgba_png_file(dir / (long_sheet + ".png"), sheet, png_kind::rgb);
            std::vector<std::string> args = {"-q", "-m", format, "-t", "16", "-o", "out",
                                             long_sheet + ".png"};
            if (atlas)
                args.insert(args.begin(), {"--atlas", "--tileset=" + long_set});
            run_result result = run_tilecut(dir.path, args);
            ASSERT_EQ(result.status, 0) << result.err;
            std::string set = (atlas ? long_set : "tiles") + (format == "tmx" ? ".tsx" : ".tsj");
            expect_map(dir / ("out/" + long_sheet + "." + format), dir / ("out/" + set),
                       expected.sheets[0]);
            for (const std::string &name : list_dir(dir / "out"))
                EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
        }
}

// Usage errors end the run with status 2 before anything is written.
TEST(MapFiles, UsageErrorsWriteNothing)
{
    struct usage_case {
        std::vector<std::string> args;
        const char *says;
    };
    const usage_case cases[] = {
        {{"--rotations", "-t", "16x8", "-m", "tmx", "a.png"}, "square"},
        {{"-r", "-t", "32x16", "a.png"}, "square"},
        {{"-m", "tmx", "a.png", "in/a.png"}, "'a'"},
        {{"-m", "tmj", "a.png", "in/a.bmp"}, "'a'"},
        {{"--map=svg", "a.png"}, "svg"},
        {{"--atlas", "a.png"}, "--map"},
        {{"--tileset=t", "a.png"}, "--map"},
        {{"-m", "tmx", "--columns=3", "a.png"}, "--atlas"},
        {{"-m", "tmx", "--atlas", "--columns=0", "a.png"}, "--columns"},
        {{"-m", "tmx", "--tileset=sub/t", "a.png"}, "--tileset"},
        {{"-m", "tmx", "--tileset=", "a.png"}, "--tileset"},
        {{"-m", "tmx", "--tileset=a\x02" "b", "a.png"}, "--tileset"},
        {{"-m", "tmx", "--tileset=\xff", "a.png"}, "--tileset"},
        {{"-m", "tmx", "--atlas", "--tileset=12", "a.png"}, "12.png"},
        {{"--append=yes", "a.png"}, "--append"},
        {{"--embed", "a.png"}, "--embed needs --map"},
        {{"-m", "tmx", "--embed=yes", "a.png"}, "--embed"},
        {{"-m", "tmx", "--extrude=1", "a.png"}, "--extrude needs --atlas"},
        {{"-m", "tmx", "--atlas", "--extrude=65", "a.png"}, "--extrude"},
        {{"-m", "tmx", "--atlas", "--extrude=-1", "a.png"}, "--extrude"},
        {{"-m", "tmx", "--atlas-max=64", "a.png"}, "--atlas-max needs --atlas"},
        {{"-m", "tmx", "--atlas", "--atlas-max=0", "a.png"}, "--atlas-max"},
        {{"-m", "tmx", "--atlas", "--atlas-max=1000001", "a.png"}, "--atlas-max"},
        {{"-m", "tmx", "--atlas", "--atlas-max=31", "a.png"}, "a tile of 32x32"},
        {{"-m", "tmx", "--atlas", "-t", "16", "--extrude=8", "--atlas-max=31", "a.png"},
         "with 8 pixels of extrusion"},
        {{"-m", "tmx", "--atlas", "-t", "16", "--columns=3", "--atlas-max=47", "a.png"},
         "--columns: 3 tiles"},
        {{"--frames=100", "a.png", "in/a.png"}, "--frames needs --map=tmx or --map=tmj"},
        {{"-m", "ldtk", "--frames=100", "a.png", "in/a.png"}, "LDtk has no tile animations"},
        {{"-m", "tmx", "--frames=0", "a.png"}, "--frames"},
        {{"-m", "tmx", "--frames=65536", "a.png"}, "--frames"},
        {{"-m", "tmx", "--frames", "a.png"}, "--frames"},
    };
    for (const usage_case &c : cases) {
        std::string line;
        for (const std::string &arg : c.args)
            line += arg + " ";
        SCOPED_TRACE(line);
        temp_dir dir;
        mkdir((dir / "in").c_str(), 0755);
        rgba_image sheet = motif_rgba_sheet(51, shape(32, 32), 3, 2, 3, false);
        write_rgba_png_file(dir / "a.png", sheet, png_kind::rgb);
        write_rgba_png_file(dir / "in/a.png", sheet, png_kind::rgb);
        write_rgba_png_file(dir / "in/a.bmp", sheet, png_kind::rgb);
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), {"-o", "out"});
        run_result result = run_tilecut(dir.path, args);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err.rfind("tilecut: ", 0), 0u) << result.err;
        EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
        EXPECT_NE(result.err.find("Try 'tilecut --help'"), std::string::npos) << result.err;
        EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"a.png", "in"}));
    }
}

// An atlas named by --tileset that is a sheet of the run is not written
// over it, and the message says that it is the atlas.
TEST(MapFiles, AnAtlasThatWouldReplaceASheetIsRefused)
{
    temp_dir dir;
    mkdir((dir / "out").c_str(), 0755);
    rgba_image sheet = motif_rgba_sheet(25, shape(16, 16), 3, 2, 3, false);
    write_rgba_png_file(dir / "out/level.png", sheet, png_kind::rgb);
    std::string before = read_file(dir / "out/level.png");
    run_result result = run_tilecut(dir.path, {"-q", "-m", "tmx", "-t", "16", "--atlas",
                                               "--tileset=level", "-o", "out", "out/level.png"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "tilecut: out/level.png: the atlas would be written over a sheet being "
                          "cut: give --tileset another name\n");
    EXPECT_EQ(read_file(dir / "out/level.png"), before);
}

// Root may write anywhere, so the run goes to an ordinary user then. The
// first file a run writes may be a tile, or, when every block repeats a
// tile there already, the tile set.
TEST(MapFiles, AnOutputDirectoryThatCannotBeWrittenIsReported)
{
    struct unwritable_case {
        std::vector<std::string> extra;
        const char *names;
    };
    for (const unwritable_case &c : {unwritable_case{{}, "out/0.png"},
                                     unwritable_case{{"--append"}, "out/tiles.tsj"}}) {
        SCOPED_TRACE(c.names);
        temp_dir dir;
        rgba_image sheet = motif_rgba_sheet(61, shape(16, 16), 4, 3, 3, false);
        write_rgba_png_file(dir / "sheet.png", sheet, png_kind::rgb);
        std::vector<std::string> args = {"-m", "tmj", "-t", "16", "-o", "out"};
        if (!c.extra.empty()) {
            // A first run writes the tiles; the second only has maps to write.
            ASSERT_EQ(run_tilecut(dir.path, {"-t", "16", "-o", "out", "sheet.png"}).status, 0);
            args.insert(args.end(), c.extra.begin(), c.extra.end());
        } else {
            mkdir((dir / "out").c_str(), 0755);
        }
        args.push_back("sheet.png");
        std::vector<std::string> before = list_dir(dir / "out");
        chmod(dir.path.c_str(), 0755);
        chmod((dir / "out").c_str(), geteuid() == 0 ? 0755 : 0555);
        run_options options;
        options.as_other_user = true;
        run_result result = run_tilecut(dir.path, args, options);
        chmod((dir / "out").c_str(), 0755);
        EXPECT_EQ(result.status, 1);
        EXPECT_NE(result.err.find("tilecut: " + std::string(c.names) + ": Permission denied"),
                  std::string::npos)
            << result.err;
        EXPECT_EQ(list_dir(dir / "out"), before);
    }
}

// A real full disk: a small tmpfs in a private mount namespace. The sheet's
// map from an earlier run is there; the new run's tiles and tile set fit,
// its much longer map does not, and the old map survives whole.
TEST(MapFiles, AFullDiskWhileWritingAMapKeepsTheOldMap)
{
    std::string no_disk = why_no_small_disk();
    if (!no_disk.empty())
        GTEST_SKIP() << no_disk;
    temp_dir dir;
    layout l = shape(8, 8);
    rgba_image small = motif_rgba_sheet(71, l, 3, 2, 3, false);
    // 100000 blocks of one tile: a map of some 200 KB, which fails part-way
    // as it is written; a tile set of a few hundred bytes.
    rgba_image big(8 * 400, 8 * 250, rgba{10, 20, 30, 255});
    mkdir((dir / "small").c_str(), 0755);
    write_rgba_png_file(dir / "small/sheet.png", small, png_kind::rgb);
    write_rgba_png_file(dir / "sheet.png", big, png_kind::rgb);
    const char *script =
        "cd \"$1\" || exit 2;"
        "\"$2\" -q -m tmx -t 8 -o disk small/sheet.png || exit 3;"
        "cp disk/sheet.tmx old.tmx || exit 2;"
        "dd if=/dev/zero of=disk/filler bs=4k 2>/dev/null; truncate -s -16K disk/filler || exit 2;"
        "\"$2\" -q -m tmx -t 8 -o disk sheet.png > out 2> err; echo $? > status;"
        "rm disk/filler; mkdir after; cp -a disk/. after/";
    ASSERT_EQ(run_on_small_disk(dir.path, script), 0)
        << "could not set up a small tmpfs in a mount namespace";

    EXPECT_EQ(read_file(dir / "status"), "1\n");
    EXPECT_NE(read_file(dir / "err").find("tilecut: disk/sheet.tmx: No space left on device"),
              std::string::npos)
        << read_file(dir / "err");
    EXPECT_EQ(read_file(dir / "after/sheet.tmx"), read_file(dir / "old.tmx"));
    for (const std::string &name : list_dir(dir / "after"))
        EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
    std::string why;
    EXPECT_TRUE(xml_parses(dir / "after/tiles.tsx", &why)) << why;
}

// Nothing of the map's files, and no temporary file, is left in `dir`.
void expect_no_map_files(const std::string &dir)
{
    for (const std::string &name : list_dir(dir)) {
        EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
        EXPECT_EQ(name.find("tiles."), std::string::npos) << name;
        EXPECT_EQ(name.find(".tmx"), std::string::npos) << name;
    }
}

// An atlas that libpng cannot write, as the file passes a file size limit
// that the tiles keep to, says the system's reason, not libpng's.
TEST(MapFiles, AnAtlasPastAFileSizeLimitSaysSo)
{
    temp_dir dir;
    write_rgba_png_file(dir / "noise.png", noise_sheet(81, 256), png_kind::rgb);
    run_options limited;
    limited.file_size_limit = 20000;
    run_result run = run_tilecut(dir.path, {"-q", "-m", "tmx", "--atlas", "-o", "out", "noise.png"},
                                 limited);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("tilecut: out/tiles.png: File too large\n"), std::string::npos)
        << run.err;
    EXPECT_EQ(list_dir(dir / "out").size(), 64u);
    expect_no_map_files(dir / "out");
}

// A real full disk: a small tmpfs in a private mount namespace, with room
// for the tiles but not for the atlas after them.
TEST(MapFiles, AnAtlasOnAFullDiskSaysSo)
{
    std::string no_disk = why_no_small_disk();
    if (!no_disk.empty())
        GTEST_SKIP() << no_disk;
    temp_dir dir;
    write_rgba_png_file(dir / "noise.png", noise_sheet(82, 128), png_kind::rgb);
    const char *script =
        "cd \"$1\" || exit 2;"
        "dd if=/dev/zero of=disk/filler bs=4k 2>/dev/null; truncate -s -80K disk/filler || exit 2;"
        "\"$2\" -q -m tmx --atlas -o disk/out noise.png > out 2> err; echo $? > status;"
        "rm disk/filler; mkdir after; cp -a disk/out/. after/";
    ASSERT_EQ(run_on_small_disk(dir.path, script), 0)
        << "could not set up a small tmpfs in a mount namespace";
    EXPECT_EQ(read_file(dir / "status"), "1\n");
    EXPECT_NE(read_file(dir / "err").find("tilecut: disk/out/tiles.png: No space left on device\n"),
              std::string::npos)
        << read_file(dir / "err");
    EXPECT_EQ(list_dir(dir / "after").size(), 16u);
    expect_no_map_files(dir / "after");
}

// Levels drawn on a grid that starts past the margin: the strips before it
// noise, motifs (turned as the run allows) or empty blocks on the grid, the
// spacing a line colour, the last column and row cut short by `ragged`,
// and a HUD strip of noise `hud` rows high along the bottom.
struct offset_level {
    layout shape;
    int columns = 6, rows = 5, motifs = 5, ragged = 0, hud = 0;
    bool alpha = false, flips = false, rotations = false;
    int noise = 0;  // every pixel of a copy off by up to this much a channel
    bool sparse = false;  // motifs of a few rectangles on the key colour
};

std::vector<uint32_t> orientations_of(bool flips, bool rotations)
{
    std::vector<uint32_t> orientations = {0};
    if (flips || rotations)
        orientations.insert(orientations.end(), {H, V, H | V});
    if (rotations)
        orientations.insert(orientations.end(), {D, D | H, D | V, D | H | V});
    return orientations;
}

rgba_image draw_offset_level(unsigned seed, const offset_level &v)
{
    const layout &l = v.shape;
    std::mt19937 random(seed);
    auto noise_pixel = [&]() {
        return rgba{(uint8_t)random(), (uint8_t)random(), (uint8_t)random(), 255};
    };
    std::vector<rgba_image> motifs;
    for (int i = 0; i < v.motifs; i++) {
        rgba_image motif(l.tile_width, l.tile_height, KEY_PIXEL);
        int rectangles = v.sparse ? 2 + (int)(random() % 5) : 0;
        for (int r = 0; r < rectangles; r++) {
            rgba c = {(uint8_t)random(), (uint8_t)random(), (uint8_t)random(), 255};
            int x0 = (int)(random() % l.tile_width), y0 = (int)(random() % l.tile_height);
            int w = 2 + (int)(random() % (l.tile_width / 2)), h = 2 + (int)(random() % (l.tile_height / 2));
            for (int y = y0; y < std::min(l.tile_height, y0 + h); y++)
                for (int x = x0; x < std::min(l.tile_width, x0 + w); x++)
                    motif.at(x, y) = c;
        }
        for (int y = 0; y < l.tile_height && !v.sparse; y++)
            for (int x = 0; x < l.tile_width; x++)
                if (random() % 3 != 0)
                    motif.at(x, y) = rgba{(uint8_t)(random() % 6 * 40 + 20),
                                          (uint8_t)(random() % 6 * 40 + 20),
                                          (uint8_t)(random() % 6 * 40 + 20),
                                          (uint8_t)(v.alpha && random() % 4 == 0 ? 0 : 255)};
        motifs.push_back(motif);
    }
    std::vector<uint32_t> orientations = orientations_of(v.flips, v.rotations);
    int width = 2 * l.margin + l.offset_x + v.columns * l.tile_width +
                (v.columns - 1) * l.spacing - v.ragged;
    int height = 2 * l.margin + l.offset_y + v.rows * l.tile_height +
                 (v.rows - 1) * l.spacing - v.ragged;
    rgba_image level(width, height, rgba{255, 0, 255, 255});
    for (rgba &p : level.pixels)
        p = noise_pixel();
    for (int row = 0; row < v.rows; row++)
        for (int column = 0; column < v.columns; column++) {
            for (int y = -l.spacing; y < l.tile_height; y++)
                for (int x = -l.spacing; x < l.tile_width; x++) {
                    int sx = left_of(l, column) + x, sy = top_of(l, row) + y;
                    if (sx >= 0 && sy >= 0 && sx < width && sy < height &&
                        (column > 0 || x >= 0) && (row > 0 || y >= 0))
                        level.at(sx, sy) = rgba{60, 60, 200, 255};
                }
            int choice = (int)(random() % (v.motifs + 1));
            if (choice == v.motifs) {
                for (int y = 0; y < l.tile_height; y++)
                    for (int x = 0; x < l.tile_width; x++)
                        if (left_of(l, column) + x < width && top_of(l, row) + y < height)
                            level.at(left_of(l, column) + x, top_of(l, row) + y) = KEY_PIXEL;
                continue;
            }
            rgba_image drawn =
                drawn_with(motifs[choice], orientations[random() % orientations.size()]);
            for (int y = 0; y < l.tile_height; y++)
                for (int x = 0; x < l.tile_width; x++) {
                    int sx = left_of(l, column) + x, sy = top_of(l, row) + y;
                    if (sx >= width || sy >= height)
                        continue;
                    rgba p = drawn.at(x, y);
                    if (v.noise > 0 && !(p.r == 127 && p.g == 255 && p.b == 127) && p.a != 0) {
                        auto off = [&](uint8_t c) {
                            int n = c + (int)(random() % (v.noise + 1)) - v.noise / 2;
                            return (uint8_t)std::min(255, std::max(0, n));
                        };
                        p = rgba{off(p.r), off(p.g), off(p.b), p.a};
                    }
                    level.at(sx, sy) = p;
                }
        }
    for (int y = std::max(0, height - l.margin - v.hud); y < height - l.margin; y++)
        for (int x = 0; x < width; x++)
            level.at(x, y) = noise_pixel();
    return level;
}

// "2,400".
std::string with_commas(long long n)
{
    std::string digits = std::to_string(n), out;
    for (size_t i = 0; i < digits.size(); i++) {
        if (i > 0 && (digits.size() - i) % 3 == 0)
            out += ',';
        out += digits[i];
    }
    return out;
}

// The offset --offset=auto must take, by its rule, worked out the slow way:
// the sheet cut at 0,0 and at every offset where a whole block holds
// something, each cut's tiles counted (a tile and its allowed orientations
// being one); the fewest tiles win, then the most whole blocks, then the
// smallest Y, then X; the count at 0,0 stops past the best's tiles. `ties`
// is how many offsets share the best's tiles and whole blocks.
struct offset_choice {
    int x = 0, y = 0;
    long long tiles = 0, blocks = 0, whole_blocks = 0, tiles_at_zero = 0;
    int ties = 0;
    std::string line(const std::string &sheet) const
    {
        return sheet + ": grid offset " + std::to_string(x) + "," + std::to_string(y) + ": " +
               with_commas(tiles) + (tiles == 1 ? " tile" : " tiles") + " in " +
               with_commas(blocks) + (blocks == 1 ? " block" : " blocks") + " (at 0,0: " +
               (tiles_at_zero > tiles ? "at least " + with_commas(tiles + 1)
                                      : with_commas(tiles_at_zero)) +
               ")\n";
    }
};

// What the cut at `l`'s offset writes.
offset_choice cut_at(const rgba_image &sheet, const layout &l, bool alpha, bool flips,
                     bool rotations)
{
    oracle o;
    cut_into(&o, sheet, l, alpha, flips, rotations);
    offset_choice here;
    here.x = l.offset_x, here.y = l.offset_y;
    here.tiles = (long long)o.tiles.size();
    const std::vector<uint32_t> &cells = o.sheets[0].cells;
    int columns = blocks_across(sheet.width, l.tile_width, l.margin, l.spacing, l.offset_x);
    for (size_t i = 0; i < cells.size(); i++) {
        if (cells[i] == 0)
            continue;
        here.blocks++;
        int column = (int)i % columns, row = (int)i / columns;
        here.whole_blocks += left_of(l, column) + l.tile_width <= sheet.width - l.margin &&
                             top_of(l, row) + l.tile_height <= sheet.height - l.margin;
    }
    return here;
}

offset_choice best_offset(const rgba_image &sheet, layout l, bool alpha, bool flips,
                          bool rotations)
{
    offset_choice best;
    bool found = false;
    for (int y = 0; y < l.tile_height + l.spacing; y++)
        for (int x = 0; x < l.tile_width + l.spacing; x++) {
            l.offset_x = x;
            l.offset_y = y;
            offset_choice here = cut_at(sheet, l, alpha, flips, rotations);
            if (x == 0 && y == 0)
                best.tiles_at_zero = here.tiles;
            else if (here.whole_blocks == 0)
                continue;
            if (found && here.tiles == best.tiles && here.whole_blocks == best.whole_blocks) {
                best.ties++;
                continue;
            }
            if (found && (here.tiles > best.tiles ||
                          (here.tiles == best.tiles && here.whole_blocks < best.whole_blocks)))
                continue;
            long long zero = best.tiles_at_zero;
            best = here;
            best.tiles_at_zero = zero;
            best.ties = 1;
            found = true;
        }
    return best;
}

std::vector<std::string> offset_args(const offset_level &v, const std::string &offset,
                                     const std::string &out)
{
    const layout &l = v.shape;
    std::vector<std::string> args = {"--map=tmx",
                                     "-t", std::to_string(l.tile_width) + "x" +
                                         std::to_string(l.tile_height),
                                     "--margin=" + std::to_string(l.margin),
                                     "--spacing=" + std::to_string(l.spacing),
                                     "--offset=" + offset, "-o", out};
    if (v.alpha)
        args.push_back("--alpha");
    if (v.flips)
        args.push_back("--flips");
    if (v.rotations)
        args.push_back("--rotations");
    args.push_back("level.png");
    return args;
}

struct offset_case {
    const char *name;
    offset_level level;
};

offset_level level_of(layout l, int offset_x, int offset_y, int ragged = 0, int hud = 0)
{
    offset_level v;
    v.shape = l;
    v.shape.offset_x = offset_x;
    v.shape.offset_y = offset_y;
    v.ragged = ragged;
    v.hud = hud;
    return v;
}

offset_level with_orientations(offset_level v, bool alpha, bool flips, bool rotations)
{
    v.alpha = alpha;
    v.flips = flips;
    v.rotations = rotations;
    return v;
}

std::vector<offset_case> offset_cases()
{
    return {
        {"5,3 on a plain level", level_of(shape(16, 16), 5, 3)},
        {"margin, spacing, ragged edges", level_of(shape(16, 16, 3, 2), 7, 12, 5)},
        {"flips with alpha", with_orientations(level_of(shape(16, 16), 11, 2, 0, 3), true, true,
                                               false)},
        {"rotations, spacing, HUD", with_orientations(level_of(shape(8, 8, 1, 1), 4, 6, 0, 5),
                                                      false, false, true)},
        {"wide tiles, HUD, ragged", level_of(shape(32, 16, 2, 0), 20, 9, 7, 6)},
        {"at 0,0 with a HUD", level_of(shape(16, 16, 1, 0), 0, 0, 0, 4)},
        {"the last offset", level_of(shape(16, 8, 0, 3), 18, 10, 2)},
    };
}

// Each level is cut with its offset given: the blocks lie from the offset
// on, and Tiled must draw them back from the map, the strips before the
// offset left out, as it leaves out the margin.
TEST(Offsets, GivenTheGridStartsThereAndTheMapCoversTheBlocksFromIt)
{
    unsigned seed = 40;
    for (const offset_case &c : offset_cases()) {
        SCOPED_TRACE(c.name);
        const offset_level &v = c.level;
        const layout &l = v.shape;
        rgba_image level = draw_offset_level(seed++, v);
        temp_dir dir;
        write_rgba_png_file(dir / "level.png", level, v.alpha ? png_kind::rgba : png_kind::rgb);
        std::string given = std::to_string(l.offset_x) + "," + std::to_string(l.offset_y);
        std::vector<std::string> args = offset_args(v, given, "given");
        args.insert(args.begin(), "-v");
        run_result result = run_tilecut(dir.path, args);
        ASSERT_EQ(result.status, 0) << result.err;
        oracle expected;
        cut_into(&expected, level, l, v.alpha, v.flips, v.rotations);
        expect_map(dir / "given/level.tmx", dir / "given/tiles.tsx", expected.sheets[0]);
        expect_tiles(dir / "given", expected);
        // Each block is named by where it lies on the sheet.
        std::string first = "level.png: block at " + std::to_string(left_of(l, 0)) + "," +
                            std::to_string(top_of(l, 0)) + " ";
        EXPECT_EQ(result.out.compare(0, first.size(), first), 0) << result.out;
    }
}

// The same levels with --offset=auto: it must find the offset each was
// drawn at, say so with the counts worked out here, and cut exactly the
// tiles and map of the run given that offset.
TEST(Offsets, AutoFindsTheOffsetTheLevelWasDrawnAt)
{
    unsigned seed = 40;
    for (const offset_case &c : offset_cases()) {
        SCOPED_TRACE(c.name);
        const offset_level &v = c.level;
        const layout &l = v.shape;
        rgba_image level = draw_offset_level(seed++, v);
        offset_choice choice = best_offset(level, l, v.alpha, v.flips, v.rotations);
        ASSERT_EQ(choice.x, l.offset_x) << "the level does not show its offset best";
        ASSERT_EQ(choice.y, l.offset_y) << "the level does not show its offset best";
        temp_dir dir;
        write_rgba_png_file(dir / "level.png", level, v.alpha ? png_kind::rgba : png_kind::rgb);
        run_result result = run_tilecut(dir.path, offset_args(v, "auto", "found"));
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out.substr(0, result.out.find('\n') + 1), choice.line("level.png"));
        oracle expected;
        cut_into(&expected, level, l, v.alpha, v.flips, v.rotations);
        expect_map(dir / "found/level.tmx", dir / "found/tiles.tsx", expected.sheets[0]);
        expect_tiles(dir / "found", expected);
    }
}

// Of offsets whose cuts write as few tiles, the one with more whole blocks
// wins, then the smallest Y, then the smallest X; with no whole block that
// holds anything, 0,0. Where a rival comes first by Y and X, it must write
// more tiles, or as many in fewer whole blocks: the rule that ranked by whole
// blocks alone took it.
TEST(Offsets, AutoTakesTheSmallestYThenXOfEqualOffsets)
{
    struct tie_case {
        const char *name;
        int width, height;
        std::vector<std::pair<int, int>> dots;
        int x, y;
        std::pair<int, int> rival = {-1, -1};
    } cases[] = {
        // A dot at 40,5 is in a whole block at X 9 to 15, Y 0 to 5; one at
        // 5,40 at X 0 to 5, Y 9 to 15: one tile a block at each.
        {"two dots", 47, 47, {{40, 5}, {5, 40}}, 9, 0},
        {"one dot", 47, 47, {{40, 40}}, 9, 9},
        {"nothing whole", 15, 40, {{3, 3}}, 0, 0},
        {"nothing at all", 40, 40, {}, 0, 0},
        // One motif, its corners at 21,13 and 36,28: one tile at 5,13 only,
        // two at every other offset, edge blocks counted.
        {"one motif", 64, 48, {{21, 13}, {36, 28}}, 5, 13},
        // A red dot at 36,29 and a blue one at 0,28: at 0,13, 0,14, 5,14 and
        // 6,14 one whole block holds one of them (blue at X 0, else red), one
        // tile in one whole block each. At 0,13 and 0,14 the other dot is in
        // an edge block, two tiles; at 5,14 and 6,14 blue lies before the
        // grid, one tile. By whole blocks alone 0,13 won.
        {"four tie on whole blocks, not on the edges", 38, 30, {{36, 29}, {0, 28}}, 5, 14,
         {0, 13}},
        // Red at 9,6 and 32,13, blue at 0,15: two tiles at 0,0 (one whole
        // block) and at 1,0 (red's two in whole blocks, blue before the
        // grid): the more whole blocks win, then Y and X among 1,0's ties.
        {"tie on tiles, not on whole blocks", 33, 21, {{9, 6}, {0, 15}, {32, 13}}, 1, 0, {0, 0}},
    };
    for (const tie_case &c : cases) {
        SCOPED_TRACE(c.name);
        rgba_image sheet(c.width, c.height, KEY_PIXEL);
        rgba colours[] = {{200, 0, 0, 255}, {0, 0, 200, 255}};
        for (size_t i = 0; i < c.dots.size(); i++)
            sheet.at(c.dots[i].first, c.dots[i].second) = colours[i % 2];
        layout l = shape(16, 16);
        offset_choice choice = best_offset(sheet, l, false, false, false);
        ASSERT_EQ(choice.x, c.x);
        ASSERT_EQ(choice.y, c.y);
        if (c.rival.first >= 0) {
            layout at_rival = l;
            at_rival.offset_x = c.rival.first, at_rival.offset_y = c.rival.second;
            offset_choice rival = cut_at(sheet, at_rival, false, false, false);
            ASSERT_TRUE(rival.y < c.y || (rival.y == c.y && rival.x < c.x));
            ASSERT_TRUE(rival.tiles > choice.tiles ||
                        (rival.tiles == choice.tiles && rival.whole_blocks < choice.whole_blocks))
                << "the rival writes " << rival.tiles << " tiles in " << rival.whole_blocks
                << " whole blocks";
        }
        if (c.dots.size() > 0 && c.width > 16 && std::string(c.name) != "one motif") {
            ASSERT_GT(choice.ties, 1) << "no tie to break";
        }
        temp_dir dir;
        write_rgba_png_file(dir / "sheet.png", sheet, png_kind::rgb);
        run_result result = run_tilecut(dir.path, {"-t", "16", "--offset=auto", "sheet.png"});
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out.substr(0, result.out.find('\n') + 1), choice.line("sheet.png"));
        // Then the sheet is cut at that offset.
        l.offset_x = c.x, l.offset_y = c.y;
        oracle expected;
        cut_into(&expected, sheet, l, written::rgb, false, false);
        expect_tiles(dir.path, expected);
        // --quiet says nothing of it.
        temp_dir quiet;
        write_rgba_png_file(quiet / "sheet.png", sheet, png_kind::rgb);
        result = run_tilecut(quiet.path, {"-q", "-t", "16", "--offset=auto", "sheet.png"});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, "");
    }
}

// A spacing past the sheet's width leaves one block a row and column at
// every offset, as the sheet's width does: the runs are the same, near
// repeats and turns too, however large the spacing (up to INT_MAX).
TEST(Offsets, AutoWithASpacingWiderThanTheSheetIsTheRunWithTheSheetsWidth)
{
    rgba_image sheet(47, 40, KEY_PIXEL);
    sheet.at(40, 5) = rgba{200, 0, 0, 255};
    sheet.at(5, 30) = rgba{0, 0, 200, 255};
    layout l = shape(16, 16, 0, 47);
    offset_choice choice = best_offset(sheet, l, false, false, false);
    const std::vector<std::string> forms[] = {{}, {"--tolerance=9"}, {"-r", "--preview"}};
    for (const std::vector<std::string> &form : forms) {
        SCOPED_TRACE(form.empty() ? "exact" : form[0]);
        temp_dir dir;
        write_rgba_png_file(dir / "sheet.png", sheet, png_kind::rgb);
        std::vector<run_result> runs;
        for (const char *spacing : {"47", "100000", "2147483647"}) {
            std::vector<std::string> args = {"-t", "16", "--offset=auto", "-o",
                                             spacing, std::string("--spacing=") + spacing};
            args.insert(args.end(), form.begin(), form.end());
            args.push_back("sheet.png");
            runs.push_back(run_tilecut(dir.path, args));
            ASSERT_EQ(runs.back().status, 0) << spacing << ": " << runs.back().err;
            EXPECT_TRUE(files_in(dir / spacing) == files_in(dir / "47")) << spacing;
            EXPECT_EQ(runs.back().out, runs[0].out) << spacing;
        }
        if (form.empty()) {
            EXPECT_EQ(runs[0].out.substr(0, runs[0].out.find('\n') + 1),
                      choice.line("sheet.png"));
        }
    }
}

// Pixels within --key-tolerance of the key are empty in the choice too: a
// dot on a background just off the key is found as on the key itself.
TEST(Offsets, AutoLeavesOutBlocksEmptyWithinTheKeyTolerance)
{
    temp_dir dir;
    rgba_image clean(47, 47, KEY_PIXEL), noisy(47, 47, rgba{129, 253, 126, 255});
    clean.at(40, 40) = noisy.at(40, 40) = rgba{200, 0, 0, 255};
    write_rgba_png_file(dir / "clean.png", clean, png_kind::rgb);
    write_rgba_png_file(dir / "noisy.png", noisy, png_kind::rgb);
    run_result want = run_tilecut(dir.path, {"-t", "16", "--offset=auto", "-o", "a", "clean.png"});
    run_result got = run_tilecut(dir.path, {"-t", "16", "--offset=auto", "--key-tolerance=2",
                                            "-o", "b", "noisy.png"});
    ASSERT_EQ(want.status, 0) << want.err;
    ASSERT_EQ(got.status, 0) << got.err;
    std::string want_line = want.out.substr(0, want.out.find('\n'));
    EXPECT_EQ(want_line, "clean.png: grid offset 9,9: 1 tile in 1 block (at 0,0: 1)");
    EXPECT_EQ(got.out.substr(0, got.out.find('\n')), "noisy" + want_line.substr(5));
}

// A level whose every copy of a tile is off by up to N/2 a channel, as a
// lossy rip is: with --tolerance=N the offset it was drawn at is still the
// one found, as near repeats count as repeats in the choice.
TEST(Offsets, AutoWithToleranceFindsTheOffsetOfANoisyLevel)
{
    struct noisy_case {
        const char *name;
        offset_level level;
        int tolerance;
    };
    offset_level plain = level_of(shape(16, 16), 6, 9, 0, 5);
    plain.columns = 14, plain.rows = 10, plain.noise = 12;
    offset_level framed = level_of(shape(16, 16, 2, 0), 13, 4, 3);
    framed.columns = 12, framed.rows = 9, framed.noise = 8;
    offset_level turned = with_orientations(level_of(shape(8, 8), 3, 5), false, false, true);
    turned.columns = 24, turned.rows = 16, turned.noise = 6;
    offset_level wide = level_of(shape(32, 16, 1, 0), 21, 2, 0, 4);
    wide.columns = 8, wide.rows = 10, wide.noise = 12;
    // Many sparse tiles, no noise: the coarse keys of near repeats must
    // still tell a grid a pixel off from the one drawn.
    offset_level big = level_of(shape(16, 16), 5, 11);
    big.columns = big.rows = 128, big.motifs = 2000, big.sparse = true;
    const noisy_case cases[] = {
        {"2048x2048 of 2,000 sparse tiles, no noise", big, 4},
        {"16x16, noise of 12", plain, 12},
        {"margin, ragged edges, noise of 8", framed, 8},
        {"rotations, noise of 6", turned, 6},
        {"wide tiles, noise of 12", wide, 12},
    };
    unsigned seed = 70;
    for (const noisy_case &c : cases) {
        SCOPED_TRACE(c.name);
        rgba_image level = draw_offset_level(seed++, c.level);
        temp_dir dir;
        write_rgba_png_file(dir / "level.png", level, png_kind::rgb);
        std::vector<std::string> args = offset_args(c.level, "auto", "out");
        args.insert(args.begin(), "--tolerance=" + std::to_string(c.tolerance));
        run_result result = run_tilecut(dir.path, args);
        ASSERT_EQ(result.status, 0) << result.err;
        std::string found = "level.png: grid offset " + std::to_string(c.level.shape.offset_x) +
                            "," + std::to_string(c.level.shape.offset_y) + ": ";
        EXPECT_EQ(result.out.compare(0, found.size(), found), 0) << result.out;
    }
}

// The tiles a run's summary says it wrote, or -1.
long long tiles_written(const std::string &out)
{
    size_t at = out.find(" written (");
    if (at == std::string::npos)
        at = out.find(" written\n");
    if (at == std::string::npos)
        return -1;
    size_t end = out.rfind(' ', at - 1);  // " tiles" or " tile"
    size_t start = out.rfind(' ', end - 1) + 1;
    std::string digits;
    for (char c : out.substr(start, end - start))
        if (c != ',')
            digits += c;
    return std::stoll(digits);
}

// --offset=auto on dir's level.png with `options`, under each of `limits`
// ("" for none) at each -j of `job_counts`: the line at every -j must be the
// first's, and the tiles written what it says; returns each limit's line.
std::vector<std::string> offset_lines_at_any_jobs(const temp_dir &dir,
                                                  const std::vector<std::string> &options,
                                                  const std::vector<const char *> &limits,
                                                  const std::vector<int> &job_counts)
{
    std::vector<std::string> lines;
    for (const char *limit : limits) {
        SCOPED_TRACE(limit);
        std::string said;
        for (int jobs : job_counts) {
            std::vector<std::string> args = options;
            for (const std::string &more : {std::string("--offset=auto"), std::string("-j"),
                                            std::to_string(jobs), std::string("-o"),
                                            "out" + std::to_string(jobs)})
                args.push_back(more);
            if (*limit != '\0')
                args.push_back(limit);
            args.push_back("level.png");
            run_result result = run_tilecut(dir.path, args);
            EXPECT_EQ(result.status, 0) << jobs << " jobs: " << result.err;
            std::string line = result.out.substr(0, result.out.find('\n'));
            if (jobs == job_counts.front())
                said = line;
            EXPECT_EQ(line, said) << jobs << " jobs";
            // "level.png: grid offset X,Y: N tiles in ...": the cut's N.
            size_t figure = line.find(": ", line.find("grid offset ")) + 2;
            std::string digits;
            for (size_t at = figure; at < line.size() && line[at] != ' '; at++)
                if (line[at] != ',')
                    digits += line[at];
            EXPECT_EQ(std::to_string(tiles_written(result.out)), digits)
                << jobs << " jobs: " << line;
        }
        lines.push_back(said);
    }
    return lines;
}

// Under a limit too tight for every offset's tiles, what the search may
// hold is the same at any -j: so are the offset found, its counts and what
// it says of 0,0 and of offsets it could not count.
TEST(Offsets, AutoUnderATightLimitSaysTheSameAtAnyJobs)
{
    offset_level v = level_of(shape(16, 16), 7, 3);
    v.columns = 128, v.rows = 128, v.motifs = 1500, v.sparse = true;
    rgba_image level = draw_offset_level(90, v);
    temp_dir dir;
    write_rgba_png_file(dir / "level.png", level, png_kind::rgb);
#ifdef TILECUT_SANITIZED
    // A sanitizer's run takes some fifteen times as long: the tighter limit,
    // and the least and the most threads.
    const std::vector<const char *> limits = {"--memory=24M"};
    const std::vector<int> job_counts = {1, 7};
#else
    const std::vector<const char *> limits = {"--memory=24M", "--memory=26M"};
    const std::vector<int> job_counts = {1, 2, 7};
#endif
    bool tight = false;
    for (const std::string &said :
         offset_lines_at_any_jobs(dir, {"-t", "16", "--compression=fast"}, limits, job_counts))
        tight |= said.find("at least") != std::string::npos;
    EXPECT_TRUE(tight) << "no limit was tight enough to leave 0,0 counted in part";
}

// -m ldtk: one project of the run's sheets, each a level. Every project is
// judged by LDtk's own schema, and each level drawn by Excalibur's LDtk
// plugin must be its sheet, as the Tiled maps of the same cut draw it.
struct ldtk_case {
    const char *name;
    layout shape;
    std::vector<sheet_kind> sheets;    // first.png, second.png, ...
    std::vector<std::string> options;  // beyond --map=ldtk and the layout
    bool append = false;               // the sheets after the first cut by a second run
    int bit_depth = 0;                 // with --indexed, that of every tile and atlas
};

void PrintTo(const ldtk_case &c, std::ostream *out)
{
    *out << c.name;
}

class LdtkProjects : public ::testing::TestWithParam<ldtk_case> {};

TEST_P(LdtkProjects, ExcaliburDrawsEachLevelAsItsSheet)
{
    const ldtk_case &c = GetParam();
    temp_dir dir;
    std::string why = why_no_engine("ldtk");
    if (!why.empty())
        GTEST_SKIP() << why;
    auto gives = [&c](const char *option, const char *letter) {
        return std::find(c.options.begin(), c.options.end(), option) != c.options.end() ||
               std::find(c.options.begin(), c.options.end(), letter) != c.options.end();
    };
    bool alpha = gives("--alpha", "-a");
    const char *names[] = {"first", "second", "third"};
    oracle expected;
    std::vector<std::string> sheets;
    for (size_t i = 0; i < c.sheets.size(); i++) {
        rgba_image sheet = sheet_of(c.sheets[i], c.shape);
        // The same kind twice is two sheets that share tiles, not one.
        if (i > 0 && c.sheets[i] == c.sheets[i - 1])
            for (size_t p = 0; p < sheet.pixels.size(); p += 7)
                if (sheet.pixels[p].g != 255)
                    sheet.pixels[p].r ^= 0x55;
        sheets.push_back(std::string(names[i]) + ".png");
        write_rgba_png_file(dir / sheets.back(), sheet, sheet_png(c.sheets[i], alpha));
        cut_into(&expected, sheet, c.shape, alpha, false, false);
    }
    const layout &l = c.shape;
    std::vector<std::string> args = {"--map=ldtk", "--tile-size=" + std::to_string(l.tile_width),
                                     "--margin=" + std::to_string(l.margin),
                                     "--spacing=" + std::to_string(l.spacing), "-o", "out"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    std::vector<std::vector<std::string>> runs;
    if (c.append) {
        runs.push_back(args);
        runs[0].push_back(sheets[0]);
        runs.push_back(args);
        runs[1].push_back("--append");
        runs[1].insert(runs[1].end(), sheets.begin() + 1, sheets.end());
    } else {
        runs.push_back(args);
        runs[0].insert(runs[0].end(), sheets.begin(), sheets.end());
    }
    std::string project = dir / "out/tiles.ldtk";
    for (const std::vector<std::string> &run : runs) {
        run_result result = run_tilecut(dir.path, run);
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(ldtk_faults(project), "");
    }
    if (c.bit_depth != 0)
        expect_indexed_pictures(dir / "out", dir / sheets[0], c.bit_depth);
    if (std::find(c.options.begin(), c.options.end(), "--palettes=4") != c.options.end()) {
        EXPECT_NE(read_file(dir / "out/first.palettes.csv").find_first_of("123"), std::string::npos);
    }
    for (size_t i = 0; i < sheets.size(); i++) {
        SCOPED_TRACE(sheets[i]);
        std::string error;
        rgba_image drawn = render_map_in_engine("ldtk", project, &error, names[i]);
        ASSERT_EQ(error, "");
        EXPECT_EQ(render_difference(expected.sheets[i].render, drawn), "");
    }
    // --atlas-max: a tile set, and a layer, for each atlas.
    if (std::find_if(c.options.begin(), c.options.end(), [](const std::string &option) {
            return option.compare(0, 12, "--atlas-max=") == 0;
        }) != c.options.end()) {
        EXPECT_NE(read_file(project).find("\"relPath\": \"tiles-1.png\""), std::string::npos);
        EXPECT_NE(read_file(project).find("\"__identifier\": \"Tiles_1\""), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LdtkProjects,
    ::testing::Values(
        ldtk_case{"Motifs", shape(16, 16), {sheet_kind::motifs}, {}},
        ldtk_case{"Flips", shape(16, 16), {sheet_kind::symmetric}, {"-f"}},
        ldtk_case{"Rotations", shape(8, 8), {sheet_kind::orientations}, {"-r"}},
        ldtk_case{"SymmetricRotations", shape(16, 16), {sheet_kind::symmetric}, {"-f", "-r"}},
        ldtk_case{"Alpha", shape(16, 16), {sheet_kind::see_through}, {"--alpha"}},
        ldtk_case{"AlphaRotations", shape(16, 16), {sheet_kind::orientations}, {"--alpha", "-r"}},
        ldtk_case{"MarginSpacing", shape(16, 16, 3, 2), {sheet_kind::ragged_motifs}, {}},
        ldtk_case{"Extruded", shape(16, 16, 3, 2), {sheet_kind::ragged_motifs}, {"--extrude=2"}},
        ldtk_case{"SeveralSheets", shape(16, 16),
                  {sheet_kind::motifs, sheet_kind::ragged_motifs, sheet_kind::motifs}, {}},
        ldtk_case{"Appended", shape(16, 16),
                  {sheet_kind::motifs, sheet_kind::ragged_motifs, sheet_kind::motifs}, {}, true},
        ldtk_case{"AtlasMax", shape(16, 16), {sheet_kind::many_motifs}, {"--atlas-max=128"}},
        ldtk_case{"AppendedPastAtlasMax", shape(16, 16),
                  {sheet_kind::motifs, sheet_kind::many_motifs},
                  {"--atlas-max=128", "--extrude=1", "--alpha"}, true},
        // --indexed, as in PhaserMaps.
        ldtk_case{"PaletteSheet", shape(16, 16), {sheet_kind::palette_motifs}, {"--indexed"}, false, 8},
        ldtk_case{"PaletteSheetOfFourEntries", shape(16, 16), {sheet_kind::palette_three_colours},
                  {"--indexed"}, false, 2},
        ldtk_case{"PaletteSheetWithTrnsAlpha", shape(16, 16, 2, 1),
                  {sheet_kind::palette_see_through}, {"--alpha", "--indexed"}, false, 8},
        ldtk_case{"IndexedOneColour", shape(16, 16), {sheet_kind::one_colour}, {"--indexed"}, false,
                  1},
        ldtk_case{"IndexedThreeColours", shape(16, 16), {sheet_kind::three_colours}, {"--indexed"},
                  false, 2},
        ldtk_case{"IndexedFifteenColoursExtruded", shape(16, 16), {sheet_kind::fifteen_colours},
                  {"--indexed", "--extrude=1"}, false, 4},
        ldtk_case{"IndexedManyColours", shape(16, 16), {sheet_kind::motifs}, {"--indexed"}, false, 8},
        ldtk_case{"Indexed8ThreeColours", shape(16, 16), {sheet_kind::three_colours},
                  {"--indexed=8"}, false, 8},
        ldtk_case{"SubPalettes", shape(8, 8), {sheet_kind::four_groups},
                  {"--indexed", "--palettes=4", "--colors=4"}, false, 4}),
    [](const ::testing::TestParamInfo<ldtk_case> &info) { return std::string(info.param.name); });

// The judge of the projects is no judge if it takes anything: a project
// without a member the schema requires, or with a uid of 0, fails it.
TEST(LdtkProject, TheSchemaRefusesAProjectWithAFieldRemoved)
{
    temp_dir dir;
    std::string why = why_no_engine("ajv");
    if (!why.empty())
        GTEST_SKIP() << why;
    write_rgba_png_file(dir / "sheet.png", sheet_of(sheet_kind::motifs, shape(16, 16)),
                        png_kind::rgb);
    ASSERT_EQ(run_tilecut(dir.path, {"-q", "-m", "ldtk", "-t", "16", "sheet.png"}).status, 0);
    std::string text = read_file(dir / "tiles.ldtk");
    ASSERT_EQ(ldtk_faults(dir / "tiles.ldtk"), "");
    struct broken {
        const char *from, *to;
    };
    for (broken b : {broken{"\n      \"__smartColor\": \"#ADADB5\",", ""},
                     broken{"\n  \"jsonVersion\": \"1.5.3\",", ""},
                     broken{"\"tileGridSize\": 16,", ""},
                     broken{"\"uid\": 1\n", "\"uid\": 0\n"}}) {
        SCOPED_TRACE(b.from);
        size_t at = text.find(b.from);
        ASSERT_NE(at, std::string::npos);
        std::string changed = text;
        changed.replace(at, strlen(b.from), b.to);
        write_file(dir / "broken.ldtk", changed);
        EXPECT_NE(ldtk_faults(dir / "broken.ldtk"), "");
    }
}

// LDtk flips but cannot turn a tile: each turned repeat is written as a tile
// of its own, and the summary says how many; -f alone never gives one.
TEST(LdtkProject, TurnedRepeatsAreTilesOfTheirOwn)
{
    temp_dir dir;
    write_rgba_png_file(dir / "turns.png", orientation_sheet(8, false), png_kind::rgb);
    run_result turned = run_tilecut(dir.path, {"-m", "ldtk", "-r", "-t", "8", "-o", "r", "turns.png"});
    ASSERT_EQ(turned.status, 0) << turned.err;
    EXPECT_NE(turned.out.find("2 tiles written (0.png to 1.png), 1 of them turned repeats "
                              "(LDtk only flips)"), std::string::npos) << turned.out;
    std::string text = read_file(dir / "r/tiles.ldtk");
    EXPECT_NE(text.find("\"f\": 3"), std::string::npos);
    run_result flipped = run_tilecut(dir.path, {"-m", "ldtk", "-f", "-t", "8", "-o", "f", "turns.png"});
    ASSERT_EQ(flipped.status, 0) << flipped.err;
    EXPECT_EQ(flipped.out.find("turned"), std::string::npos) << flipped.out;
    // The grid and the tile size are chosen by what the cut writes: turned
    // repeats as tiles of their own.
    for (const char *size : {"8", "auto"}) {
        SCOPED_TRACE(size);
        run_result found = run_tilecut(dir.path, {"-m", "ldtk", "-r", "-t", size, "--offset=auto",
                                                  "-o", std::string("a") + size, "turns.png"});
        ASSERT_EQ(found.status, 0) << found.err;
        EXPECT_NE(found.out.find("grid offset 0,0: 2 tiles in "), std::string::npos) << found.out;
    }
}

// --append adds levels only to a project tilecut made and can read: any
// other is refused, status 1, and nothing in the directory changes.
TEST(LdtkProject, AppendRefusesAProjectThatIsNotTilecuts)
{
    temp_dir dir;
    write_rgba_png_file(dir / "sheet.png", sheet_of(sheet_kind::motifs, shape(16, 16)),
                        png_kind::rgb);
    ASSERT_EQ(run_tilecut(dir.path, {"-q", "-m", "ldtk", "-t", "16", "-o", "out", "sheet.png"})
                  .status, 0);
    std::string ours = read_file(dir / "out/tiles.ldtk");
    std::string not_tagged = ours;
    ASSERT_NE(not_tagged.find("[\"tilecut\"]"), std::string::npos);
    not_tagged.replace(not_tagged.find("[\"tilecut\"]"), 11, "[\"other\"]");
    for (const std::string &text : {std::string("{\"levels\": [], \"defs\": {}}"),
                                    std::string("not json"), ours.substr(0, ours.size() / 2),
                                    not_tagged}) {
        SCOPED_TRACE(text.substr(0, 40));
        write_file(dir / "out/tiles.ldtk", text);
        auto before = contents_of(dir / "out");
        run_result result = run_tilecut(dir.path, {"-m", "ldtk", "-t", "16", "-o", "out",
                                                   "--append", "sheet.png"});
        EXPECT_EQ(result.status, 1);
        EXPECT_NE(result.err.find("out/tiles.ldtk: "), std::string::npos) << result.err;
        EXPECT_EQ(contents_of(dir / "out"), before);
    }
    // A project tilecut made takes the same sheet again: its level is remade, not doubled.
    write_file(dir / "out/tiles.ldtk", ours);
    run_result again = run_tilecut(dir.path, {"-q", "-m", "ldtk", "-t", "16", "-o", "out",
                                              "--append", "sheet.png"});
    ASSERT_EQ(again.status, 0) << again.err;
    std::string text = read_file(dir / "out/tiles.ldtk");
    EXPECT_EQ(text.find("\"identifier\": \"sheet\""), text.rfind("\"identifier\": \"sheet\""));
}

// What LDtk cannot hold is a usage error: its grid is square, and it holds its tile set.
TEST(LdtkProject, WideTilesAndEmbedAreUsageErrors)
{
    temp_dir dir;
    write_rgba_png_file(dir / "sheet.png", sheet_of(sheet_kind::motifs, shape(16, 16)),
                        png_kind::rgb);
    for (std::vector<std::string> args : {std::vector<std::string>{"-t", "32x16"},
                                          std::vector<std::string>{"--embed"}}) {
        args.insert(args.begin(), "--map=ldtk");
        args.push_back("sheet.png");
        run_result result = run_tilecut(dir.path, args);
        EXPECT_EQ(result.status, 2) << result.err;
        EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"sheet.png"});
    }
}

}  // namespace

namespace {


// A level drawn on a grid of `width` x `height` at an offset from a few
// motifs, as a rip gives it: some 200 x 150 pixels whole, or a 320 x 240
// window of a larger one, as a screen capture crops it.
rgba_image ripped_level(unsigned seed, int width, int height, int offset_x, int offset_y,
                        int motifs, bool screen)
{
    offset_level v = level_of(shape(width, height), offset_x, offset_y, 3);
    v.motifs = motifs;
    v.columns = (screen ? 400 : 200) / width;
    v.rows = (screen ? 300 : 150) / height;
    rgba_image level = draw_offset_level(seed, v);
    if (!screen)
        return level;
    rgba_image window(320, 240, KEY_PIXEL);
    for (int y = 0; y < 240; y++)
        for (int x = 0; x < 320; x++)
            window.at(x, y) = level.at(x, y);
    return window;
}

// Levels of motifs drawn on a grid of known size and offset, as a rip is:
// clean or saved as JPEG and cut with --tolerance, whole or in a window the
// size of a screen. --offset=auto must write no more tiles than the grid
// drawn (and take it where it is the only best), and say exactly what its
// cut then writes.
TEST(Offsets, AutoWritesNoMoreTilesThanTheGridDrawnAndSaysWhatItWrites)
{
    struct rip_case {
        const char *name;
        int width, height, offset_x, offset_y;
        int quality;  // 0: PNG
        int tolerance;
        bool screen;  // a 320 x 240 window of it
    };
    const rip_case cases[] = {
        {"8, clean", 8, 8, 5, 3, 0, 0, false},
        {"16, clean", 16, 16, 13, 7, 0, 0, false},
        {"24, clean", 24, 24, 3, 9, 0, 0, false},
        {"32, clean", 32, 32, 21, 30, 0, 0, false},
        {"16x8, clean", 16, 8, 9, 6, 0, 0, false},
        {"16, clean screen", 16, 16, 3, 9, 0, 0, true},
        {"8, clean screen", 8, 8, 7, 2, 0, 0, true},
        {"32, clean screen", 32, 32, 12, 5, 0, 0, true},
        {"16, q90 tolerance 8", 16, 16, 13, 7, 90, 8, false},
        {"16, q75 tolerance 16", 16, 16, 13, 7, 75, 16, false},
        {"24, q75 tolerance 24", 24, 24, 5, 11, 75, 24, false},
        {"8, q90 tolerance 16", 8, 8, 5, 3, 90, 16, false},
        {"16x8, q90 tolerance 8", 16, 8, 9, 6, 90, 8, false},
        {"16, q90 tolerance 16, screen", 16, 16, 3, 9, 90, 16, true},
        {"32, q75 tolerance 24, screen", 32, 32, 12, 5, 75, 24, true},
    };
    unsigned seed = 120;
    for (const rip_case &c : cases) {
        SCOPED_TRACE(c.name);
        rgba_image level = ripped_level(seed++, c.width, c.height, c.offset_x, c.offset_y, 6,
                                        c.screen);
        temp_dir dir;
        std::string name = c.quality > 0 ? "level.jpg" : "level.png";
        write_rgba_png_file(dir / "level.png", level, png_kind::rgb);
        if (c.quality > 0) {
            ASSERT_EQ(run_command({"convert", dir / "level.png", "-quality",
                                   std::to_string(c.quality), dir / name}), 0);
        }
        std::vector<std::string> args = {"-t", std::to_string(c.width) + "x" +
                                                   std::to_string(c.height),
                                         "--tolerance=" + std::to_string(c.tolerance)};
        std::vector<std::string> drawn = args, found = args;
        drawn.insert(drawn.end(), {"--offset=" + std::to_string(c.offset_x) + "," +
                                       std::to_string(c.offset_y), "-o", "drawn", name});
        found.insert(found.end(), {"--offset=auto", "-o", "found", name});
        run_result at_drawn = run_tilecut(dir.path, drawn);
        run_result at_found = run_tilecut(dir.path, found);
        ASSERT_EQ(at_drawn.status, 0) << at_drawn.err;
        ASSERT_EQ(at_found.status, 0) << at_found.err;
        long long drawn_tiles = tiles_written(at_drawn.out);
        long long found_tiles = tiles_written(at_found.out);
        ASSERT_GT(drawn_tiles, 0) << at_drawn.out;
        EXPECT_LE(found_tiles, drawn_tiles) << at_found.out;
        std::string line = at_found.out.substr(0, at_found.out.find('\n'));
        std::string said = line.substr(line.find(": ", name.size() + 2) + 2);
        EXPECT_EQ(said.substr(0, said.find(' ')), with_commas(found_tiles)) << line;
        std::string drawn_at = name + ": grid offset " + std::to_string(c.offset_x) + "," +
                               std::to_string(c.offset_y) + ": ";
        if (c.quality == 0) {
            EXPECT_EQ(line.compare(0, drawn_at.size(), drawn_at), 0) << line;
        }
    }
}

// Where --memory holds no count of any cut, the offset is the search's own
// pick, whose counts leave out the edge blocks the cut writes: the line waits
// for the cut and gives what it wrote, and says why. Noise, all distinct, in
// 8 x 8 blocks with three columns over.
TEST(Offsets, AutoSaysWhatTheCutWroteWhereTheLimitHoldsNoCount)
{
    temp_dir dir;
    image level(771, 768, KEY);
    std::mt19937 random(27);
    for (rgb &p : level.pixels)
        p = {(uint8_t)random(), (uint8_t)random(), (uint8_t)random()};
    write_png_file(dir / "level.png", level, png_kind::rgb);
    run_result found = run_tilecut(dir.path, {"-j", "1", "-t", "8", "--offset=auto",
                                              "--memory=6M", "-o", "out", "level.png"});
    ASSERT_EQ(found.status, 0) << found.err;
    std::string line = found.out.substr(0, found.out.find('\n'));
    long long written = tiles_written(found.out);
    ASSERT_GT(written, 96 * 96) << found.out;
    EXPECT_EQ(line.rfind("level.png: grid offset 0,0: " + with_commas(written) + " tiles in " +
                             with_commas(written) + " blocks (at 0,0: " + with_commas(written) +
                             "); taken by the search alone, as no count of a cut fitted --memory",
                         0),
              0u)
        << found.out;
    EXPECT_EQ((long long)files_in(dir / "out").size(), written);
}

// The shortlist is counted side by side, from memory where the sheet is held
// whole (an interlaced PNG), each count on a stream of its own where it is
// streamed: the offset taken, its line and 0,0's "at least" must be those of
// the counts one after another (-j 1) at any -j: with room for every count
// at once, for two (150M), and for one (60M). With 13 jobs the counts after
// the first start at once, and 0,0, off the grid, is past the best's 400
// tiles within a few rows: unbounded, or bounded only by the counts
// finished when it went past, it would say more.
TEST(Offsets, AutoCountsSideBySideSayWhatTheyDoOneAfterAnother)
{
    offset_level v = level_of(shape(16, 16), 5, 3);
    v.columns = 96, v.rows = 96, v.motifs = 400;
    rgba_image drawn = draw_offset_level(27, v);
    image level(drawn.width, drawn.height, KEY);
    for (size_t i = 0; i < level.pixels.size(); i++)
        level.pixels[i] = {drawn.pixels[i].r, drawn.pixels[i].g, drawn.pixels[i].b};
#ifdef TILECUT_SANITIZED
    const std::vector<const char *> limits = {"", "--memory=60M"};
    const std::vector<int> job_counts = {1, 13};
#else
    const std::vector<const char *> limits = {"", "--memory=150M", "--memory=60M"};
    const std::vector<int> job_counts = {1, 4, 13};
#endif
    for (png_kind kind : {png_kind::interlaced, png_kind::rgb}) {
        SCOPED_TRACE(kind == png_kind::rgb ? "streamed" : "held whole");
        temp_dir dir;
        write_png_file(dir / "level.png", level, kind);
        for (const std::string &said :
             offset_lines_at_any_jobs(dir, {"-t", "16"}, limits, job_counts))
            EXPECT_EQ(said, "level.png: grid offset 5,3: 400 tiles in 9,191 blocks (at 0,0: at "
                            "least 401)");
    }
}

// What -t auto weighs a grid by, worked out the slow way: the pixels of the
// distinct tiles first met in a whole block and 64 more for each, and one
// for each block that holds something; with the tiles the cut writes.
struct size_score {
    long long score = 0, tiles = 0, whole_blocks = 0;
};

size_score score_at(const rgba_image &sheet, const layout &l)
{
    oracle o;
    cut_into(&o, sheet, l, false, false, false);
    size_score here;
    here.tiles = (long long)o.tiles.size();
    const std::vector<uint32_t> &cells = o.sheets[0].cells;
    int columns = blocks_across(sheet.width, l.tile_width, l.margin, l.spacing, l.offset_x);
    uint32_t seen = 0;
    for (size_t i = 0; i < cells.size(); i++) {
        if (cells[i] == 0)
            continue;
        here.score++;
        int column = (int)i % columns, row = (int)i / columns;
        bool whole = left_of(l, column) + l.tile_width <= sheet.width - l.margin &&
                     top_of(l, row) + l.tile_height <= sheet.height - l.margin;
        here.whole_blocks += whole;
        if (cells[i] > seen) {
            seen = cells[i];
            if (whole)
                here.score += (long long)l.tile_width * l.tile_height + 64;
        }
    }
    return here;
}

// Levels of motifs drawn at known sizes and offsets, whole and in a window
// the size of a screen: -t auto must take the size and offset drawn, or a
// grid it weighs no more than the drawn one whose cut writes no more tiles;
// its line says the size, the offset and exactly what the cut writes, and
// the cut is the one given that size and offset.
TEST(TileSizes, AutoFindsTheSizeDrawnOrAGridNoWorse)
{
    struct size_case {
        const char *name;
        int width, height, offset_x, offset_y;
        bool offset_auto;  // else the offset drawn is given
        bool screen;       // a 320 x 240 window of it
        int motifs;
    };
    const size_case cases[] = {
        {"8, whole", 8, 8, 5, 3, true, false, 6},
        {"16, whole", 16, 16, 13, 7, true, false, 6},
        {"24, whole", 24, 24, 3, 9, true, false, 6},
        {"32, whole", 32, 32, 21, 30, true, false, 6},
        {"16x8, whole", 16, 8, 9, 6, true, false, 6},
        {"16, screen", 16, 16, 3, 9, true, true, 6},
        {"8, screen", 8, 8, 7, 2, true, true, 6},
        {"24, screen", 24, 24, 10, 4, true, true, 6},
        {"32, screen", 32, 32, 12, 5, true, true, 6},
        {"16x8, screen", 16, 8, 4, 1, true, true, 6},
        {"16, offset given", 16, 16, 5, 3, false, false, 6},
        {"32, offset given, screen", 32, 32, 0, 0, false, true, 6},
        {"one motif", 16, 16, 0, 0, true, true, 1},
    };
    unsigned seed = 300;
    for (const size_case &c : cases) {
        SCOPED_TRACE(c.name);
        rgba_image level = ripped_level(seed++, c.width, c.height, c.offset_x, c.offset_y,
                                        c.motifs, c.screen);
        temp_dir dir;
        write_rgba_png_file(dir / "level.png", level, png_kind::rgb);
        std::string drawn_offset =
            std::to_string(c.offset_x) + "," + std::to_string(c.offset_y);
        run_result found = run_tilecut(
            dir.path, {"-t", "auto", "--offset=" + (c.offset_auto ? "auto" : drawn_offset),
                       "-o", "found", "level.png"});
        ASSERT_EQ(found.status, 0) << found.err;
        std::string line = found.out.substr(0, found.out.find('\n'));
        int width = 0, height = 0, x = -1, y = -1;
        char rest[64] = "";
        ASSERT_EQ(sscanf(line.c_str(), "level.png: tiles %dx%d, grid offset %d,%d: %63[^\n]",
                         &width, &height, &x, &y, rest), 5) << line;
        long long written = tiles_written(found.out);
        EXPECT_EQ(std::string(rest).substr(0, std::string(rest).find(' ')),
                  with_commas(written)) << line;
        if (!c.offset_auto) {
            EXPECT_EQ(x, c.offset_x);
            EXPECT_EQ(y, c.offset_y);
        }
        // The cut is the one given the size and offset taken.
        run_result given = run_tilecut(
            dir.path, {"-t", std::to_string(width) + "x" + std::to_string(height),
                       "--offset=" + std::to_string(x) + "," + std::to_string(y), "-o",
                       "given", "level.png"});
        ASSERT_EQ(given.status, 0) << given.err;
        EXPECT_EQ(tiles_written(given.out), written);
        EXPECT_EQ(given.out, found.out.substr(found.out.find('\n') + 1));
        // Where the offset was searched, the line says what the cut at 0,0
        // of the size taken writes, as --offset=auto's line does.
        size_t zero_at = line.find(" (at 0,0: ");
        if (!c.offset_auto) {
            EXPECT_EQ(zero_at, std::string::npos) << line;
        } else {
            ASSERT_NE(zero_at, std::string::npos) << line;
            run_result at_zero = run_tilecut(
                dir.path, {"-t", std::to_string(width) + "x" + std::to_string(height),
                           "--offset=0,0", "-o", "zero", "level.png"});
            ASSERT_EQ(at_zero.status, 0) << at_zero.err;
            long long zero_tiles = tiles_written(at_zero.out);
            size_t from = zero_at + 10;
            std::string figure = line.substr(from, line.find(')', from) - from);
            if (figure.compare(0, 9, "at least ") == 0) {
                // It stopped once past the best's tiles.
                std::string digits;
                for (char d : figure.substr(9))
                    if (d != ',')
                        digits += d;
                EXPECT_LE(std::stoll(digits), zero_tiles) << line;
                EXPECT_GT(std::stoll(digits), written) << line;
            } else {
                EXPECT_EQ(figure, with_commas(zero_tiles)) << line;
            }
        }
        layout drawn_grid = shape(c.width, c.height);
        drawn_grid.offset_x = c.offset_x;
        drawn_grid.offset_y = c.offset_y;
        layout taken_grid = shape(width, height);
        taken_grid.offset_x = x;
        taken_grid.offset_y = y;
        size_score drawn = score_at(level, drawn_grid), taken = score_at(level, taken_grid);
        EXPECT_EQ(taken.tiles, written);
        if (width == c.width && height == c.height && x == c.offset_x && y == c.offset_y)
            continue;
        EXPECT_LE(taken.score, drawn.score) << line;
        EXPECT_LE(taken.tiles, drawn.tiles) << line;
    }
}

// `width` x `height` pixels of `picture` from x, y (to its edge where 0).
rgba_image cropped(const rgba_image &picture, int x, int y, int width, int height)
{
    width = width > 0 ? width : picture.width - x;
    height = height > 0 ? height : picture.height - y;
    rgba_image part(width, height, rgba{0, 0, 0, 0});
    for (int row = 0; row < height; row++)
        for (int column = 0; column < width; column++)
            part.at(column, row) = picture.at(x + column, y + row);
    return part;
}

// Tiled's own example maps (Debian's tiled package), drawn by tmxrasterizer
// and cropped as a screen capture is: --offset=auto at the map's tile size
// takes the offset the crop implies, or one whose cut writes no more tiles
// than that grid's; -t auto writes what its line says and weighs its grid no
// more than the map's own. (By that weight -t auto takes 16 x 32 on the
// desert's whole crop, 72 tiles where the map's 32 x 32 grid writes 40, and
// 8 x 24 in the sewers' window, 47 against 31: halves and thirds of the
// map's tiles, of fewer pixels in all.)
struct example_crop {
    const char *name;  // the row's name
    const char *map;
    int tile;
    int x, y, width, height;  // 0 wide or high: to the map's edge
    bool alpha;               // the render has see-through pixels
    bool sizes;               // -t auto too (the tile is one of its sizes)
};

void PrintTo(const example_crop &c, std::ostream *os)
{
    *os << c.map << " from " << c.x << "," << c.y << (c.width > 0 ? ", a window" : ", whole");
}

class ExampleMaps : public testing::TestWithParam<example_crop> {};

TEST_P(ExampleMaps, AutoOnTiledsOwnExampleMapsCroppedFindsTheirGrids)
{
    const std::string examples = "/usr/share/doc/tiled/examples";
    if (run_program({"sh", "-c", "command -v tmxrasterizer"}).status != 0)
        GTEST_SKIP() << "tmxrasterizer is not installed (Debian: tiled)";
    struct stat info;
    if (stat(examples.c_str(), &info) != 0)
        GTEST_SKIP() << examples << " is missing (Debian: tiled)";
    const example_crop &c = GetParam();
    // The examples are read-only, and one map is gzipped: a copy to render.
    temp_dir copy;
    ASSERT_EQ(run_program({"cp", "-R", examples + "/.", copy.path}).status, 0);
    ASSERT_EQ(run_program({"gunzip", "-f", copy / "orthogonal-outside.tmx.gz"}).status, 0);
    std::string error;
    rgba_image render = render_map(copy / c.map, &error);
    ASSERT_EQ(error, "");
    rgba_image crop = cropped(render, c.x, c.y, c.width, c.height);
    temp_dir dir;
    write_rgba_png_file(dir / "map.png", crop, png_kind::rgba);
    std::string tile = std::to_string(c.tile);
    int map_x = (c.tile - c.x % c.tile) % c.tile, map_y = (c.tile - c.y % c.tile) % c.tile;
    std::string implied = std::to_string(map_x) + "," + std::to_string(map_y);
    std::vector<std::string> alpha;
    if (c.alpha)
        alpha.push_back("--alpha");
    auto cut = [&](std::vector<std::string> args, const char *out) {
        args.insert(args.end(), alpha.begin(), alpha.end());
        args.insert(args.end(), {"-o", out, "map.png"});
        run_result result = run_tilecut(dir.path, args);
        EXPECT_EQ(result.status, 0) << result.err;
        return result;
    };
    run_result at_map = cut({"-t", tile, "--offset=" + implied}, "map");
    run_result found = cut({"-t", tile, "--offset=auto"}, "found");
    long long map_tiles = tiles_written(at_map.out), found_tiles = tiles_written(found.out);
    ASSERT_GT(map_tiles, 0) << at_map.out;
    EXPECT_LE(found_tiles, map_tiles) << found.out;
    std::string line = found.out.substr(0, found.out.find('\n'));
    int x = -1, y = -1;
    char rest[64] = "";
    ASSERT_EQ(sscanf(line.c_str(), "map.png: grid offset %d,%d: %63[^\n]", &x, &y, rest), 3)
        << line;
    EXPECT_EQ(std::string(rest).substr(0, std::string(rest).find(' ')),
              with_commas(found_tiles)) << line;
    if (found_tiles == map_tiles && (x != map_x || y != map_y))
        std::cout << line << ", where the map's grid is at " << implied << "\n";
    if (!c.sizes)
        return;
    run_result sized = cut({"-t", "auto", "--offset=auto"}, "sized");
    line = sized.out.substr(0, sized.out.find('\n'));
    int width = 0, height = 0;
    ASSERT_EQ(sscanf(line.c_str(), "map.png: tiles %dx%d, grid offset %d,%d: %63[^\n]", &width,
                     &height, &x, &y, rest), 5) << line;
    long long sized_tiles = tiles_written(sized.out);
    EXPECT_EQ(std::string(rest).substr(0, std::string(rest).find(' ')),
              with_commas(sized_tiles)) << line;
    layout map_grid = shape(c.tile, c.tile), taken_grid = shape(width, height);
    map_grid.offset_x = map_x, map_grid.offset_y = map_y;
    taken_grid.offset_x = x, taken_grid.offset_y = y;
    size_score mine = score_at(crop, map_grid), taken = score_at(crop, taken_grid);
    EXPECT_EQ(taken.tiles, sized_tiles) << line;
    EXPECT_LE(taken.score, mine.score) << line;
    std::cout << c.map << ": " << line << "; at the map's " << tile << "x" << tile << " "
              << implied << ": " << map_tiles << " tiles\n";
}

// Each map whole from 13,7 and as a window of a screen, cut at the map's
// own tile and with -t auto; perspective_walls' 31 px is no size -t auto tries.
INSTANTIATE_TEST_SUITE_P(
    Offsets, ExampleMaps,
    testing::Values(example_crop{"DesertWhole", "desert.tmx", 32, 13, 7, 0, 0, false, true},
                    example_crop{"DesertWindow", "desert.tmx", 32, 13, 7, 320, 240, false, true},
                    example_crop{"SewersWhole", "sewers.tmx", 24, 13, 7, 0, 0, false, true},
                    example_crop{"SewersWindow", "sewers.tmx", 24, 13, 7, 320, 240, false, true},
                    example_crop{"IslandWhole", "rpg/island.tmx", 16, 13, 7, 0, 0, false, true},
                    example_crop{"IslandWindow", "rpg/island.tmx", 16, 13, 7, 320, 240, false,
                                 true},
                    example_crop{"OutsideWhole", "orthogonal-outside.tmx", 16, 13, 7, 0, 0,
                                 false, true},
                    example_crop{"OutsideWindow", "orthogonal-outside.tmx", 16, 5, 10, 320, 240,
                                 false, true},
                    example_crop{"PerspectiveWallsWhole", "perspective_walls.tmx", 31, 13, 7, 0,
                                 0, true, false}),
    [](const testing::TestParamInfo<example_crop> &info) { return std::string(info.param.name); });

// A size whose grid search the memory limit cannot hold is passed over:
// the largest sizes' searches take the most, and the level's own 16 x 16
// still fits.
TEST(TileSizes, ASizeTheLimitCannotSearchIsPassedOver)
{
    temp_dir dir;
    image level(960, 640, KEY);
    std::mt19937 random(9);
    std::vector<image> motifs;
    for (int m = 0; m < 30; m++) {
        image motif(16, 16, KEY);
        for (rgb &p : motif.pixels)
            p = {(uint8_t)random(), (uint8_t)random(), (uint8_t)random()};
        motifs.push_back(motif);
    }
    for (int by = 0; by < 40; by++)
        for (int bx = 0; bx < 60; bx++) {
            if (random() % 2 == 0)
                continue;
            const image &motif = motifs[random() % motifs.size()];
            for (int y = 0; y < 16; y++)
                for (int x = 0; x < 16; x++)
                    level.at(bx * 16 + x, by * 16 + y) = motif.at(x, y);
        }
    write_png_file(dir / "level.png", level, png_kind::rgb);
    run_result given = run_tilecut(dir.path, {"-j", "1", "-t", "16", "--offset=auto",
                                              "--memory=10M", "-o", "given", "level.png"});
    ASSERT_EQ(given.status, 0) << given.err;
    run_result found = run_tilecut(dir.path, {"-j", "1", "-t", "auto", "--offset=auto",
                                              "--memory=10M", "-o", "found", "level.png"});
    ASSERT_EQ(found.status, 0) << found.err;
    EXPECT_EQ(found.out.rfind("level.png: tiles 16x16, grid offset 0,0: ", 0), 0u) << found.out;
    EXPECT_TRUE(files_in(dir / "found") == files_in(dir / "given"));
}

// -t auto chooses the same size at any -j: where the cut at that size
// cannot hold the tiles its count found beside the writers' queue of -j 8,
// the run is refused before any tile is written, where it stopped part way.
TEST(TileSizes, AutoRefusesACutItsJobsCannotHoldBeforeWritingAnything)
{
    temp_dir dir;
    // 1,200 motifs, each twice: 16 x 16 is the lightest grid.
    const int columns = 20, rows = 120;
    image level(columns * 16, rows * 16, KEY);
    std::mt19937 random(5);
    std::vector<int> order;
    for (int m = 0; m < columns * rows / 2; m++)
        order.insert(order.end(), {m, m});
    std::shuffle(order.begin(), order.end(), random);
    std::vector<image> motifs;
    for (int m = 0; m < columns * rows / 2; m++) {
        image motif(16, 16, KEY);
        for (rgb &p : motif.pixels)
            p = {(uint8_t)random(), (uint8_t)random(), (uint8_t)random()};
        motifs.push_back(motif);
    }
    for (int b = 0; b < columns * rows; b++)
        for (int y = 0; y < 16; y++)
            for (int x = 0; x < 16; x++)
                level.at(b % columns * 16 + x, b / columns * 16 + y) = motifs[order[b]].at(x, y);
    write_png_file(dir / "level.png", level, png_kind::rgb);
    run_result one = run_tilecut(dir.path, {"-j", "1", "-t", "auto", "--offset=auto",
                                            "--memory=7M", "-o", "one", "level.png"});
    ASSERT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(one.out.rfind("level.png: tiles 16x16, grid offset 0,0: 1,200 tiles", 0), 0u)
        << one.out;
    EXPECT_EQ(files_in(dir / "one").size(), 1200u);
    run_result eight = run_tilecut(dir.path, {"-j", "8", "-t", "auto", "--offset=auto",
                                              "--memory=7M", "-o", "eight", "level.png"});
    EXPECT_EQ(eight.status, 1);
    EXPECT_EQ(eight.err.rfind("tilecut: level.png: too many distinct tiles for the memory limit: "
                              "the cut at 16x16 writes 1,200 tiles, which need ",
                              0),
              0u)
        << eight.err;
    EXPECT_NE(eight.err.find("the writers' queue"), std::string::npos) << eight.err;
    EXPECT_EQ(eight.out, "");
    EXPECT_TRUE(files_in(dir / "eight").empty());
}

// --quiet says nothing of the size found, and every sheet of a run is cut
// at the size the first one chose, as one tile set.
TEST(TileSizes, AutoIsQuietWithQuietAndCutsEverySheetAtTheFirstSheetsSize)
{
    offset_level v = level_of(shape(16, 16), 0, 0);
    v.columns = 12;
    v.rows = 10;
    temp_dir dir;
    write_rgba_png_file(dir / "level.png", draw_offset_level(77, v), png_kind::rgb);
    offset_level w = level_of(shape(8, 8), 0, 0);
    w.columns = 20;
    w.rows = 20;
    write_rgba_png_file(dir / "other.png", draw_offset_level(78, w), png_kind::rgb);
    run_result quiet = run_tilecut(dir.path, {"-q", "-t", "auto", "-o", "quiet", "level.png",
                                              "other.png"});
    ASSERT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(quiet.err, "");
    run_result given = run_tilecut(dir.path, {"-q", "-t", "16", "-o", "given", "level.png",
                                              "other.png"});
    ASSERT_EQ(given.status, 0) << given.err;
    std::vector<std::string> names = list_dir(dir / "given");
    EXPECT_EQ(list_dir(dir / "quiet"), names);
    for (const std::string &name : names)
        EXPECT_EQ(read_file(dir / ("quiet/" + name)), read_file(dir / ("given/" + name))) << name;
    // Appended to, -t auto takes the size of the tiles there.
    run_result appended = run_tilecut(dir.path, {"-t", "auto", "--append", "-o", "given",
                                                 "other.png"});
    ASSERT_EQ(appended.status, 0) << appended.err;
    EXPECT_EQ(appended.out.find("tiles 8x8"), std::string::npos) << appended.out;
    EXPECT_EQ(list_dir(dir / "given"), names) << "other.png's 16 x 16 blocks were all there";
    // --rotations needs square tiles: of a level drawn at 16 x 8 a square size is taken.
    offset_level wide = level_of(shape(16, 8), 0, 0);
    wide.columns = 12;
    wide.rows = 20;
    write_rgba_png_file(dir / "wide.png", draw_offset_level(79, wide), png_kind::rgb);
    run_result wide_free = run_tilecut(dir.path, {"-t", "auto", "-o", "free", "wide.png"});
    ASSERT_EQ(wide_free.status, 0) << wide_free.err;
    EXPECT_EQ(wide_free.out.compare(0, 23, "wide.png: tiles 16x8, g"), 0) << wide_free.out;
    run_result turned = run_tilecut(dir.path, {"-t", "auto", "--rotations", "-o", "turned",
                                               "wide.png"});
    ASSERT_EQ(turned.status, 0) << turned.err;
    int width = 0, height = 0;
    ASSERT_EQ(sscanf(turned.out.c_str(), "wide.png: tiles %dx%d,", &width, &height), 2)
        << turned.out;
    EXPECT_EQ(width, height) << turned.out;
}

}  // namespace
