// The options form's tile files at each --compression: every tile decodes, with
// libpng, to the pixels the classic form's libpng files hold or that a cut made
// here gives; each file is a well-formed PNG of three chunks; and on flat art
// default's files take no more bytes than the classic form's, small's fewest.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <random>

#include "support.h"

namespace {

const char *const compressions[] = {"fast", "default", "small"};

struct tile_cut {
    int width = 32, height = 32, margin = 0, spacing = 0;
    bool alpha = false;
};

// The tiles a cut gives, in number order: blocks walked row by row inside the
// margin, padding and empty pixels (the key colour, or with alpha a
// transparent pixel) as the tool writes them, empty blocks dropped and
// repeats written once.
std::vector<rgba_image> cut_here(const rgba_image &sheet, const tile_cut &c)
{
    const rgba empty = c.alpha ? rgba{0, 0, 0, 0} : rgba{KEY.r, KEY.g, KEY.b, 255};
    std::vector<rgba_image> tiles;
    std::map<std::vector<uint8_t>, size_t> seen;
    for (int y = c.margin; y < sheet.height - c.margin; y += c.height + c.spacing)
        for (int x = c.margin; x < sheet.width - c.margin; x += c.width + c.spacing) {
            rgba_image tile(c.width, c.height, empty);
            bool content = false;
            std::vector<uint8_t> bytes;
            for (int ty = 0; ty < c.height; ty++)
                for (int tx = 0; tx < c.width; tx++) {
                    if (x + tx < sheet.width - c.margin && y + ty < sheet.height - c.margin) {
                        rgba p = sheet.at(x + tx, y + ty);
                        bool is_empty = (p.r == KEY.r && p.g == KEY.g && p.b == KEY.b) ||
                                        (c.alpha && p.a == 0);
                        if (!c.alpha)
                            p.a = 255;
                        tile.at(tx, ty) = is_empty ? empty : p;
                        content |= !is_empty;
                    }
                    const rgba &p = tile.at(tx, ty);
                    bytes.insert(bytes.end(), {p.r, p.g, p.b, p.a});
                }
            if (content && seen.emplace(bytes, tiles.size()).second)
                tiles.push_back(tile);
        }
    return tiles;
}

rgba_image with_alpha(const image &picture)
{
    rgba_image result(picture.width, picture.height, rgba{0, 0, 0, 255});
    for (size_t i = 0; i < picture.pixels.size(); i++)
        result.pixels[i] = {picture.pixels[i].r, picture.pixels[i].g, picture.pixels[i].b, 255};
    return result;
}

// Smooth colours with a little noise, as in a photograph or a painted
// background: rows that libpng's filters shrink.
rgba_image painted(unsigned seed, int width, int height, bool see_through)
{
    std::mt19937 random(seed);
    rgba_image picture(width, height, rgba{0, 0, 0, 255});
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) {
            int grain = (int)(random() % 7) - 3;
            auto channel = [&](int v) { return (uint8_t)std::min(255, std::max(0, v + grain)); };
            uint8_t alpha = see_through ? (uint8_t)((x * 255) / (width - 1)) : 255;
            picture.at(x, y) = {channel(x * 200 / width + 20), channel(y * 180 / height + 30),
                                channel((x + y) * 100 / (width + height) + 60), alpha};
        }
    return picture;
}

// Every byte at random: no filter and no match helps.
rgba_image noise(unsigned seed, int width, int height)
{
    std::mt19937 random(seed);
    rgba_image picture(width, height, rgba{0, 0, 0, 255});
    for (rgba &p : picture.pixels)
        p = {(uint8_t)random(), (uint8_t)random(), (uint8_t)random(), 255};
    return picture;
}

struct sheet_case {
    const char *name;
    rgba_image picture;
    png_kind kind;
    tile_cut how;
    // Flat art, where default's files are each no larger than libpng's; on
    // painted and noisy tiles libdeflate's Huffman codes may take a few
    // bytes more than zlib's for some, though fewer in all.
    bool flat = true;
    std::string sample;  // the file itself, for the samples
};

std::vector<sheet_case> sheet_cases()
{
    std::vector<sheet_case> cases;
    rgba_image sample = read_rgba_png_file(SAMPLES_DIR "/sheet.png").picture;
    rgba_image spaced = read_rgba_png_file(SAMPLES_DIR "/spaced-sheet.png").picture;
    tile_cut spaced_cut;
    spaced_cut.width = spaced_cut.height = 16, spaced_cut.margin = 1, spaced_cut.spacing = 2;
    tile_cut spaced_alpha = spaced_cut;
    spaced_alpha.alpha = true;
    tile_cut small_tiles, alpha_tiles, odd_tiles;
    small_tiles.width = small_tiles.height = 8;
    alpha_tiles.width = alpha_tiles.height = 16, alpha_tiles.alpha = true;
    odd_tiles.width = 48, odd_tiles.height = 20, odd_tiles.margin = 3, odd_tiles.spacing = 1;
    cases.push_back({"samples/sheet.png", sample, png_kind::rgb, tile_cut(), true,
                     SAMPLES_DIR "/sheet.png"});
    cases.push_back({"samples/spaced-sheet.png", spaced, png_kind::rgba, spaced_cut, true,
                     SAMPLES_DIR "/spaced-sheet.png"});
    cases.push_back({"samples/spaced-sheet.png, --alpha", spaced, png_kind::rgba, spaced_alpha,
                     true, SAMPLES_DIR "/spaced-sheet.png"});
    cases.push_back({"motifs", with_alpha(motif_sheet(31, 9, 7, 8, 5)), png_kind::rgb, tile_cut(), true, ""});
    cases.push_back({"motifs, 8 x 8", with_alpha(motif_sheet(32, 4, 3, 6)), png_kind::rgb,
                     small_tiles, true, ""});
    cases.push_back({"motifs, 48 x 20, margin and spacing", with_alpha(motif_sheet(33, 6, 5, 9)),
                     png_kind::rgb, odd_tiles, true, ""});
    cases.push_back({"painted", painted(34, 160, 96, false), png_kind::rgb, tile_cut(), false, ""});
    cases.push_back({"painted, see-through, --alpha", painted(35, 96, 64, true), png_kind::rgba,
                     alpha_tiles, false, ""});
    cases.push_back({"noise", noise(36, 96, 64), png_kind::rgb, tile_cut(), false, ""});
    // Rows too many for flat_deflate, filtered: default and small take zlib.
    tile_cut big_tiles;
    big_tiles.width = 160, big_tiles.height = 144;
    cases.push_back({"painted, 160 x 144", painted(37, 320, 432, false), png_kind::rgb, big_tiles,
                     false, ""});
    // A photograph, its edge tiles padded with the key colour: mostly flat,
    // yet smaller filtered.
    temp_dir made;
    if (run_command({"convert", "rose:", "-depth", "8", "PNG24:" + made / "rose.png"}) == 0)
        cases.push_back({"ImageMagick's rose:", read_rgba_png_file(made / "rose.png").picture,
                         png_kind::rgb, tile_cut(), false, ""});
    else
        ADD_FAILURE() << "ImageMagick's convert could not write rose:";
    return cases;
}

void put_sheet(const temp_dir &dir, const sheet_case &c)
{
    if (c.sample.empty())
        write_rgba_png_file(dir / "sheet.png", c.picture, c.kind);
    else
        write_file(dir / "sheet.png", read_file(c.sample));
}

std::vector<std::string> cut_args(const tile_cut &c, const char *compression, const char *jobs)
{
    std::vector<std::string> args = {"-q", "-j", jobs, "--compression", compression,
                                     "-t", std::to_string(c.width) + "x" + std::to_string(c.height),
                                     "--margin", std::to_string(c.margin),
                                     "--spacing", std::to_string(c.spacing), "-o", "out"};
    if (c.alpha)
        args.push_back("--alpha");
    args.push_back("sheet.png");
    return args;
}

// The files N.png in `dir`, by number, and their bytes.
std::map<long, std::string> tile_files(const std::string &dir)
{
    std::map<long, std::string> files;
    for (const std::string &name : list_dir(dir))
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".png") == 0 &&
            name != "sheet.png")
            files[std::stol(name)] = read_file(dir + "/" + name);
    return files;
}

void expect_tiles(const std::string &dir, const std::vector<rgba_image> &expected, bool alpha)
{
    std::map<long, std::string> files = tile_files(dir);
    ASSERT_EQ(files.size(), expected.size());
    for (size_t i = 0; i < expected.size(); i++) {
        std::string name = dir + "/" + std::to_string(i) + ".png";
        rgba_png_file tile = read_rgba_png_file(name);
        ASSERT_EQ(tile.error, "") << name;
        EXPECT_EQ(tile.bit_depth, 8) << name;
        EXPECT_EQ(tile.colour_type, alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB) << name;
        EXPECT_EQ(tile.interlace, PNG_INTERLACE_NONE) << name;
        EXPECT_TRUE(tile.picture == expected[i]) << name << " has other pixels";
        EXPECT_EQ(read_png_file(name).chunks, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}))
            << name;
    }
}

long long total_bytes(const std::map<long, std::string> &files)
{
    long long total = 0;
    for (const auto &file : files)
        total += (long long)file.second.size();
    return total;
}

// Every choice, on one thread and on four, gives the same files, whose
// pixels are those of the cut made here.
TEST(Compression, EveryChoiceGivesTheSameTilesInPngFiles)
{
    for (const sheet_case &c : sheet_cases()) {
        std::vector<rgba_image> expected = cut_here(as_written(c.picture, c.kind), c.how);
        ASSERT_GT(expected.size(), 2u) << c.name;
        for (const char *compression : compressions) {
            SCOPED_TRACE(std::string(c.name) + ", --compression=" + compression);
            std::map<long, std::string> by_jobs[2];
            for (int j = 0; j < 2; j++) {
                temp_dir dir;
                put_sheet(dir, c);
                run_result run = run_tilecut(dir.path, cut_args(c.how, compression,
                                                                j == 0 ? "1" : "4"));
                ASSERT_EQ(run.status, 0) << run.err;
                EXPECT_EQ(run.err, "");
                expect_tiles(dir / "out", expected, c.how.alpha);
                by_jobs[j] = tile_files(dir / "out");
            }
            EXPECT_TRUE(by_jobs[0] == by_jobs[1]) << "-j 1 and -j 4 wrote other bytes";
        }
    }
}

// pngcheck reads every chunk strictly: lengths, CRCs, the header's fields,
// the zlib stream and what it inflates to.
TEST(Compression, EveryTileFilePassesPngcheck)
{
    if (run_program({"sh", "-c", "command -v pngcheck"}).status != 0)
        GTEST_SKIP() << "pngcheck is not installed (scripts/install-deps test installs it)";
    for (const sheet_case &c : sheet_cases())
        for (const char *compression : compressions) {
            SCOPED_TRACE(std::string(c.name) + ", --compression=" + compression);
            temp_dir dir;
            put_sheet(dir, c);
            ASSERT_EQ(run_tilecut(dir.path, cut_args(c.how, compression, "2")).status, 0);
            std::vector<std::string> argv = {"pngcheck", "-q"};
            for (const auto &file : tile_files(dir / "out"))
                argv.push_back(dir / ("out/" + std::to_string(file.first) + ".png"));
            program_result check = run_program(argv);
            EXPECT_EQ(check.status, 0) << check.out << check.err;
        }
}

// The classic form writes the same tiles with libpng and zlib at their
// defaults: each choice decodes to its pixels; on flat art default's files
// take no more bytes than its, in all and one by one, and small's fewer in
// all; small's are the fewest of the three choices everywhere. (On painted
// tiles default deflates once, for speed, and its bytes in all are held to
// libpng's on the bench's painted sheets, by bench/run, not on these few.)
TEST(Compression, DefaultIsNoLargerThanTheClassicFormsFilesAndSmallIsSmaller)
{
    for (const sheet_case &c : sheet_cases()) {
        if (c.how.width != 32 || c.how.height != 32 || c.how.margin != 0 || c.how.alpha)
            continue;
        SCOPED_TRACE(c.name);
        temp_dir classic;
        put_sheet(classic, c);
        ASSERT_EQ(run_tilecut(classic.path, {"sheet.png", "0"}).status, 0);
        std::map<long, std::string> libpng_files = tile_files(classic.path);
        std::vector<rgba_image> libpng_tiles;
        for (const auto &file : libpng_files)
            libpng_tiles.push_back(
                read_rgba_png_file(classic / (std::to_string(file.first) + ".png")).picture);
        std::map<std::string, long long> totals;
        for (const char *compression : compressions) {
            SCOPED_TRACE(compression);
            temp_dir dir;
            put_sheet(dir, c);
            ASSERT_EQ(run_tilecut(dir.path, cut_args(c.how, compression, "2")).status, 0);
            expect_tiles(dir / "out", libpng_tiles, false);
            std::map<long, std::string> files = tile_files(dir / "out");
            totals[compression] = total_bytes(files);
            if (std::string(compression) != "default" || !c.flat)
                continue;
            for (const auto &file : files)
                EXPECT_LE(file.second.size(), libpng_files[file.first].size())
                    << file.first << ".png";
        }
        long long classic_total = total_bytes(libpng_files);
        EXPECT_LE(totals["small"], totals["default"]);
        EXPECT_LE(totals["small"], totals["fast"]);
        // Noise is stored, whatever compresses it.
        if (c.flat) {
            EXPECT_LE(totals["default"], classic_total);
            EXPECT_LT(totals["small"], classic_total);
        }
        std::cout << c.name << ": classic " << classic_total << " bytes, fast " << totals["fast"]
                  << ", default " << totals["default"] << ", small " << totals["small"] << "\n";
    }
}

}  // namespace
