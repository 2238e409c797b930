// Near repeats through the built binary: --tolerance and --key-tolerance on
// sheets whose expected tiles, map cells and lines a brute-force model in
// this file works out from the rule (every tile tried in every orientation,
// in order), and a JPEG level that Tiled's renderer draws back within N.
#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "support.h"

namespace {

const rgba CLEAR = {0, 0, 0, 0};
const uint32_t H = 0x80000000u, V = 0x40000000u, D = 0x20000000u;

struct near_cut {
    int width = 8, height = 8;
    bool alpha = false;
    bool flips = false, rotations = false;
    int tolerance = 0, key_tolerance = 0;
    int jobs = 1;
    bool map = false;
    bool palette = false;  // the sheet as a palette PNG
};

const char *words(uint32_t bits)
{
    if (bits == H) return " mirrored left-right";
    if (bits == V) return " mirrored top-bottom";
    if (bits == (H | V)) return " turned a half";
    if (bits == D) return " mirrored along the diagonal";
    if (bits == (D | H)) return " turned a quarter clockwise";
    if (bits == (D | V)) return " turned a quarter anticlockwise";
    if (bits == (D | H | V)) return " mirrored along the other diagonal";
    return "";
}

int gap(uint8_t a, uint8_t b)
{
    return a > b ? a - b : b - a;
}

// The largest channel difference of two tiles (alpha only with --alpha).
int difference(const rgba_image &a, const rgba_image &b, bool alpha)
{
    int most = 0;
    for (size_t i = 0; i < a.pixels.size(); i++) {
        const rgba &p = a.pixels[i], &q = b.pixels[i];
        most = std::max({most, gap(p.r, q.r), gap(p.g, q.g), gap(p.b, q.b),
                         alpha ? gap(p.a, q.a) : 0});
    }
    return most;
}

bool near_key(const rgba &p, int tolerance)
{
    return gap(p.r, KEY.r) <= tolerance && gap(p.g, KEY.g) <= tolerance &&
           gap(p.b, KEY.b) <= tolerance;
}

struct expected_near {
    std::vector<rgba_image> tiles;
    std::vector<uint32_t> cells;  // a map's: tile id and flip bits, 0 for empty
    std::string verbose;          // the block lines and the summary
    std::string summary;
};

// The rule, by brute force: a block is tried against every tile in every
// orientation, orientations first, and the first equal to it wins, or else
// the first within N.
expected_near model(const rgba_image &sheet, const std::string &name, const near_cut &c)
{
    std::vector<uint32_t> orientations = {0};
    if (c.flips || c.rotations)
        orientations.insert(orientations.end(), {H, V, H | V});
    if (c.rotations)
        orientations.insert(orientations.end(), {D, D | H, D | V, D | H | V});
    expected_near e;
    int columns = (sheet.width + c.width - 1) / c.width;
    int rows = (sheet.height + c.height - 1) / c.height;
    long long empty = 0, repeats = 0, near_repeats = 0;
    std::ostringstream lines;
    // A map run's tiles are RGBA too, their empty pixels clear.
    bool rgba_tiles = c.alpha || c.map;
    for (int row = 0; row < rows; row++)
        for (int column = 0; column < columns; column++) {
            rgba_image block(c.width, c.height,
                             rgba_tiles ? CLEAR : rgba{KEY.r, KEY.g, KEY.b, 255});
            bool content = false;
            for (int y = 0; y < c.height; y++)
                for (int x = 0; x < c.width; x++) {
                    int sx = column * c.width + x, sy = row * c.height + y;
                    if (sx >= sheet.width || sy >= sheet.height)
                        continue;
                    rgba p = sheet.at(sx, sy);
                    if (!c.alpha)
                        p.a = 255;
                    bool is_empty = near_key(p, c.key_tolerance) || (c.alpha && p.a == 0);
                    content |= !is_empty;
                    block.at(x, y) = rgba_tiles && is_empty ? CLEAR : p;
                }
            std::string at = name + ": block at " + std::to_string(column * c.width) + "," +
                             std::to_string(row * c.height);
            if (!content) {
                empty++;
                e.cells.push_back(0);
                continue;
            }
            // The first tile within `most` in the first orientation that has one.
            auto find = [&](int most, uint32_t *bits_found, int *off_found) -> long long {
                for (uint32_t bits : orientations)
                    for (size_t k = 0; k < e.tiles.size(); k++) {
                        int off = difference(drawn_with(e.tiles[k], bits), block, rgba_tiles);
                        if (off <= most) {
                            *bits_found = bits;
                            *off_found = off;
                            return (long long)k;
                        }
                    }
                return -1;
            };
            uint32_t bits = 0;
            int off = 0;
            long long k = find(0, &bits, &off);
            if (k < 0 && c.tolerance > 0)
                k = find(c.tolerance, &bits, &off);
            if (k >= 0) {
                (off == 0 ? repeats : near_repeats)++;
                e.cells.push_back((uint32_t)(k + 1) | bits);
                lines << at << " repeats " << k << ".png" << words(bits);
                if (off > 0)
                    lines << ", at most " << off << " off";
                lines << "\n";
                continue;
            }
            lines << at << " written as " << e.tiles.size() << ".png\n";
            e.tiles.push_back(block);
            e.cells.push_back((uint32_t)e.tiles.size());
        }
    auto counted = [](long long n, const char *one, const char *many) {
        return std::to_string(n) + " " + (n == 1 ? one : many);
    };
    long long written = (long long)e.tiles.size();
    e.summary = name + ": " + counted((long long)columns * rows, "block", "blocks") + ", " +
                std::to_string(empty) + " empty, " + counted(repeats, "repeat", "repeats") +
                ", ";
    if (c.tolerance > 0)
        e.summary += counted(near_repeats, "near repeat", "near repeats") + ", ";
    e.summary += counted(written, "tile written", "tiles written");
    if (written == 1)
        e.summary += " (0.png)";
    else if (written > 1)
        e.summary += " (0.png to " + std::to_string(written - 1) + ".png)";
    e.summary += "\n";
    e.verbose = lines.str() + e.summary;
    return e;
}

std::vector<std::string> arguments(const near_cut &c, const std::string &sheet)
{
    std::vector<std::string> args = {"-v", "-j", std::to_string(c.jobs), "-o", "out",
                                     "-t", std::to_string(c.width) + "x" +
                                               std::to_string(c.height)};
    if (c.alpha)
        args.push_back("--alpha");
    if (c.rotations)
        args.push_back("--rotations");
    else if (c.flips)
        args.push_back("--flips");
    if (c.tolerance > 0)
        args.push_back("--tolerance=" + std::to_string(c.tolerance));
    if (c.key_tolerance > 0)
        args.push_back("--key-tolerance=" + std::to_string(c.key_tolerance));
    if (c.map)
        args.push_back("--map=tmx");
    args.push_back(sheet);
    return args;
}

// The cells of a TMX map's one layer, as its CSV gives them.
std::vector<uint32_t> map_cells(const std::string &map)
{
    std::vector<uint32_t> cells;
    size_t start = map.find("<data encoding=\"csv\">");
    size_t end = map.find("</data>");
    if (start == std::string::npos || end == std::string::npos)
        return cells;
    std::string csv = map.substr(start + 21, end - start - 21);
    for (char &ch : csv)
        if (ch == ',')
            ch = ' ';
    std::istringstream numbers(csv);
    unsigned long long cell;
    while (numbers >> cell)
        cells.push_back((uint32_t)cell);
    return cells;
}

// Cuts `sheet` (written as RGBA with --alpha, else RGB) and checks the run
// against the model: its output, every tile decoded, and the map's cells.
void check_cut(const rgba_image &sheet, const near_cut &c)
{
    temp_dir dir;
    write_rgba_png_file(dir / "level.png", sheet,
                        c.palette ? png_kind::palette : c.alpha ? png_kind::rgba : png_kind::rgb);
    expected_near e = model(sheet, "level.png", c);
    run_result run = run_tilecut(dir.path, arguments(c, "level.png"));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, e.verbose);
    std::vector<std::string> names;
    for (size_t k = 0; k < e.tiles.size(); k++) {
        std::string name = std::to_string(k) + ".png";
        names.push_back(name);
        rgba_png_file tile = read_rgba_png_file(dir / ("out/" + name));
        ASSERT_EQ(tile.error, "") << name;
        EXPECT_EQ(tile.colour_type, c.alpha || c.map ? 6 : 2) << name;
        EXPECT_TRUE(tile.picture == e.tiles[k]) << name;
    }
    if (c.map) {
        names.insert(names.end(), {"level.tmx", "tiles.tsx"});
        EXPECT_EQ(map_cells(read_file(dir / "out/level.tmx")), e.cells);
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(list_dir(dir / "out"), names);
}

rgba_image filled(int w, int h, rgba colour)
{
    return rgba_image(w, h, colour);
}

// Puts `tile` into `sheet` at block `column`, `row`.
void place(rgba_image *sheet, const rgba_image &tile, int column, int row)
{
    for (int y = 0; y < tile.height; y++)
        for (int x = 0; x < tile.width; x++)
            sheet->at(column * tile.width + x, row * tile.height + y) = tile.at(x, y);
}

// A tile with an off-centre mark, so that its orientations differ.
rgba_image marked(rgba base, rgba mark)
{
    rgba_image tile = filled(8, 8, base);
    for (int y = 0; y < 3; y++)
        for (int x = 0; x < 2; x++)
            tile.at(x, y) = mark;
    return tile;
}

rgba shifted(rgba p, int by)
{
    auto move = [by](uint8_t v) { return (uint8_t)std::min(255, std::max(0, v + by)); };
    return rgba{move(p.r), move(p.g), move(p.b), p.a};
}

rgba_image shifted(const rgba_image &tile, int by)
{
    rgba_image out = tile;
    for (rgba &p : out.pixels)
        p = shifted(p, by);
    return out;
}

struct built_case {
    const char *name;
    near_cut options;
    std::vector<rgba_image> blocks;  // the sheet's blocks, row by row, `columns` a row
    int columns;
};

rgba_image sheet_of(const built_case &b)
{
    int rows = ((int)b.blocks.size() + b.columns - 1) / b.columns;
    rgba_image sheet(b.columns * 8, rows * 8, rgba{KEY.r, KEY.g, KEY.b, 255});
    for (size_t i = 0; i < b.blocks.size(); i++)
        place(&sheet, b.blocks[i], (int)i % b.columns, (int)i / b.columns);
    return sheet;
}

}  // namespace

// Sheets built to put a block where the rule decides between candidates.
TEST(NearRepeats, TheLowestTileWithinNInTheFirstOrientationWins)
{
    const rgba red = {200, 40, 40, 255}, blue = {40, 40, 200, 255}, white = {250, 250, 250, 255};
    rgba_image a = marked(red, white);
    near_cut plain;
    plain.tolerance = 10;
    plain.map = true;
    near_cut flips = plain;
    flips.flips = true;
    near_cut alpha = plain;
    alpha.alpha = true;
    // Two tiles 12 apart: a block 6 from each is a tie, one 7 from the
    // first and 5 from the second is still the first's.
    rgba_image b = shifted(a, 12);
    rgba_image mirrored_a = drawn_with(a, H);
    // A block within N of the first tile mirrored and of another as it is.
    // Then the same where the other is added in the block row being cut,
    // after the cutter found the first mirrored: as it is still comes first.
    near_cut wide = flips;
    wide.tolerance = 20;
    rgba_image c = shifted(mirrored_a, 30);
    rgba_image between = shifted(mirrored_a, 20);
    near_cut threads = wide;
    threads.jobs = 4;
    rgba_image blue_tile = filled(8, 8, blue);
    rgba_image see_through = a;
    for (rgba &p : see_through.pixels)
        p.a = 120;
    // Half a block near the key colour, half a mark; a block near the key
    // but for one pixel just past --key-tolerance; one all within it.
    near_cut keyed = plain;
    keyed.key_tolerance = 5;
    // A palette without the key colour itself: its near colours are empty.
    near_cut keyed_palette = keyed;
    keyed_palette.palette = true;
    near_cut keyed_alpha = keyed;
    keyed_alpha.alpha = true;
    rgba_image half_key = filled(8, 8, rgba{122, 250, 132, 255});
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++)
            if (x >= 4)
                half_key.at(x, y) = red;
            else if ((x + y) % 2 == 1)
                half_key.at(x, y) = rgba{130, 251, 124, 255};
    rgba_image near_key_block = filled(8, 8, rgba{132, 250, 122, 255});
    rgba_image past_key = near_key_block;
    past_key.at(3, 5) = rgba{133, 255, 127, 255};
    std::vector<built_case> cases = {
        {"a tie goes to the lower number", plain, {a, b, shifted(a, 6)}, 3},
        {"the lower number within N, though the block is nearer the other", plain,
         {a, b, shifted(a, 7)}, 3},
        {"just at N and just past it", plain, {a, shifted(a, 10), shifted(a, 11)}, 3},
        {"an exact repeat, then a near one", plain, {a, a, shifted(a, 1)}, 3},
        {"as it is before mirrored", flips,
         {a, shifted(mirrored_a, 12), shifted(mirrored_a, 6)}, 3},
        {"mirrored within N, and exactly", flips, {a, shifted(mirrored_a, 7), drawn_with(a, V)}, 3},
        {"a tile of this block row in an earlier orientation", wide,
         {a, blue_tile, blue_tile, blue_tile, c, between, blue_tile, blue_tile}, 4},
        {"the same on four threads, in a band wide enough to be shared", threads, [&] {
             std::vector<rgba_image> blocks(40, blue_tile);
             blocks[0] = a;
             blocks[20] = c;
             blocks[21] = between;
             return blocks;
         }(), 20},
        {"pixels near the key colour, RGB", keyed,
         {half_key, near_key_block, past_key, shifted(half_key, 2)}, 4},
        {"pixels near the key colour, in a palette without the key", keyed_palette,
         {half_key, near_key_block, past_key, shifted(half_key, 2)}, 4},
        {"pixels near the key colour, RGBA", keyed_alpha,
         {half_key, near_key_block, past_key, shifted(half_key, 2)}, 4},
        {"alpha counts as a channel", alpha, {see_through, a, [&] {
              rgba_image t = see_through;
              for (rgba &p : t.pixels)
                  p.a = 130;
              return t;
          }(), [&] {
              rgba_image t = see_through;
              for (rgba &p : t.pixels)
                  p.a = 131;
              return t;
          }()}, 4},
    };
    for (const built_case &b : cases) {
        SCOPED_TRACE(b.name);
        check_cut(sheet_of(b), b.options);
    }
}

// Sheets of a few motifs, each copy with noise, cut at several tolerances
// and orientations, tile sizes and thread counts: the run is the model.
TEST(NearRepeats, NoisySheetsGiveTheModelsTilesMapsAndLines)
{
    struct noisy_case {
        int width, height, noise, key_noise;
        near_cut options;
    };
    auto with = [](int w, int h, bool alpha, bool flips, bool rotations, int tolerance,
                   int key_tolerance, int jobs) {
        near_cut c;
        c.width = w;
        c.height = h;
        c.alpha = alpha;
        c.flips = flips;
        c.rotations = rotations;
        c.tolerance = tolerance;
        c.key_tolerance = key_tolerance;
        c.jobs = jobs;
        c.map = true;
        return c;
    };
    std::vector<noisy_case> cases = {
        {8, 8, 3, 0, with(8, 8, false, false, false, 6, 0, 1)},
        {8, 8, 3, 0, with(8, 8, false, false, false, 3, 0, 4)},
        {8, 8, 5, 0, with(8, 8, false, true, false, 9, 0, 4)},
        {6, 6, 4, 0, with(6, 6, false, false, true, 8, 0, 3)},
        {5, 3, 4, 0, with(5, 3, true, true, false, 8, 0, 2)},
        {7, 7, 6, 4, with(7, 7, true, false, true, 12, 4, 4)},
        {8, 8, 3, 5, with(8, 8, false, false, false, 6, 5, 1)},
        {1, 1, 3, 0, with(1, 1, false, false, false, 3, 0, 1)},
        {16, 4, 8, 0, with(16, 4, false, true, false, 40, 0, 4)},
    };
    for (size_t i = 0; i < cases.size(); i++) {
        const noisy_case &n = cases[i];
        SCOPED_TRACE("case " + std::to_string(i));
        std::mt19937 random(1000 + (unsigned)i);
        // Wide enough that the band's blocks are shared among the threads.
        int columns = 24, rows = 8;
        std::vector<rgba_image> motifs;
        for (int m = 0; m < 6; m++) {
            rgba_image motif(n.width, n.height, CLEAR);
            for (rgba &p : motif.pixels)
                p = rgba{(uint8_t)(random() % 6 * 50), (uint8_t)(random() % 6 * 50),
                         (uint8_t)(random() % 6 * 50), (uint8_t)(n.options.alpha ? 55 + random() % 4 * 50 : 255)};
            motifs.push_back(motif);
        }
        std::vector<uint32_t> orientations = {0, H, V, H | V, D, D | H, D | V, D | H | V};
        rgba_image sheet(columns * n.width - 1, rows * n.height - 1, CLEAR);
        for (int row = 0; row < rows; row++)
            for (int column = 0; column < columns; column++) {
                int choice = (int)(random() % 8);
                rgba_image block;
                if (choice >= 6) {
                    block = rgba_image(n.width, n.height, rgba{KEY.r, KEY.g, KEY.b, 255});
                    int reach = n.key_noise;
                    for (rgba &p : block.pixels)
                        p = rgba{(uint8_t)(KEY.r - reach + (int)(random() % (2 * reach + 1))),
                                 (uint8_t)(KEY.g - (int)(random() % (reach + 1))),
                                 (uint8_t)(KEY.b + reach - (int)(random() % (2 * reach + 1))), 255};
                } else {
                    block = motifs[choice];
                    uint32_t bits = orientations[random() % (n.width == n.height ? 8 : 4)];
                    if (n.options.flips || n.options.rotations)
                        block = drawn_with(block, bits);
                    for (rgba &p : block.pixels) {
                        int s = (int)(random() % (2 * n.noise + 1)) - n.noise;
                        p = shifted(p, s);
                        if (n.options.alpha)
                            p.a = (uint8_t)std::max(1, std::min(255, p.a + (int)(random() % 5) - 2));
                    }
                }
                for (int y = 0; y < n.height; y++)
                    for (int x = 0; x < n.width; x++) {
                        int sx = column * n.width + x, sy = row * n.height + y;
                        if (sx < sheet.width && sy < sheet.height)
                            sheet.at(sx, sy) = block.at(x, y);
                    }
            }
        check_cut(sheet, n.options);
    }
}

// With N = 0 a run gives what a run without the option gives, byte for byte.
TEST(NearRepeats, ToleranceZeroIsTheRunWithoutIt)
{
    image sheet = motif_sheet(7, 9, 7, 5, 3);
    for (const std::vector<std::string> &extra :
         {std::vector<std::string>{}, {"--flips", "--map=tmx", "--atlas"},
          {"--rotations", "--alpha", "--map=tmj"}}) {
        temp_dir dir;
        write_png_file(dir / "level.png", sheet, png_kind::rgb);
        std::vector<std::string> args = {"-v", "-t", "16", "-o", "plain"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back("level.png");
        run_result plain = run_tilecut(dir.path, args);
        args[4] = "zero";
        args.insert(args.begin(), {"--tolerance=0", "--key-tolerance=0"});
        run_result zero = run_tilecut(dir.path, args);
        ASSERT_EQ(plain.status, 0) << plain.err;
        ASSERT_EQ(zero.status, 0) << zero.err;
        EXPECT_EQ(zero.out, plain.out);
        EXPECT_EQ(zero.err, plain.err);
        std::vector<std::string> names = list_dir(dir / "plain");
        EXPECT_EQ(list_dir(dir / "zero"), names);
        for (const std::string &name : names)
            EXPECT_EQ(read_file(dir / ("zero/" + name)), read_file(dir / ("plain/" + name)))
                << name;
    }
}

namespace {

// Tiles cut without --tolerance may lie within N of each other; appended to
// with it, a block that is exactly a tile repeats that tile, in the first
// orientation it is exactly, before any tile it is only near, whatever their
// numbers; a block exactly none of them is still the first within N.
TEST(NearRepeats, AnExactRepeatComesBeforeANearOneOfALowerNumber)
{
    const rgba red = {200, 40, 40, 255}, white = {250, 250, 250, 255};
    rgba_image a = marked(red, white), b = shifted(a, 4);
    struct exact_case {
        const char *name;
        std::vector<std::string> extra;     // for both runs
        std::vector<rgba_image> earlier;    // the tiles cut first, without a tolerance
        std::vector<rgba_image> appended;   // the sheet appended with --tolerance=6
        std::string lines;                  // the appended run's block lines
    } cases[] = {
        {"exactly the higher number, near the lower", {}, {a, b}, {b, shifted(a, 2)},
         "level.png: block at 0,0 repeats 1.png\n"
         "level.png: block at 8,0 repeats 0.png, at most 2 off\n"},
        {"exactly a tile mirrored, near another as it is", {"--flips"}, {a, drawn_with(b, H)},
         {b}, "level.png: block at 0,0 repeats 1.png mirrored left-right\n"},
        {"on four threads, in a band wide enough to be shared", {"-j", "4"}, {a, b},
         std::vector<rgba_image>(24, b), [] {
             std::string lines;
             for (int column = 0; column < 24; column++)
                 lines += "level.png: block at " + std::to_string(column * 8) +
                          ",0 repeats 1.png\n";
             return lines;
         }()},
    };
    for (const exact_case &c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        built_case earlier = {c.name, near_cut(), c.earlier, (int)c.earlier.size()};
        write_rgba_png_file(dir / "first.png", sheet_of(earlier), png_kind::rgb);
        built_case appended = {c.name, near_cut(), c.appended, (int)c.appended.size()};
        write_rgba_png_file(dir / "level.png", sheet_of(appended), png_kind::rgb);
        std::vector<std::string> first = {"-q", "-t", "8", "-o", "out"};
        first.insert(first.end(), c.extra.begin(), c.extra.end());
        std::vector<std::string> then = first;
        first.push_back("first.png");
        run_result cut = run_tilecut(dir.path, first);
        ASSERT_EQ(cut.status, 0) << cut.err;
        ASSERT_EQ(list_dir(dir / "out").size(), c.earlier.size());
        then[0] = "-v";
        then.insert(then.end(), {"--append", "--tolerance=6", "level.png"});
        run_result run = run_tilecut(dir.path, then);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out.substr(0, run.out.rfind("level.png: ")), c.lines);
    }
}

// A level of 12 x 12 blocks drawn from a few motifs far apart in colour, on
// the key colour, some blocks empty: 12 is no multiple of JPEG's 8, so each
// copy of a motif is compressed otherwise.
image motif_level(unsigned seed, int columns, int rows, int motifs)
{
    std::mt19937 random(seed);
    const rgb colours[] = {{230, 30, 30}, {30, 30, 230}, {240, 240, 40}, {20, 20, 20},
                           {240, 240, 240}, {200, 40, 220}};
    std::vector<image> patterns;
    for (int m = 0; m < motifs; m++) {
        image pattern(12, 12, colours[m]);
        fill(pattern, 2 + m % 3, 3, 6, 5, colours[(m + 3) % 6]);
        patterns.push_back(pattern);
    }
    image level(columns * 12, rows * 12, KEY);
    for (int by = 0; by < rows; by++)
        for (int bx = 0; bx < columns; bx++) {
            int choice = by * columns + bx < motifs ? by * columns + bx
                                                    : (int)(random() % (motifs + 2));
            if (choice >= motifs)
                continue;
            for (int y = 0; y < 12; y++)
                for (int x = 0; x < 12; x++)
                    level.at(bx * 12 + x, by * 12 + y) = patterns[choice].at(x, y);
        }
    return level;
}

}  // namespace

// A JPEG level: its noise is merged into one tile a motif, its noisy key
// colour is empty, and Tiled draws the map back within N of the JPEG.
TEST(NearRepeats, AJpegLevelIsDrawnBackWithinNOfItself)
{
    temp_dir dir;
    const int motifs = 6, tolerance = 48, key_tolerance = 40;
    image level = motif_level(5, 16, 10, motifs);
    write_png_file(dir / "drawn.png", level, png_kind::rgb);
    // Chroma kept whole (1x1): halved, a red edge on the key colour moves by
    // far more than any tolerance that keeps the motifs apart.
    ASSERT_EQ(run_command({"convert", dir / "drawn.png", "-quality", "90", "-sampling-factor",
                           "1x1", dir / "level.jpg"}),
              0);
    // The pixels as tilecut reads them: the whole level as one tile, which
    // nothing is empty in.
    run_result whole = run_tilecut(dir.path, {"-q", "-t", "192x120", "--key", "none", "-o",
                                              "whole", "level.jpg"});
    ASSERT_EQ(whole.status, 0) << whole.err;
    rgba_png_file read = read_rgba_png_file(dir / "whole/0.png");
    ASSERT_EQ(read.error, "");
    rgba_image jpeg = read.picture;
    // The JPEG is noisy: without a tolerance nearly every block is a tile.
    near_cut exact;
    exact.width = exact.height = 12;
    int noisy_tiles = (int)model(jpeg, "level.jpg", exact).tiles.size();
    EXPECT_GT(noisy_tiles, 3 * motifs);

    near_cut c;
    c.width = c.height = 12;
    c.tolerance = tolerance;
    c.key_tolerance = key_tolerance;
    c.map = true;
    check_cut(jpeg, c);  // the same cut of the same pixels, from a PNG
    expected_near e = model(jpeg, "level.jpg", c);
    EXPECT_EQ((int)e.tiles.size(), motifs);
    run_result run = run_tilecut(dir.path, arguments(c, "level.jpg"));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, e.verbose);
    std::string error;
    rgba_image render = render_map(dir / "out/level.tmx", &error);
    ASSERT_EQ(error, "");
    ASSERT_EQ(render.width, jpeg.width);
    ASSERT_EQ(render.height, jpeg.height);
    int columns = jpeg.width / 12, far = 0, drawn = 0;
    for (int y = 0; y < jpeg.height; y++)
        for (int x = 0; x < jpeg.width; x++) {
            const rgba &p = jpeg.at(x, y), &q = render.at(x, y);
            bool empty = e.cells[(size_t)(y / 12) * columns + x / 12] == 0;
            if (empty) {
                // An empty cell draws nothing; the JPEG there is near the key.
                far += q.a != 0 || !near_key(p, key_tolerance);
                continue;
            }
            drawn++;
            far += q.a != 255 || gap(p.r, q.r) > tolerance || gap(p.g, q.g) > tolerance ||
                   gap(p.b, q.b) > tolerance;
        }
    EXPECT_EQ(far, 0);
    EXPECT_GT(drawn, 0);
}

// The near index is counted against --memory with the tile set: at the
// least limit a sheet of many distinct tiles is cut in without it, the same
// cut with it is refused for its tiles.
TEST(NearRepeats, TheNearIndexCountsAgainstTheMemoryLimit)
{
    temp_dir dir;
    std::mt19937 random(3);
    rgba_image sheet(30 * 8, 20 * 8, CLEAR);
    for (rgba &p : sheet.pixels)
        p = rgba{(uint8_t)(random() % 256), (uint8_t)(random() % 256), (uint8_t)(random() % 256),
                 255};
    write_rgba_png_file(dir / "sheet.png", sheet, png_kind::rgb);
    auto cut_within = [&dir](long long limit, bool near) {
        std::vector<std::string> args = {"-q", "-j", "1", "-t", "8",
                                         "--memory=" + std::to_string(limit), "-o", "out",
                                         "sheet.png"};
        if (near)
            args.insert(args.begin(), "--tolerance=1");
        return run_tilecut(dir.path, args);
    };
    long long fails = 1024, passes = 64LL << 20;
    ASSERT_EQ(cut_within(passes, false).status, 0);
    while (passes - fails > 256) {
        long long middle = (fails + passes) / 2;
        (cut_within(middle, false).status == 0 ? passes : fails) = middle;
    }
    run_result plain = cut_within(passes, false);
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(list_dir(dir / "out").size(), 600u);
    run_result near = cut_within(passes, true);
    EXPECT_EQ(near.status, 1);
    EXPECT_EQ(near.err.rfind("tilecut: sheet.png: too many distinct tiles for the memory limit",
                             0),
              0u)
        << near.err;
    // 600 tiles of 8 x 8: the index takes some hundreds of bytes each.
    EXPECT_EQ(cut_within(passes + 600 * 1024, true).status, 0);
}
