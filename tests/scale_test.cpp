// Tests of big sheets: PNGs streamed band by band give the same tiles as
// pictures loaded whole, at any size PNG allows; the number of writing
// threads changes nothing; the memory limit; broken and killed runs.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <poll.h>
#include <setjmp.h>
#include <string.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <map>
#include <set>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "deflate_blocks.h"
#include "support.h"

namespace {

// A PNG of any colour type and bit depth, from samples (one per channel,
// each 0 to 2^depth - 1), optionally interlaced.
struct raw_png {
    int width = 0, height = 0, depth = 8, colour_type = PNG_COLOR_TYPE_RGB;
    std::vector<uint16_t> samples;  // row by row, channels of a pixel together
    std::vector<png_color> palette;
    std::vector<png_byte> trns_alpha;  // palette tRNS
    bool has_trns_colour = false;
    png_color_16 trns_colour = {};
};

int channels_of(int colour_type)
{
    switch (colour_type) {
    case PNG_COLOR_TYPE_GRAY:
    case PNG_COLOR_TYPE_PALETTE:
        return 1;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
        return 2;
    case PNG_COLOR_TYPE_RGB:
        return 3;
    default:
        return 4;
    }
}

void write_raw_png(const std::string &path, const raw_png &p, bool interlaced)
{
    FILE *file = fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, NULL, NULL, NULL);
    png_infop info = png_create_info_struct(png);
    int channels = channels_of(p.colour_type);
    size_t row_bytes = ((size_t)p.width * channels * p.depth + 7) / 8;
    std::vector<std::vector<png_byte>> rows(p.height, std::vector<png_byte>(row_bytes));
    for (int y = 0; y < p.height; y++) {
        png_byte *row = rows[y].data();
        for (int i = 0; i < p.width * channels; i++) {
            unsigned value = p.samples[(size_t)y * p.width * channels + i];
            if (p.depth == 16) {
                row[i * 2] = (png_byte)(value >> 8);
                row[i * 2 + 1] = (png_byte)value;
            } else if (p.depth == 8) {
                row[i] = (png_byte)value;
            } else {
                int bit = i * p.depth;
                row[bit / 8] |= (png_byte)(value << (8 - p.depth - bit % 8));
            }
        }
    }
    std::vector<png_bytep> pointers;
    for (auto &row : rows)
        pointers.push_back(row.data());
    if (setjmp(png_jmpbuf(png)))
        FAIL() << "libpng failed writing " << path;
    png_init_io(png, file);
    png_set_IHDR(png, info, p.width, p.height, p.depth, p.colour_type,
                 interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (!p.palette.empty())
        png_set_PLTE(png, info, p.palette.data(), (int)p.palette.size());
    if (!p.trns_alpha.empty())
        png_set_tRNS(png, info, p.trns_alpha.data(), (int)p.trns_alpha.size(), NULL);
    if (p.has_trns_colour) {
        png_color_16 colour = p.trns_colour;
        png_set_tRNS(png, info, NULL, 0, &colour);
    }
    png_write_info(png, info);
    png_write_image(png, pointers.data());
    png_write_end(png, NULL);
    png_destroy_write_struct(&png, &info);
    fclose(file);
}

enum class transparency { none, colour, one_entry, translucent };

struct colour_case {
    const char *name;
    int colour_type, depth;
    transparency trns;
};

// A 100 x 70 picture of 4 x 3 blocks (ragged on the right and bottom) drawn
// from a few motifs, with some blocks all the key colour where the type can
// hold it exactly, and transparent samples where it has tRNS.
raw_png colour_case_picture(const colour_case &c)
{
    raw_png p;
    p.width = 100;
    p.height = 70;
    p.depth = c.depth;
    p.colour_type = c.colour_type;
    int channels = channels_of(c.colour_type);
    unsigned top = (1u << c.depth) - 1;
    if (c.colour_type == PNG_COLOR_TYPE_PALETTE) {
        p.palette.push_back({127, 255, 127});
        for (unsigned i = 1; i <= top && i < 256; i++)
            p.palette.push_back({(png_byte)(i * 53), (png_byte)(i * 101), (png_byte)(255 - i * 7)});
        if (c.trns == transparency::one_entry)
            p.trns_alpha = {255, 0};
        if (c.trns == transparency::translucent)
            p.trns_alpha = {255, 0, 128, 0};
    }
    const int motif_of_block[12] = {1, 0, 2, 1, 3, 1, 0, 2, 4, 4, 1, 3};  // 0: key colour
    for (int y = 0; y < p.height; y++)
        for (int x = 0; x < p.width; x++) {
            int motif = motif_of_block[(y / 32) * 4 + x / 32];
            for (int k = 0; k < channels; k++) {
                unsigned value;
                if (motif == 0 && c.colour_type == PNG_COLOR_TYPE_PALETTE)
                    value = 0;
                else if (motif == 0 && channels >= 3 && k < 3)
                    value = (k == 1 ? 255u : 127u) * (c.depth == 16 ? 257u : 1u);
                else if (motif == 0 && k == 3)
                    value = top;
                else
                    value = (unsigned)(motif * 37 + (x % 32) * 5 + (y % 32) * 11 + k * 17) % (top + 1);
                if (motif == 0 && channels == 1 && c.colour_type != PNG_COLOR_TYPE_PALETTE)
                    value = top / 2;
                p.samples.push_back((uint16_t)value);
            }
        }
    if (c.trns == transparency::colour) {
        p.has_trns_colour = true;
        // A colour the picture holds, so that some pixels are transparent.
        p.trns_colour.gray = p.samples[0];
        if (channels == 3) {
            p.trns_colour.red = p.samples[0];
            p.trns_colour.green = p.samples[1];
            p.trns_colour.blue = p.samples[2];
        }
    }
    return p;
}

const colour_case colour_cases[] = {
    {"grey1", PNG_COLOR_TYPE_GRAY, 1, transparency::none},
    {"grey2", PNG_COLOR_TYPE_GRAY, 2, transparency::none},
    {"grey4", PNG_COLOR_TYPE_GRAY, 4, transparency::none},
    {"grey8", PNG_COLOR_TYPE_GRAY, 8, transparency::none},
    {"grey16", PNG_COLOR_TYPE_GRAY, 16, transparency::none},
    {"grey2_trns", PNG_COLOR_TYPE_GRAY, 2, transparency::colour},
    {"grey8_trns", PNG_COLOR_TYPE_GRAY, 8, transparency::colour},
    {"grey16_trns", PNG_COLOR_TYPE_GRAY, 16, transparency::colour},
    {"grey_alpha8", PNG_COLOR_TYPE_GRAY_ALPHA, 8, transparency::none},
    {"grey_alpha16", PNG_COLOR_TYPE_GRAY_ALPHA, 16, transparency::none},
    {"palette1", PNG_COLOR_TYPE_PALETTE, 1, transparency::none},
    {"palette2", PNG_COLOR_TYPE_PALETTE, 2, transparency::none},
    {"palette4", PNG_COLOR_TYPE_PALETTE, 4, transparency::none},
    {"palette8", PNG_COLOR_TYPE_PALETTE, 8, transparency::none},
    {"palette4_one_transparent", PNG_COLOR_TYPE_PALETTE, 4, transparency::one_entry},
    {"palette8_translucent", PNG_COLOR_TYPE_PALETTE, 8, transparency::translucent},
    {"rgb8", PNG_COLOR_TYPE_RGB, 8, transparency::none},
    {"rgb16", PNG_COLOR_TYPE_RGB, 16, transparency::none},
    {"rgb8_trns", PNG_COLOR_TYPE_RGB, 8, transparency::colour},
    {"rgb16_trns", PNG_COLOR_TYPE_RGB, 16, transparency::colour},
    {"rgba8", PNG_COLOR_TYPE_RGB_ALPHA, 8, transparency::none},
    {"rgba16", PNG_COLOR_TYPE_RGB_ALPHA, 16, transparency::none},
};

// The tiles a cut of `sheet` (32 x 32, RGB, default key) gives, numbered
// from 0, from the sheet's own pixels: blocks row by row, what a block lacks
// on the right and bottom filled with the key, key-only blocks dropped,
// repeats dropped. Only the first `bands` rows of blocks, if given.
std::vector<image> expected_tiles(const image &sheet, int bands = -1)
{
    std::vector<image> tiles;
    std::map<std::vector<uint8_t>, int> seen;
    int columns = (sheet.width + 31) / 32, rows = (sheet.height + 31) / 32;
    if (bands >= 0 && bands < rows)
        rows = bands;
    for (int by = 0; by < rows; by++)
        for (int bx = 0; bx < columns; bx++) {
            image tile(32, 32, KEY);
            bool content = false;
            std::vector<uint8_t> bytes;
            for (int y = 0; y < 32; y++)
                for (int x = 0; x < 32; x++) {
                    int sx = bx * 32 + x, sy = by * 32 + y;
                    if (sx < sheet.width && sy < sheet.height)
                        tile.at(x, y) = sheet.at(sx, sy);
                    const rgb &p = tile.at(x, y);
                    content |= !(p == KEY);
                    bytes.insert(bytes.end(), {p.r, p.g, p.b});
                }
            if (content && seen.emplace(bytes, (int)tiles.size()).second)
                tiles.push_back(tile);
        }
    return tiles;
}

void expect_tiles(const std::string &dir, const std::vector<image> &tiles)
{
    std::vector<std::string> names = list_dir(dir);
    ASSERT_EQ(names.size(), tiles.size()) << dir;
    for (size_t i = 0; i < tiles.size(); i++) {
        png_file tile = read_png_file(dir + "/" + std::to_string(i) + ".png");
        ASSERT_EQ(tile.error, "") << i << ".png";
        EXPECT_TRUE(tile.picture == tiles[i]) << i << ".png differs from its block";
    }
}

// A picture of `columns` x `rows` blocks, each one of `motifs` motifs or,
// now and then, all key colour; cut short on the right and bottom by `ragged`.
image block_picture(unsigned seed, int columns, int rows, int motifs, int ragged = 0)
{
    std::mt19937 random(seed);
    image picture(columns * 32 - ragged, rows * 32 - ragged, KEY);
    for (int by = 0; by < rows; by++)
        for (int bx = 0; bx < columns; bx++) {
            int motif = (int)(random() % (motifs + 1));
            if (motif == motifs)
                continue;
            std::mt19937 pattern((unsigned)motif * 7919u + seed);
            for (int k = 0; k < 4; k++) {
                rgb colour = {(uint8_t)pattern(), (uint8_t)pattern(), (uint8_t)pattern()};
                int x = (int)(pattern() % 28), y = (int)(pattern() % 28);
                fill(picture, bx * 32 + x, by * 32 + y, 4 + (int)(pattern() % 10),
                     4 + (int)(pattern() % 10), colour);
            }
        }
    return picture;
}

}  // namespace

// The same picture, streamed (not interlaced) and loaded whole through
// SDL_image (interlaced), gives the same tiles and the same output, with
// and without --alpha, for every colour type and bit depth.
TEST(Scale, StreamedAndWholePicturesGiveTheSameTiles)
{
    for (const colour_case &c : colour_cases) {
        SCOPED_TRACE(c.name);
        raw_png picture = colour_case_picture(c);
        for (bool alpha : {false, true}) {
            std::map<std::string, std::string> results[2];
            std::string out[2];
            temp_dir dirs[2];
            for (int interlaced = 0; interlaced < 2; interlaced++) {
                write_raw_png(dirs[interlaced] / "sheet.png", picture, interlaced == 1);
                std::vector<std::string> args = {"-v", "-j", "2", "-o", "out", "sheet.png"};
                if (alpha)
                    args.insert(args.begin(), "--alpha");
                run_result run = run_tilecut(dirs[interlaced].path, args);
                ASSERT_EQ(run.status, 0) << run.err;
                out[interlaced] = run.out;
                results[interlaced] = files_in(dirs[interlaced] / "out");
            }
            EXPECT_EQ(out[0], out[1]) << (alpha ? "with --alpha" : "");
            EXPECT_FALSE(results[0].empty());
            EXPECT_TRUE(results[0] == results[1]) << (alpha ? "with --alpha" : "");
            for (const auto &tile : results[0])
                EXPECT_EQ(read_png_file(dirs[0] / "out/" + tile.first).error, "") << tile.first;
        }
    }
}

// Wider than SDL can hold, and taller: every tile is its block of the
// sheet as libpng decodes it here.
TEST(Scale, SheetsPastSdlsLimitsAreCut)
{
    struct size_case {
        int columns, rows;
    } cases[] = {{1250, 2}, {2, 2188}};  // 40,000 x 64 and 64 x 70,000 (one less: ragged)
    for (const size_case &c : cases) {
        temp_dir dir;
        image picture = block_picture(7, c.columns, c.rows, 40);
        if (c.rows > 2)
            picture = block_picture(8, c.columns, c.rows, 40, 0);
        write_png_file(dir / "sheet.png", picture, png_kind::rgb);
        SCOPED_TRACE(std::to_string(picture.width) + "x" + std::to_string(picture.height));
        run_result run = run_tilecut(dir.path, {"-q", "-o", "out", "sheet.png"});
        ASSERT_EQ(run.status, 0) << run.err;
        png_file decoded = read_png_file(dir / "sheet.png");
        ASSERT_EQ(decoded.error, "");
        expect_tiles(dir / "out", expected_tiles(decoded.picture));
    }
}

// One thread, two or sixteen: the same files byte for byte, the same output,
// the map's flip bits included, with and without flips and rotations (the
// cutting threads find repeats too).
TEST(Scale, AnyNumberOfThreadsWritesTheSameFilesAndOutput)
{
    temp_dir source;
    write_png_file(source / "sheet.png", block_picture(3, 24, 20, 300, 5), png_kind::rgb);
    write_png_file(source / "second.png", block_picture(4, 10, 10, 200), png_kind::rgb);
    for (const char *orientations : {"", "-f", "-r"}) {
        std::string first_out;
        std::map<std::string, std::string> first_files;
        for (const char *jobs : {"1", "2", "16"}) {
            SCOPED_TRACE(std::string("-j ") + jobs + " " + orientations);
            std::string out_dir = source / (std::string("out") + orientations + jobs);
            std::vector<std::string> args = {"-v", "-m", "tmj", "-j", jobs, "-o", out_dir};
            if (*orientations != 0)
                args.push_back(orientations);
            args.insert(args.end(), {"sheet.png", "second.png"});
            run_result run = run_tilecut(source.path, args);
            ASSERT_EQ(run.status, 0) << run.err;
            std::map<std::string, std::string> files = files_in(out_dir);
            if (first_files.empty()) {
                first_out = run.out;
                first_files = files;
                EXPECT_GT(files.size(), 100u);
                continue;
            }
            EXPECT_EQ(run.out, first_out);
            EXPECT_TRUE(files == first_files);
        }
    }
}

namespace {

// An unkeyed hash of a tile's 8-byte words, as tilecut had: multiply by
// the golden ratio, xor-shift by 29 each word, then a final mix. Anyone can
// run it backwards, so distinct tiles that share a hash are easy to make.
const uint64_t golden = 0x9E3779B97F4A7C15ULL;

uint64_t unkeyed_state(uint64_t state, uint64_t word)
{
    state = (state ^ word) * golden;
    return state ^ (state >> 29);
}

uint64_t unkeyed_hash(const std::vector<uint64_t> &words)
{
    uint64_t hash = words.size() * 8 * golden;
    for (uint64_t word : words)
        hash = unkeyed_state(hash, word);
    hash ^= hash >> 32;
    hash *= 0xD6E8FEB86659FD93ULL;
    return hash ^ (hash >> 32);
}

// `count` distinct 32 x 32 RGB tiles, as words, that all have one
// unkeyed_hash: each tile's last word is chosen to bring the state to
// the same value.
std::vector<std::vector<uint64_t>> colliding_tiles(int count)
{
    uint64_t inverse = golden;  // golden * inverse = 1 mod 2^64, by Newton's steps
    for (int i = 0; i < 6; i++)
        inverse *= 2 - golden * inverse;
    const uint64_t target = 0x0123456789ABCDEFULL;
    uint64_t unshifted = target ^ (target >> 29) ^ (target >> 58);
    std::mt19937_64 random(14);
    std::vector<std::vector<uint64_t>> tiles;
    const size_t words = 32 * 32 * 3 / 8;
    for (int k = 0; k < count; k++) {
        std::vector<uint64_t> tile(words);
        tile[0] = (uint64_t)k;  // black pixels, never the key: every tile differs and holds something
        for (size_t i = 1; i + 1 < words; i++)
            tile[i] = random();
        uint64_t state = words * 8 * golden;
        for (size_t i = 0; i + 1 < words; i++)
            state = unkeyed_state(state, tile[i]);
        tile[words - 1] = (unshifted * inverse) ^ state;
        tiles.push_back(tile);
    }
    return tiles;
}

}  // namespace

// A sheet of distinct tiles made to share the unkeyed hash, then each tile
// again: every block is compared with its repeat only, not with all the
// tiles before it (the shim counts the comparisons of a tile's size), and
// the tiles and output are the same on every run, on any number of threads.
TEST(Scale, TilesMadeToShareAHashAreNotComparedWithEachOther)
{
    const int count = 1024, columns = 32;
    std::vector<std::vector<uint64_t>> tiles = colliding_tiles(count);
    for (const std::vector<uint64_t> &tile : tiles)
        ASSERT_EQ(unkeyed_hash(tile), unkeyed_hash(tiles[0]));
    temp_dir dir;
    image sheet(columns * 32, 2 * count / columns * 32, KEY);
    for (int block = 0; block < 2 * count; block++) {
        const uint8_t *bytes = (const uint8_t *)tiles[block % count].data();
        int bx = block % columns, by = block / columns;
        for (int y = 0; y < 32; y++)
            for (int x = 0; x < 32; x++) {
                const uint8_t *p = bytes + (y * 32 + x) * 3;
                sheet.at(bx * 32 + x, by * 32 + y) = rgb{p[0], p[1], p[2]};
            }
    }
    write_png_file(dir / "sheet.png", sheet, png_kind::rgb);
    std::vector<image> expected = expected_tiles(sheet);
    ASSERT_EQ(expected.size(), (size_t)count);
    std::string first_out;
    std::map<std::string, std::string> first_files;
    for (const char *jobs : {"1", "1", "4"}) {
        SCOPED_TRACE(std::string("-j ") + jobs);
        std::string out_dir = dir / "out";
        run_command({"rm", "-rf", out_dir});
        run_options options;
        options.preload = FAULT_SHIM;
        options.env = {"TILECUT_FAULT_COUNT_COMPARES=3072:" + dir / "compares"};
        run_result run = run_tilecut(dir.path, {"-j", jobs, "-o", "out", "sheet.png"}, options);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, "sheet.png: 2048 blocks, 0 empty, 1024 repeats, 1024 tiles written "
                           "(0.png to 1023.png)\n");
        long compares = std::stol(read_file(dir / "compares"));
        EXPECT_GE(compares, count);
        EXPECT_LE(compares, 2 * count) << "tiles compared with tiles they only share a hash with";
        expect_tiles(out_dir, expected);
        std::map<std::string, std::string> files = files_in(out_dir);
        if (first_files.empty()) {
            first_out = run.out;
            first_files = files;
            continue;
        }
        EXPECT_EQ(run.out, first_out);
        EXPECT_TRUE(files == first_files);
    }
}

// A header that claims a huge picture is refused before anything the size
// of it is allocated; a tile set that grows past --memory ends the run with
// the tiles written so far whole.
TEST(Scale, WhatPassesTheMemoryLimitIsRefused)
{
    temp_dir dir;
    // Headers of 2^31 - 1 x 2^31 - 1 and a few bytes of image data: RGBA,
    // and grey cut into 1 x 1 tiles with a map, whose cells alone would
    // take more bytes than a 64-bit count holds.
    struct huge_case {
        const char *name, *colour_type;
        std::vector<std::string> args;
    } cases[] = {
        {"huge.png", "\x06", {"-o", "out", "huge.png"}},
        {"sq.png", "\x00", {"-t", "1", "-m", "tmx", "--memory=4T", "-o", "out", "sq.png"}},
    };
    for (const huge_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string huge = "\x89PNG\r\n\x1a\n";
        auto chunk = [&huge](const std::string &type, const std::string &data) {
            add_png_chunk(&huge, type, data);
        };
        chunk("IHDR", std::string("\x7f\xff\xff\xff\x7f\xff\xff\xff\x08", 9) +
                          std::string(c.colour_type, 1) + std::string("\x00\x00\x00", 3));
        chunk("IDAT", std::string("\x78\x9c\x63\x00\x00\x00\x01\x00\x01", 9));
        chunk("IEND", "");
        write_file(dir / c.name, huge);
        run_result run = run_tilecut(dir.path, c.args);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err.rfind("tilecut: " + std::string(c.name) + ": too big for the memory limit",
                                0),
                  0u) << run.err;
        EXPECT_TRUE(list_dir(dir / "out").empty());
    }

    image picture = block_picture(5, 16, 16, 250);
    write_png_file(dir / "sheet.png", picture, png_kind::rgb);
    // The writers' queue and encoders count too (some 2.9 MiB for the two
    // writers' and the run's), so -j is given: the default grows with the
    // cores. So does the PNG reader (600 KiB, its chunk data and state).
    run_result run = run_tilecut(dir.path, {"-q", "-j", "2", "--memory=4069K", "-o", "small",
                                            "sheet.png"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err.rfind("tilecut: sheet.png: too many distinct tiles for the memory limit", 0),
              0u) << run.err;
    std::vector<image> tiles = expected_tiles(picture);
    std::vector<std::string> names = list_dir(dir / "small");
    ASSERT_GT(names.size(), 10u);
    ASSERT_LT(names.size(), tiles.size());
    tiles.resize(names.size());
    expect_tiles(dir / "small", tiles);
}

// Memory the limit allows but the machine does not have (made small here
// by a limit on the address space): "out of memory", status 1, no abort.
TEST(Scale, MemoryTheMachineLacksEndsTheRunWithAMessage)
{
#ifdef TILECUT_SANITIZED
    GTEST_SKIP() << "a sanitizer reserves more address space than the limit allows, and "
                    "AddressSanitizer reports a failed allocation itself; the normal build runs "
                    "this";
#endif
    temp_dir dir;
    // 2^31 - 1 x 1, grey: two bands of 8 GiB each.
    std::string wide = "\x89PNG\r\n\x1a\n";
    auto chunk = [&wide](const std::string &type, const std::string &data) {
        add_png_chunk(&wide, type, data);
    };
    chunk("IHDR", std::string("\x7f\xff\xff\xff\x00\x00\x00\x01\x08\x00\x00\x00\x00", 13));
    chunk("IDAT", std::string("\x78\x9c\x63\x00\x00\x00\x01\x00\x01", 9));
    chunk("IEND", "");
    write_file(dir / "wide.png", wide);
    run_options small;
    small.address_space_limit = 2L << 30;
    run_result run = run_tilecut(dir.path, {"-j", "2", "--memory=4T", "-o", "out", "wide.png"},
                                 small);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "tilecut: wide.png: out of memory\n");
    EXPECT_TRUE(list_dir(dir / "out").empty());
}

// A sheet that is read whole (an interlaced PNG here) is held to the limit
// from its header, before the image library decodes it: 16383 x 16383
// pixels of a small file, whose picture and RGBA copy would take 1.75 GiB,
// where the machine has 1.5 GiB.
TEST(Scale, APictureReadWholeIsCheckedAgainstTheLimitBeforeItIsDecoded)
{
#ifdef TILECUT_SANITIZED
    GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit; the normal "
                    "build runs this";
#endif
    temp_dir dir;
    const int side = 16383;
    std::string file = "\x89PNG\r\n\x1a\n";
    auto chunk = [&file](const std::string &type, const std::string &data) {
        add_png_chunk(&file, type, data);
    };
    std::string size = {(char)0, (char)0, (char)(side >> 8), (char)(side & 255)};
    chunk("IHDR", size + size + std::string("\x08\x02\x00\x00\x01", 5));
    // Black: every row of the seven passes a filter byte and zeros.
    const int passes[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                              {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    z_stream z = {};
    ASSERT_EQ(deflateInit(&z, 9), Z_OK);
    std::string data, row, out(1 << 20, '\0');
    for (const auto &p : passes) {
        int width = (side - p[0] + p[2] - 1) / p[2], height = (side - p[1] + p[3] - 1) / p[3];
        row.assign(1 + (size_t)width * 3, '\0');
        for (int y = 0; y < height; y++) {
            z.next_in = (Bytef *)&row[0];
            z.avail_in = (uInt)row.size();
            while (z.avail_in > 0) {
                z.next_out = (Bytef *)&out[0];
                z.avail_out = (uInt)out.size();
                deflate(&z, Z_NO_FLUSH);
                data.append(out, 0, out.size() - z.avail_out);
            }
        }
    }
    int result;
    do {
        z.next_out = (Bytef *)&out[0];
        z.avail_out = (uInt)out.size();
        result = deflate(&z, Z_FINISH);
        data.append(out, 0, out.size() - z.avail_out);
    } while (result == Z_OK);
    deflateEnd(&z);
    chunk("IDAT", data);
    chunk("IEND", "");
    write_file(dir / "big.png", file);
    run_options small;
    small.address_space_limit = 3L << 29;
    run_result run = run_tilecut(dir.path, {"-j", "1", "--memory=10M", "-o", "out", "big.png"},
                                 small);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind("tilecut: big.png: too big for the memory limit: 16383 x 16383 pixels "
                            "need 1.8 GiB (", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(", the picture as read and as RGBA 1.7 GiB,"), std::string::npos);
    EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"big.png"});

    // A GIF whose one image is 16000 x 60000 (its reader cannot be refused a
    // picture, so its header is read by tilecut itself).
    std::string gif = "GIF89a";
    auto add = [&gif](unsigned value) { gif += (char)(value & 255), gif += (char)(value >> 8); };
    add(16000), add(60000), gif += std::string("\x80\x00\x00", 3) + std::string(6, '\0');
    gif += ',', add(0), add(0), add(16000), add(60000), gif += '\0';
    gif += std::string("\x02\x02\x44\x01\x00;", 6);  // a clear code, the end code
    write_file(dir / "big.gif", gif);
    run = run_tilecut(dir.path, {"-j", "1", "--memory=10M", "-o", "out", "big.gif"}, small);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err.rfind("tilecut: big.gif: too big for the memory limit: 16000 x 60000 pixels "
                            "need 4.5 GiB (", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(", the picture as read and as RGBA 4.5 GiB,"), std::string::npos);
    EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"big.gif", "big.png"}));
}

// A sheet shorter than a tile (inside its margin) is read in bands of the
// rows it has: a limit just above what those take is enough.
TEST(Scale, ABandHoldsOnlyTheRowsTheSheetHas)
{
    struct short_case {
        int width, height, margin;
    } cases[] = {{100000, 1, 0}, {100004, 7, 2}};
    for (const short_case &c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " margin " +
                     std::to_string(c.margin));
        temp_dir dir;
        image picture(c.width, c.height, KEY);
        // A few distinct tiles, so that the tile set takes little.
        for (int x = c.margin; x < c.width; x += 160)
            fill(picture, x, 0, 1, c.height, rgb{(uint8_t)(x / 160 % 4), 0, 9});
        write_png_file(dir / "sheet.png", picture, png_kind::rgb);
        // Two bands of the rows inside the margin, and 3125 blocks of 32 x 32
        // cut at once: some 11 MB, the queue and encoders of two writers
        // (3 MB) and the PNG reader's rows (2 MB); bands of 32 rows would
        // take 25 MB more.
        run_result run = run_tilecut(dir.path, {"-q", "-j", "2", "--memory=17M", "--margin",
                                                std::to_string(c.margin), "-o", "out",
                                                "sheet.png"});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        png_file decoded = read_png_file(dir / "sheet.png");
        ASSERT_EQ(decoded.error, "");
        image inside(c.width - 2 * c.margin, c.height - 2 * c.margin, KEY);
        for (int y = 0; y < inside.height; y++)
            for (int x = 0; x < inside.width; x++)
                inside.at(x, y) = decoded.picture.at(x + c.margin, y + c.margin);
        expect_tiles(dir / "out", expected_tiles(inside));
    }
}

// A streamed PNG's reader holds rows of the file beside the bands, and a
// preview's writer rows of the preview beside its painter's: both grow with
// the sheet's width and count against --memory, which the run ends before
// passing, naming what it would hold; the same runs with room succeed.
TEST(Scale, AStreamedSheetsReaderAndAPreviewsWriterCountAgainstTheLimit)
{
    temp_dir dir;
    // One row of a million pixels in 1024 x 1 tiles: the two bands of the row
    // and its blocks take 10.5 MiB; ISA-L's reader holds three rows of the
    // file and one of zeros beside its chunk data and its walk of the
    // stream, 11.9 MiB; a preview's painter and writer each some 7 and 6 MiB
    // more.
    image picture(1000000, 1, KEY);
    for (int x = 0; x < picture.width; x += 160000)
        picture.at(x, 0) = rgb{(uint8_t)(x / 160000), 0, 9};
    write_png_file(dir / "line.png", picture, png_kind::rgb);
    std::vector<std::string> tile_names;
    for (int k = 0; k < 7; k++)
        tile_names.push_back(std::to_string(k) + ".png");
    std::sort(tile_names.begin(), tile_names.end());
    struct limit_case {
        const char *name;
        std::vector<std::string> args;
        const char *refusal;  // how the message starts, or NULL
        const char *part;     // a part of what it names, or NULL
        bool tiles, preview;  // what is left
    } cases[] = {
        {"the reader's rows pass it", {"--memory=20M"}, "line.png: too big for the memory limit: ",
         ", the PNG reader's rows 11.9 MiB,", false, false},
        {"they fit", {"--memory=24M"}, NULL, NULL, true, false},
        {"the preview's writer passes it", {"--preview", "--memory=24M"},
         "out/line.preview.png: too big for the memory limit: ", NULL, true, false},
        {"it fits", {"--preview", "--memory=28M"}, NULL, NULL, true, true},
    };
    for (const limit_case &c : cases) {
        SCOPED_TRACE(c.name);
        run_command({"rm", "-rf", dir / "out"});
        std::vector<std::string> args = {"-q", "-j", "1", "-t", "1024x1", "-o", "out"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back("line.png");
        run_result run = run_tilecut(dir.path, args);
        if (c.refusal != NULL) {
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.err.rfind("tilecut: " + std::string(c.refusal), 0), 0u) << run.err;
            if (c.part != NULL) {
                EXPECT_NE(run.err.find(c.part), std::string::npos) << run.err;
            }
        } else {
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(run.err, "");
        }
        std::vector<std::string> left = tile_names;
        if (c.preview)
            left.push_back("line.preview.png");
        EXPECT_EQ(list_dir(dir / "out"), c.tiles ? left : std::vector<std::string>{});
        for (int k = 0; k < 7 && c.tiles; k++) {
            // Tile k is the block with the kth mark: 1024 x 1, the key but for it.
            image tile(1024, 1, KEY);
            tile.at(k * 160000 % 1024, 0) = rgb{(uint8_t)k, 0, 9};
            png_file written = read_png_file(dir / ("out/" + std::to_string(k) + ".png"));
            ASSERT_EQ(written.error, "") << k;
            EXPECT_TRUE(written.picture == tile) << k << ".png differs from its block";
        }
        if (c.preview) {
            EXPECT_EQ(read_png_file(dir / "out/line.preview.png").error, "");
        }
    }
}

// --memory counts what the run holds that grows with its input: the block
// maps of every sheet cut so far, kept for the maps, and the tiles waiting
// for the writers. A run that would pass the limit ends before it does, with
// what it wrote whole and no map; the same run within the limit succeeds.
TEST(Scale, WhatTheMapsAndTheWritersHoldCountsAgainstTheLimit)
{
    temp_dir dir;
    // 1 x 1 tiles: 2048 x 2048 cells, of a byte while the tiles are fewer
    // than 32: 4 MiB a map, and little else (two bands of one row, tiles of
    // 3 bytes) but the encoders of two writers and the run (2.9 MiB) and the
    // PNG reader (0.6 MiB).
    write_png_file(dir / "a.png", image(2048, 2048, rgb{10, 20, 30}), png_kind::rgb);
    write_png_file(dir / "b.png", image(2048, 2048, rgb{10, 20, 30}), png_kind::rgb);
    // 40 distinct tiles first: at the 32nd the cells widen to 2 bytes, and
    // 4 MiB and 8 MiB are held while they do.
    image many(2048, 2048, rgb{200, 200, 200});
    for (int x = 0; x < 40; x++)
        many.at(x, 0) = rgb{(uint8_t)x, 1, 2};
    write_png_file(dir / "many.png", many, png_kind::rgb);
    std::vector<std::string> first_31, all_41 = {"many.tmx", "tiles.tsx"};
    for (int n = 0; n < 41; n++)
        (n < 31 ? first_31 : all_41).push_back(std::to_string(n) + ".png");
    all_41.insert(all_41.end(), first_31.begin(), first_31.end());
    std::sort(first_31.begin(), first_31.end());
    std::sort(all_41.begin(), all_41.end());
    // Tiles of 512 x 512, two distinct, 768 KiB each: the bands, the tile
    // set and one writer take some 10 MiB, eight writers' queue about 100 MiB more.
    image big(512, 1024, rgb{1, 2, 3});
    fill(big, 0, 512, 512, 512, rgb{4, 5, 6});
    write_png_file(dir / "big.png", big, png_kind::rgb);
    struct limit_case {
        const char *name;
        std::vector<std::string> args;
        const char *refusal;  // how the message starts, or NULL
        std::vector<std::string> files;
    } cases[] = {
        {"the second map's cells pass it",
         {"-t", "1", "-m", "tmj", "--memory=10M", "a.png", "b.png"},
         "b.png: too big for the memory limit: ", {"0.png"}},
        {"both maps fit",
         {"-t", "1", "-m", "tmj", "--memory=12M", "a.png", "b.png"},
         NULL, {"0.png", "a.tmj", "b.tmj", "tiles.tsj"}},
        {"the cells widen past it",
         {"-t", "1", "-m", "tmx", "--memory=12M", "many.png"},
         "many.png: too many distinct tiles for the memory limit: ", first_31},
        {"they widen within it",
         {"-t", "1", "-m", "tmx", "--memory=16M", "many.png"}, NULL, all_41},
        {"eight writers' queue passes it",
         {"-j", "8", "-t", "512", "--memory=32M", "big.png"},
         "big.png: too big for the memory limit: ", {}},
        {"one writer's fits",
         {"-j", "1", "-t", "512", "--memory=32M", "big.png"}, NULL, {"0.png", "1.png"}},
    };
    int n = 0;
    for (const limit_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = dir / ("out" + std::to_string(n++));
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), {"-q", "-o", out});
        if (std::find(args.begin(), args.end(), "-j") == args.end())
            args.insert(args.begin(), {"-j", "2"});
        run_result run = run_tilecut(dir.path, args);
        EXPECT_EQ(run.out, "");
        if (c.refusal != NULL) {
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.err.rfind("tilecut: " + std::string(c.refusal), 0), 0u) << run.err;
        } else {
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(run.err, "");
        }
        EXPECT_EQ(list_dir(out), c.files);
    }
    // The widened map is right: the 40 tiles, then the rest.
    std::string map = read_file(dir / "out3/many.tmx");
    std::string first_row;
    for (int x = 0; x < 2048; x++)
        first_row += std::to_string(x < 40 ? x + 1 : 41) + ",";
    EXPECT_NE(map.find("<data encoding=\"csv\">\n" + first_row + "\n41,41,"), std::string::npos);
    EXPECT_NE(map.find(",41,41\n  </data>"), std::string::npos);
}

// A map is written as its text is made: a run whose limit holds the cells,
// on a machine (made small by a limit on the address space) with room for
// little more, writes its map whole. Held whole, the text took three times
// its size, beside two copies of the cells of 4 bytes.
TEST(Scale, AMapIsWrittenAsItsTextIsMade)
{
#ifdef TILECUT_SANITIZED
    GTEST_SKIP() << "a sanitizer reserves more address space than the limit allows; the normal "
                    "build runs this";
#endif
    temp_dir dir;
    // 4096 x 2048 cells of a byte: 8 MiB, and 16 MiB of map text.
    write_png_file(dir / "wide.png", image(4096, 2048, rgb{10, 20, 30}), png_kind::rgb);
    run_options small;
    small.address_space_limit = 120L << 20;
    small.env = {"MALLOC_ARENA_MAX=1"};  // no arena a thread, each a reservation of its own
    run_result run = run_tilecut(dir.path, {"-q", "-j", "1", "-t", "1", "-m", "tmx",
                                            "--memory=40M", "-o", "out", "wide.png"},
                                 small);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    std::string map = read_file(dir / "out/wide.tmx");
    std::string row;
    for (int x = 0; x < 4096; x++)
        row += "1,";
    std::string cells;
    for (int y = 0; y < 2048; y++)
        cells += row + "\n";
    cells.erase(cells.size() - 2, 1);  // no comma after the last cell
    EXPECT_NE(map.find("<data encoding=\"csv\">\n" + cells + "  </data>"), std::string::npos);
}

// A streamed PNG that ends early: the tiles of the bands read whole stay,
// then the reason, status 1.
TEST(Scale, ATruncatedStreamedSheetKeepsTheTilesOfWholeBands)
{
    temp_dir dir;
    // Noise, which does not compress: half the file holds about half the rows.
    image picture = block_picture(11, 8, 10, 1000);
    std::mt19937 noise(5);
    for (rgb &p : picture.pixels)
        if (!(p == KEY))
            p = {(uint8_t)noise(), (uint8_t)noise(), (uint8_t)noise()};
    write_png_file(dir / "whole.png", picture, png_kind::rgb);
    std::string bytes = read_file(dir / "whole.png");
    write_file(dir / "sheet.png", bytes.substr(0, bytes.size() / 2));

    // How many rows libpng can decode of what is left.
    int rows_read = 0;
    {
        FILE *file = fopen((dir / "sheet.png").c_str(), "rb");
        ASSERT_NE(file, nullptr);
        png_structp png = png_create_read_struct(
            PNG_LIBPNG_VER_STRING, NULL, [](png_structp p, png_const_charp) { png_longjmp(p, 1); },
            [](png_structp, png_const_charp) {});
        png_infop info = png_create_info_struct(png);
        std::vector<png_byte> row((size_t)picture.width * 3);
        volatile int rows = 0;
        if (setjmp(png_jmpbuf(png)) == 0) {
            png_init_io(png, file);
            png_read_info(png, info);
            for (int y = 0; y < picture.height; y++) {
                png_read_row(png, row.data(), NULL);
                rows = y + 1;
            }
        }
        png_destroy_read_struct(&png, &info, NULL);
        fclose(file);
        rows_read = rows;
    }
    ASSERT_GT(rows_read, 64);
    ASSERT_LT(rows_read, picture.height);

    run_result run = run_tilecut(dir.path, {"-q", "-j", "4", "-o", "out", "sheet.png"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err.rfind("tilecut: sheet.png: ", 0), 0u) << run.err;
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
    expect_tiles(dir / "out", expected_tiles(picture, rows_read / 32));
}

// A PNG's chunks after its signature, as type and data.
std::vector<std::pair<std::string, std::string>> png_chunks_of(const std::string &file)
{
    std::vector<std::pair<std::string, std::string>> chunks;
    for (size_t at = 8; at + 12 <= file.size();) {
        uint32_t length = (uint32_t)(uint8_t)file[at] << 24 | (uint32_t)(uint8_t)file[at + 1] << 16 |
                          (uint32_t)(uint8_t)file[at + 2] << 8 | (uint8_t)file[at + 3];
        chunks.push_back({file.substr(at + 4, 4), file.substr(at + 8, length)});
        at += 12 + length;
    }
    return chunks;
}

// Cuts `name` in `dir` as a streamed sheet, and through libpng alone
// (TILECUT_PNG_READER=libpng), and expects the same status, output, message
// and tiles, byte for byte; returns the first run.
run_result expect_cut_as_by_libpng_alone(const std::string &dir, const std::string &name,
                                         const std::vector<std::string> &flags = {})
{
    run_options libpng_only;
    libpng_only.env = {"TILECUT_PNG_READER=libpng"};
    auto arguments = [&](const std::string &out) {
        std::vector<std::string> all = {"-q", "-j", "2", "-o", out};
        all.insert(all.end(), flags.begin(), flags.end());
        all.push_back(name);
        return all;
    };
    run_result expected = run_tilecut(dir, arguments(name + ".libpng"), libpng_only);
    // Output directories named alike in length: the writers' queue, which a
    // message may count, holds tile paths.
    run_result run = run_tilecut(dir, arguments(name + ".itself"));
    EXPECT_EQ(run.status, expected.status);
    EXPECT_EQ(run.out, expected.out);
    EXPECT_EQ(run.err, expected.err);
    std::vector<std::string> tiles = list_dir(dir + "/" + name + ".itself");
    EXPECT_EQ(tiles, list_dir(dir + "/" + name + ".libpng"));
    for (const std::string &tile : tiles)
        EXPECT_EQ(read_file(dir + "/" + name + ".itself/" + tile),
                  read_file(dir + "/" + name + ".libpng/" + tile))
            << tile;
    return run;
}

// A sheet rewritten in place as a wider picture while it is read: when the
// fast reader leaves it to libpng, the header libpng reads again is the
// new one, and the run ends there rather than reading its rows into the old
// one's bands (the sheet's zlib window is under 32K, which the fast reader
// does not take).
TEST(Scale, ASheetRewrittenAsLibpngTakesOverEndsTheRun)
{
    temp_dir dir;
    const int width = 64, height = 48;
    std::string raw;
    for (int y = 0; y < height; y++) {
        raw += '\0';
        for (int x = 0; x < width * 3; x++)
            raw += (char)(x * 7 + y * 13);
    }
    z_stream z = {};
    ASSERT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 10, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string stream(deflateBound(&z, raw.size()), '\0');
    z.next_in = (Bytef *)raw.data();
    z.avail_in = (uInt)raw.size();
    z.next_out = (Bytef *)&stream[0];
    z.avail_out = (uInt)stream.size();
    ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    stream.resize(z.total_out);
    deflateEnd(&z);
    ASSERT_NE((uint8_t)stream[0], 0x78) << "the window is the full one";
    std::string file = std::string("\x89PNG\r\n\x1a\n", 8), header;
    for (uint32_t side : {(uint32_t)width, (uint32_t)height})
        for (int shift = 24; shift >= 0; shift -= 8)
            header += (char)(side >> shift);
    header += std::string("\x08\x02\x00\x00\x00", 5);
    add_png_chunk(&file, "IHDR", header);
    add_png_chunk(&file, "IDAT", stream);
    add_png_chunk(&file, "IEND", "");
    write_file(dir / "sheet.png", file);
    write_file(dir / "kept.png", file);
    run_result whole = run_tilecut(dir.path, {"-q", "-t", "16", "-o", "whole", "kept.png"});
    ASSERT_EQ(whole.status, 0) << whole.err;
    write_png_file(dir / "wider.png", image(width * 4, height, rgb{9, 8, 7}), png_kind::rgb);
    run_options options;
    options.preload = FAULT_SHIM;
    options.env = {"TILECUT_FAULT_READ_INFO=2", "TILECUT_FAULT_DO=rewrite",
                   "TILECUT_FAULT_PATH=sheet.png", "TILECUT_FAULT_SOURCE=wider.png"};
    run_result run = run_tilecut(dir.path, {"-q", "-t", "16", "-o", "out", "sheet.png"}, options);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "tilecut: sheet.png: changed since the run began\n");
    // Blocks cut before libpng took over may hold either picture's rows, as
    // in any sheet changed while it is read; none is past the old one's.
    EXPECT_LT(list_dir(dir / "out").size(), list_dir(dir / "whole").size());
}

// A streamed sheet's image data is read without libpng's inflate, and
// whatever is wrong with it ends the run as libpng would end it: the same
// tiles, the same message at the same band, the same status, as a run
// that reads it through libpng alone (TILECUT_PNG_READER=libpng).
TEST(Scale, ADamagedStreamedSheetEndsAsLibpngEndsIt)
{
    temp_dir dir;
    image picture = block_picture(12, 8, 10, 1000);
    std::mt19937 noise(6);
    for (rgb &p : picture.pixels)
        if (!(p == KEY) && noise() % 4 == 0)
            p = {(uint8_t)noise(), (uint8_t)noise(), (uint8_t)noise()};
    write_png_file(dir / "whole.png", picture, png_kind::rgb);
    std::string whole = read_file(dir / "whole.png");
    auto chunks = png_chunks_of(whole);
    std::string stream;
    for (const auto &chunk : chunks)
        if (chunk.first == "IDAT")
            stream += chunk.second;
    ASSERT_GT(stream.size(), 12000u);
    std::string head = whole.substr(0, 8);
    add_png_chunk(&head, "IHDR", chunks[0].second);
    // The stream cut into IDATs of 4000 bytes, the `changed` one's data or
    // CRC changed; between them, `between`.
    auto rebuilt = [&](const std::string &data, int changed, bool crc, size_t at,
                       const std::string &between) {
        std::string file = head;
        for (size_t i = 0, n = 0; i < data.size(); i += 4000, n++) {
            std::string piece = data.substr(i, 4000), chunk;
            if ((int)n == changed && !crc)
                piece[at % piece.size()] ^= 0x20;
            add_png_chunk(&chunk, "IDAT", piece);
            if ((int)n == changed && crc)
                chunk[chunk.size() - 1] ^= 1;
            file += chunk + (n == 0 ? between : "");
        }
        add_png_chunk(&file, "IEND", "");
        return file;
    };
    std::string empty_idat, text, bad_text;
    add_png_chunk(&empty_idat, "IDAT", "");
    add_png_chunk(&text, "tEXt", std::string("note\0hi", 7));
    bad_text = text;
    bad_text[bad_text.size() - 1] ^= 1;
    std::string adler = stream;
    adler[adler.size() - 2] ^= 1;
    int last = (int)((stream.size() - 1) / 4000);
    struct damage_case {
        const char *name;
        std::string bytes;
        const char *message;  // libpng's own, or NULL for a whole cut
    } cases[] = {
        {"many IDATs and empty ones", rebuilt(stream, -1, false, 0, empty_idat + empty_idat), NULL},
        {"a bad CRC on an ancillary chunk", rebuilt(stream, -1, false, 0, "") , NULL},
        {"a bad CRC on the third IDAT", rebuilt(stream, 2, true, 0, ""), "IDAT: CRC error"},
        {"a bad CRC on the last IDAT", rebuilt(stream, last, true, 0, ""), "IDAT: CRC error"},
        {"deflate data changed", rebuilt(stream, 1, false, 1234, ""), NULL},
        {"a bad Adler-32", rebuilt(adler, -1, false, 0, ""), "IDAT: incorrect data check"},
        {"a tEXt between IDATs", rebuilt(stream, -1, false, 0, text), "Not enough image data"},
        {"cut in the data", rebuilt(stream, -1, false, 0, "").substr(0, 9000),
         "the file ends early"},
    };
    // The ancillary chunk comes before the data: libpng warns and goes on.
    cases[1].bytes = head + bad_text + rebuilt(stream, -1, false, 0, "").substr(head.size());
    // A block whose literal/length code leaves a code unused, which zlib
    // refuses as it reads the header, in IDATs of 100 bytes; and a flat
    // sheet's stream cut inside its last IDAT, where zlib holds the next
    // row but libpng asks for the next chunk first.
    std::string rows_of_sheet;
    std::mt19937 specks(3);
    for (int y = 0; y < 64; y++) {
        rows_of_sheet += '\0';
        for (int x = 0; x < 16 * 3; x++) {
            int speck = specks() % 40 == 0 ? (int)(specks() % 5) : 0;
            rows_of_sheet += (char)((x / 12 + y / 4) % 3 * 60 + speck);
        }
    }
    std::string small_head = whole.substr(0, 8), small_header;
    for (uint32_t side : {16u, 64u})
        for (int shift = 24; shift >= 0; shift -= 8)
            small_header += (char)(side >> shift);
    small_header += std::string("\x08\x02\x00\x00\x00", 5);
    add_png_chunk(&small_head, "IHDR", small_header);
    auto in_idats = [&](const std::string &data, size_t piece) {
        std::string file = small_head;
        for (size_t i = 0; i < data.size(); i += piece)
            add_png_chunk(&file, "IDAT", data.substr(i, piece));
        add_png_chunk(&file, "IEND", "");
        return file;
    };
    std::string incomplete = one_dynamic_block(rows_of_sheet, literal_lengths_for(true), {1});
    uLongf flat_size = compressBound(rows_of_sheet.size());
    std::string flat(flat_size, '\0');
    ASSERT_EQ(compress2((Bytef *)&flat[0], &flat_size, (const Bytef *)rows_of_sheet.data(),
                        rows_of_sheet.size(), 6),
              Z_OK);
    flat.resize(flat_size);
    std::vector<damage_case> small_cases = {
        {"an incomplete literal/length code", in_idats(incomplete, 100),
         "IDAT: invalid literal/lengths set"},
    };
    for (size_t at = (flat.size() - 1) / 100 * 100; at < flat.size(); at++)
        small_cases.push_back({"a stream cut in its last IDAT", in_idats(flat.substr(0, at), 100),
                               "Not enough image data"});
    int n = 0;
    for (const damage_case &c : small_cases) {
        SCOPED_TRACE(c.name);
        std::string name = "small" + std::to_string(n++) + ".png";
        write_file(dir / name, c.bytes);
        run_result run = expect_cut_as_by_libpng_alone(dir.path, name, {"-t", "16x4"});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "tilecut: " + name + ": " + c.message + "\n");
    }
    n = 0;
    for (const damage_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string name = "sheet" + std::to_string(n++) + ".png";
        write_file(dir / name, c.bytes);
        run_result run = expect_cut_as_by_libpng_alone(dir.path, name);
        if (c.message != NULL) {
            EXPECT_EQ(run.err, "tilecut: " + name + ": " + c.message + "\n");
        }
    }
}

// So is every PNG of the corpus of broken inputs that fuzzing starts from
// (broken for SDL_image; some stream well).
TEST(Scale, EveryBrokenPngOfTheCorpusIsCutAsByLibpngAlone)
{
    temp_dir dir;
    std::istringstream cases(read_file(std::string(CORPUS_DIR) + "/cases"));
    std::string line;
    int pngs = 0;
    while (std::getline(cases, line)) {
        std::string path = line.substr(0, line.find(' '));
        if (path.empty() || path[0] == '#' || path.size() < 4 ||
            path.compare(path.size() - 4, 4, ".png") != 0)
            continue;
        SCOPED_TRACE(path);
        std::string name = "sheet" + std::to_string(pngs++) + ".png";
        write_file(dir / name, read_file(std::string(CORPUS_DIR) + "/" + path));
        expect_cut_as_by_libpng_alone(dir.path, name);
    }
    EXPECT_GT(pngs, 20);
}

// The tiles a verbose log says were written, in its order; a line cut
// short at the end does not count.
std::vector<std::string> tiles_named_written(const std::string &log)
{
    std::vector<std::string> names;
    std::istringstream lines(log.substr(0, log.rfind('\n') + 1));
    std::string line;
    const std::string marker = " written as ";
    while (std::getline(lines, line)) {
        size_t at = line.rfind(marker);
        if (at != std::string::npos)
            names.push_back(line.substr(at + marker.size()));
    }
    return names;
}

// Killed inside the k-th write of a temporary file, a run on sixteen
// threads leaves every N.png a whole tile of the run; a signal it can catch
// also leaves no temporary file, whichever thread was writing, and its
// verbose log names exactly the tiles on disk, numbered without a gap.
TEST(Scale, AKilledRunLeavesOnlyWholeTiles)
{
    temp_dir dir;
    write_png_file(dir / "sheet.png", block_picture(9, 32, 32, 900), png_kind::rgb);
    run_result reference = run_tilecut(dir.path, {"-v", "-j", "1", "-o", "reference", "sheet.png"});
    ASSERT_EQ(reference.status, 0) << reference.err;
    ASSERT_EQ(tiles_named_written(reference.out).size(), list_dir(dir / "reference").size());
    struct kill_case {
        int signal_number, write_number;
    } cases[] = {{SIGKILL, 1}, {SIGKILL, 9}, {SIGKILL, 150}, {SIGKILL, 700},
                 {SIGTERM, 3}, {SIGTERM, 400}, {SIGINT, 77}, {SIGQUIT, 20},
                 {SIGUSR1, 333}, {SIGHUP, 600}};
    for (const kill_case &c : cases) {
        SCOPED_TRACE("signal " + std::to_string(c.signal_number) + " in write " +
                     std::to_string(c.write_number));
        std::string out_dir = dir / ("out" + std::to_string(c.signal_number) + "-" +
                                     std::to_string(c.write_number));
        run_options options;
        options.preload = FAULT_SHIM;
        options.env = {"TILECUT_FAULT_SIGNAL=" + std::to_string(c.signal_number),
                       "TILECUT_FAULT_WRITE=" + std::to_string(c.write_number)};
        run_result run = run_tilecut(dir.path, {"-v", "-j", "16", "-o", out_dir, "sheet.png"},
                                     options);
        EXPECT_EQ(run.signal, c.signal_number) << run.err;
        // The same lines as any other run's: only the end is missing.
        EXPECT_EQ(reference.out.compare(0, run.out.size(), run.out), 0) << run.out;
        if (c.signal_number != SIGKILL) {
            EXPECT_TRUE(run.out.empty() || run.out.back() == '\n') << run.out;
        }
        std::vector<std::string> named = tiles_named_written(run.out);
        for (size_t i = 0; i < named.size(); i++)
            EXPECT_EQ(named[i], std::to_string(i) + ".png");
        std::vector<std::string> whole;
        for (const std::string &name : list_dir(out_dir)) {
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) {
                EXPECT_EQ(c.signal_number, SIGKILL) << name << " was left behind";
                continue;
            }
            EXPECT_EQ(read_file(out_dir + "/" + name), read_file(dir / "reference/" + name))
                << name;
            whole.push_back(name);
        }
        EXPECT_LT(whole.size(), list_dir(dir / "reference").size());
        std::sort(named.begin(), named.end());
        if (c.signal_number != SIGKILL) {
            EXPECT_EQ(whole, named);
        } else {
            // SIGKILL cannot be caught: the last lines may be lost or cut
            // short, and tiles after them may be there, but what the log
            // names is on disk.
            EXPECT_TRUE(std::includes(whole.begin(), whole.end(), named.begin(), named.end()));
        }
    }
}

// Standard output to a reader that has stopped reading: once the pipe is
// full and the run sleeps on it, a signal from outside still ends the run,
// as that signal, with its temporary files removed. Nothing reads the pipe
// until the run has ended.
TEST(Scale, ASignalEndsARunBlockedOnItsOutput)
{
    temp_dir dir;
    // 16,384 blocks of 4 x 4, a line each: some 600 KB of lines.
    write_png_file(dir / "sheet.png", image(512, 512, rgb{10, 20, 30}), png_kind::rgb);
    started_run run = start_tilecut(dir.path, {"-v", "-t", "4", "-o", "out", "sheet.png"});
    int capacity = fcntl(run.out, F_GETPIPE_SZ);
    ASSERT_GT(capacity, 0);
    // Full, and the run's thread asleep (on the pipe, as nothing else waits long).
    std::string stat_path = "/proc/" + std::to_string(run.pid) + "/task/" +
                            std::to_string(run.pid) + "/stat";
    for (;;) {
        int queued = 0;
        ASSERT_EQ(ioctl(run.out, FIONREAD, &queued), 0);
        std::string stat = read_file(stat_path);
        size_t after_name = stat.rfind(')');
        ASSERT_NE(after_name, std::string::npos) << "the run ended: " << stat_path;
        if (queued >= capacity && stat.compare(after_name, 3, ") S") == 0)
            break;
        sched_yield();
    }
    int process = (int)syscall(SYS_pidfd_open, run.pid, 0);
    if (process < 0) {
        kill(run.pid, SIGKILL);
        finish_tilecut(run);
        GTEST_SKIP() << "no pidfd_open here (Linux 5.3 or later): " << strerror(errno);
    }
    ASSERT_EQ(kill(run.pid, SIGTERM), 0);
    // Bounded only so that a run that never ends fails the test rather than hangs it.
    struct pollfd end = {process, POLLIN, 0};
    bool ended = poll(&end, 1, 60000) == 1;
    close(process);
    int status = 0;
    if (ended) {
        waitpid(run.pid, &status, 0);
    } else {
        kill(run.pid, SIGKILL);
        waitpid(run.pid, &status, 0);
        ADD_FAILURE() << "the run was still blocked on its output a minute after SIGTERM";
    }
    run_result result = finish_tilecut(run);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_EQ(result.out.rfind("sheet.png: block at 0,0 written as 0.png\n", 0), 0u);
    for (const std::string &name : list_dir(dir / "out"))
        EXPECT_EQ(name.find(".tmp"), std::string::npos) << name << " was left behind";
}

// A tile goes to a file with no name, linked into place by its descriptor;
// where the kernel refuses that (before Linux 6.10, to a process without the
// privilege), through /proc; where neither can be (no /proc mounted), through
// a named temporary file renamed into place. Each way leaves the same files,
// on one thread and on four, a file there replaced and none other left.
struct link_ways {
    bool unnamed = false, by_descriptor = false, through_proc = false;
};

// How this machine, for this user, can name an unnamed file in `dir`.
link_ways link_ways_in(const std::string &dir)
{
    link_ways ways;
    std::string name = dir + "/probe";
    for (int way = 0; way < 2; way++) {
        int fd = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
        if (fd < 0)
            return ways;
        ways.unnamed = true;
        std::string from = "/proc/self/fd/" + std::to_string(fd);
        bool linked = way == 0 ? linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0
                               : linkat(AT_FDCWD, from.c_str(), AT_FDCWD, name.c_str(),
                                        AT_SYMLINK_FOLLOW) == 0;
        (way == 0 ? ways.by_descriptor : ways.through_proc) = linked;
        close(fd);
        unlink(name.c_str());
    }
    return ways;
}

TEST(Scale, EveryWayOfNamingATileLeavesTheSameFiles)
{
    image picture = block_picture(31, 8, 6, 30);
    std::vector<image> tiles = expected_tiles(picture);
    ASSERT_GT(tiles.size(), 8u);
    temp_dir probe;
    link_ways here = link_ways_in(probe.path);
    if (!here.unnamed)
        GTEST_SKIP() << "the temporary directory's file system makes no unnamed files";
    // Without the shim's refusals, the way the kernel allows here.
    const char *proc = here.through_proc ? "path" : nullptr;
    struct way_case {
        const char *link, *linked_by;
    } ways[] = {{"", here.by_descriptor ? "descriptor" : proc}, {"proc", proc}, {"none", nullptr}};
    std::map<std::string, std::string> first;
    for (const way_case &way : ways)
        for (const char *jobs : {"1", "4"}) {
            SCOPED_TRACE(std::string("TILECUT_FAULT_LINK=") + way.link + ", -j " + jobs);
            temp_dir dir;
            write_png_file(dir / "sheet.png", picture, png_kind::rgb);
            ASSERT_EQ(mkdir((dir / "out").c_str(), 0755), 0);
            write_file(dir / "out/3.png", "an older file");
            run_options options;
            options.preload = FAULT_SHIM;
            options.env = {"TILECUT_FAULT_LINK=" + std::string(way.link),
                           "TILECUT_FAULT_LINK_REPORT=" + (dir / "links")};
            run_result run = run_tilecut(dir.path, {"-q", "-j", jobs, "-o", "out", "sheet.png"},
                                         options);
            ASSERT_EQ(run.status, 0) << run.err;
            expect_tiles(dir / "out", tiles);
            std::map<std::string, std::string> files = files_in(dir / "out");
            if (first.empty())
                first = files;
            EXPECT_TRUE(files == first) << "other bytes than the first way's";
            // Each tile linked once, 3.png to a temporary name renamed over it.
            std::string expected;
            for (size_t i = 0; way.linked_by != nullptr && i < tiles.size(); i++)
                expected += std::string(way.linked_by) + "\n";
            EXPECT_EQ(access((dir / "links").c_str(), F_OK) == 0 ? read_file(dir / "links") : "",
                      expected);
        }
}

// A run that ends at once while a writer is about to make a named
// temporary file (no O_TMPFILE here): the removal waits for it, so the file
// is removed too, even if made only after the removal began. The run ends
// on a crash of its own thread (a SIGSEGV sent to it alone), which waits for
// nothing, while the writer is held.
// The writer is let go only once the removal sleeps waiting for it, however
// long that takes: a removal that gave up waiting after a while would leave
// the file.
TEST(Scale, AFileMadeWhileTheRunEndsIsRemovedToo)
{
    temp_dir dir, fifos;
    write_png_file(dir / "sheet.png", block_picture(21, 4, 1, 4), png_kind::rgb);
    write_png_file(dir / "later.png", block_picture(22, 2, 2, 4), png_kind::interlaced);
    for (const char *name : {"held", "go", "waiting"})
        ASSERT_EQ(mkfifo((fifos / name).c_str(), 0600), 0);
    run_options options;
    options.preload = FAULT_SHIM;
    options.env = {"TILECUT_FAULT_TMPFILE=off", "TILECUT_FAULT_CREATE_HOLD=" + fifos.path,
                   "TILECUT_FAULT_WAIT_REPORT=" + (fifos / "waiting")};
    started_run run =
        start_tilecut(dir.path, {"-q", "-j", "2", "-o", "out", "sheet.png", "later.png"}, options);
    char byte;
    int held = open((fifos / "held").c_str(), O_RDONLY);
    ASSERT_EQ(read(held, &byte, 1), 1) << "no byte from held";
    close(held);
    // The run's thread has the process's id.
    ASSERT_EQ(syscall(SYS_tgkill, run.pid, run.pid, SIGSEGV), 0);
    // The removal's wait, or the end of the run (standard output closes).
    int waiting = open((fifos / "waiting").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(waiting, 0);
    struct pollfd either[2] = {{waiting, POLLIN, 0}, {run.out, POLLIN, 0}};
    while (poll(either, 2, -1) < 0 && errno == EINTR)
        continue;
    bool waited = (either[0].revents & POLLIN) && read(waiting, &byte, 1) == 1;
    close(waiting);
    EXPECT_TRUE(waited) << "the run ended without waiting for the file being made";
    // The writer waits with "go" open, unless the run is over.
    int go = open((fifos / "go").c_str(), O_WRONLY | O_NONBLOCK);
    if (waited) {
        EXPECT_GE(go, 0) << strerror(errno);
    }
    if (go >= 0) {
        EXPECT_EQ(write(go, "x", 1), 1);
        close(go);
    }
    run_result result = finish_tilecut(run);
    EXPECT_EQ(result.signal, SIGSEGV) << result.err;
    for (const std::string &name : list_dir(dir / "out"))
        EXPECT_EQ(name.find(".tmp"), std::string::npos) << name << " was left behind";
}

namespace {

// A sheet of `columns` x `rows` blocks of noise: every block a distinct
// tile of some 3 KB, which does not compress.
image noise_picture(unsigned seed, int columns, int rows)
{
    image picture(columns * 32, rows * 32, KEY);
    std::mt19937 noise(seed);
    for (rgb &p : picture.pixels)
        p = {(uint8_t)noise(), (uint8_t)noise(), (uint8_t)noise()};
    return picture;
}

// The names in `dir` are 0.png to N-1.png, each the tile expected of it,
// and no temporary file is left: N.
size_t expect_first_tiles(const std::string &dir, const std::vector<image> &tiles)
{
    std::vector<std::string> names = list_dir(dir);
    for (const std::string &name : names)
        EXPECT_EQ(name.find(".tmp"), std::string::npos) << name << " was left behind";
    EXPECT_LE(names.size(), tiles.size());
    std::vector<image> first(tiles.begin(), tiles.begin() + std::min(names.size(), tiles.size()));
    expect_tiles(dir, first);
    return names.size();
}

size_t lines_with(const std::string &text, const std::string &part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        count++;
    return count;
}

}  // namespace

// A later sheet that the image library crashes on (a GIF image of height
// zero) ends the run at once, but only once every tile of the sheets before
// it is on disk and its line printed: any number of threads leaves what one
// leaves.
TEST(Scale, ACrashOnALaterSheetFindsWhatOneThreadLeaves)
{
    temp_dir dir;
    image first = block_picture(31, 24, 20, 300, 5);
    write_png_file(dir / "sheet.png", first, png_kind::rgb);
    write_file(dir / "zero.gif",
               read_file(std::string(CORPUS_DIR) + "/found/gif-image-of-height-zero.gif"));
    std::vector<image> tiles = expected_tiles(first);
    ASSERT_GT(tiles.size(), 200u);
    run_result one;
    for (const char *jobs : {"1", "2", "4", "16"}) {
        SCOPED_TRACE(std::string("-j ") + jobs);
        std::string out_dir = "out" + std::string(jobs);
        run_result run =
            run_tilecut(dir.path, {"-v", "-j", jobs, "-o", out_dir, "sheet.png", "zero.gif"});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "tilecut: zero.gif: the image library failed on it\n");
        expect_tiles(dir / out_dir, tiles);
        EXPECT_EQ(lines_with(run.out, " written as "), tiles.size());
        EXPECT_NE(run.out.find("\nsheet.png: 480 blocks, "), std::string::npos) << run.out;
        if (one.status < 0)
            one = run;
        EXPECT_EQ(run.out, one.out);
    }
}

// A crash is named for the thread it happens on. While the run's thread is
// inside the image library reading a later sheet (held there), a crash of
// that thread is the library's failure on the sheet; a crash of one of the
// run's other threads (a writer or a cutter, idle then) is tilecut's own,
// and ends the run as that signal, leaving no unfinished file.
TEST(Scale, ACrashIsNamedForTheThreadItHappensOn)
{
    struct crash_case {
        const char *name;
        bool on_the_reading_thread;
        int status, signal;
        const char *err;
    } cases[] = {
        {"the thread reading the sheet", true, 1, 0,
         "tilecut: later.png: the image library failed on it\n"},
        {"another thread of the run", false, -1, SIGSEGV, ""},
    };
    for (const crash_case &c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir, fifos;
        image first = block_picture(41, 6, 4, 20, 3);
        write_png_file(dir / "sheet.png", first, png_kind::rgb);
        // Interlaced, so read by the image library: once for its size before
        // the run begins, and again for its pixels once the first is cut.
        write_png_file(dir / "later.png", block_picture(42, 2, 2, 4), png_kind::interlaced);
        for (const char *name : {"held", "go"})
            ASSERT_EQ(mkfifo((fifos / name).c_str(), 0600), 0);
        run_options options;
        options.preload = FAULT_SHIM;
        options.env = {"TILECUT_FAULT_LOAD_HOLD=2:" + fifos.path};
        started_run run =
            start_tilecut(dir.path, {"-q", "-j", "3", "-o", "out", "sheet.png", "later.png"}, options);
        char byte;
        int held = open((fifos / "held").c_str(), O_RDONLY);
        ASSERT_EQ(read(held, &byte, 1), 1) << "no byte from held";
        close(held);
        // The run's thread has the process's id; the others are its writers
        // and cutters.
        int crashing = -1;
        for (const std::string &task : list_dir("/proc/" + std::to_string(run.pid) + "/task")) {
            int id = std::stoi(task);
            if ((id == run.pid) == c.on_the_reading_thread)
                crashing = id;
        }
        ASSERT_GT(crashing, 0) << "no such thread";
        ASSERT_EQ(syscall(SYS_tgkill, run.pid, crashing, SIGSEGV), 0);
        run_result result = finish_tilecut(run);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.signal, c.signal);
        EXPECT_EQ(result.err, c.err);
        expect_tiles(dir / "out", expected_tiles(first));
    }
}

// A full disk (a 200 KB tmpfs) ends the run at the first tile that does not
// fit, as on one thread: writers that fill the disk with the tiles after it
// do not make an earlier one fail. Tiles, output and message are the same
// for every number of threads; also when a writer is held inside the write
// of a tile a little before the last that fits, until the other writers
// have filled the disk (or a while has passed: the result must be the same
// whenever it goes on).
TEST(Scale, AFullDiskKeepsTheSameTilesForAnyNumberOfThreads)
{
    std::string no_disk = why_no_small_disk();
    if (!no_disk.empty())
        GTEST_SKIP() << no_disk;
    temp_dir dir;
    image picture = noise_picture(41, 16, 16);
    write_png_file(dir / "noise.png", picture, png_kind::rgb);
    const char *jobs[] = {"1", "2", "4", "8", "16", "32"};
    std::string script = "cd \"$1/disk\" || exit 2;";
    for (const char *j : jobs)
        script += std::string("rm -rf o; \"$2\" -v -j ") + j + " -o o ../noise.png > ../out" + j +
                  " 2> ../err" + j + "; echo $? > ../status" + j + "; mkdir ../after" + j +
                  " && cp -a o/. ../after" + j + "/ || exit 2;";
    script += std::string("k=$(( $(ls ../after1 | wc -l) - 5 )); mkfifo ../held ../go || exit 2;"
                          "rm -rf o; LD_PRELOAD=") + FAULT_SHIM +
              " TILECUT_FAULT_WRITE=$k TILECUT_FAULT_HOLD=.. \"$2\" -v -j 8 -o o ../noise.png"
              " > ../outheld 2> ../errheld & head -c 1 ../held > /dev/null;"
              "tries=0; while [ \"$(df -k --output=avail . | tail -n 1)\" -gt 0 ] &&"
              " [ $tries -lt 3000 ]; do tries=$((tries + 1)); done;"
              "echo x > ../go; wait $!; echo $? > ../statusheld;"
              "mkdir ../afterheld && cp -a o/. ../afterheld/ || exit 2;";
    ASSERT_EQ(run_on_small_disk(dir.path, script, 200), 0)
        << "could not set up a small tmpfs in a mount namespace";

    std::vector<image> tiles = expected_tiles(picture);
    size_t kept = expect_first_tiles(dir / "after1", tiles);
    EXPECT_GT(kept, 10u);
    EXPECT_LT(kept, tiles.size());
    EXPECT_EQ(read_file(dir / "err1"),
              "tilecut: o/" + std::to_string(kept) + ".png: No space left on device\n");
    EXPECT_EQ(lines_with(read_file(dir / "out1"), " written as "), kept);
    std::vector<std::string> runs(std::begin(jobs), std::end(jobs));
    runs.push_back("held");
    for (const std::string &j : runs) {
        SCOPED_TRACE("-j " + j);
        EXPECT_EQ(read_file(dir / ("status" + std::string(j))), "1\n");
        EXPECT_EQ(read_file(dir / ("err" + std::string(j))), read_file(dir / "err1"));
        EXPECT_EQ(read_file(dir / ("out" + std::string(j))), read_file(dir / "out1"));
        EXPECT_TRUE(files_in(dir / ("after" + std::string(j))) == files_in(dir / "after1"));
    }
}

// Out of memory in the writers or the threads: a thread that cannot be
// started (the write pool's, the band cutter's, the band reader's of the
// first or a later sheet), or an allocation that fails in a writer, ends the
// run with "out of memory", status 1; the tiles on disk are the first ones,
// each whole, each with its line.
TEST(Scale, OutOfMemoryInTheThreadsEndsTheRunWithAMessage)
{
#ifdef TILECUT_SANITIZED
    GTEST_SKIP() << "a sanitizer's operator new reports the failed allocation itself, and "
                    "AddressSanitizer's malloc and pthread_create come before the fault shim's; "
                    "the normal build runs this";
#endif
    temp_dir dir;
    image first = block_picture(51, 8, 4, 20), second = noise_picture(52, 8, 8);
    write_png_file(dir / "first.png", first, png_kind::rgb);
    write_png_file(dir / "second.png", second, png_kind::rgb);
    std::vector<image> tiles = expected_tiles(first);
    size_t first_tiles = tiles.size();
    for (const image &tile : expected_tiles(second))
        tiles.push_back(tile);
    // -j 7: threads 1 to 5 write, 6 and 7 cut beside the run's own, 8 reads
    // the first sheet and 9 reads its chunks ahead of ISA-L, 10 and 11 the
    // second's.
    struct memory_case {
        const char *fault, *jobs, *err;
        size_t tiles_at_least;
    } cases[] = {
        {"TILECUT_FAULT_THREAD=1", "7", "tilecut: out of memory\n", 0},
        {"TILECUT_FAULT_THREAD=5", "7", "tilecut: out of memory\n", 0},
        {"TILECUT_FAULT_THREAD=6", "7", "tilecut: out of memory\n", 0},
        {"TILECUT_FAULT_THREAD=7", "7", "tilecut: out of memory\n", 0},
        {"TILECUT_FAULT_THREAD=8", "7", "tilecut: first.png: out of memory\n", 0},
        {"TILECUT_FAULT_THREAD=10", "7", "tilecut: second.png: out of memory\n", first_tiles},
        {"TILECUT_FAULT_THREAD=1", "1", "tilecut: first.png: out of memory\n", 0},
        {"TILECUT_FAULT_NOMEM=3", "4", "tilecut: first.png: out of memory\n", 0},
        {"TILECUT_FAULT_NOMEM=40", "4", "tilecut: second.png: out of memory\n", first_tiles},
        {"TILECUT_FAULT_NOMEM=40", "16", "tilecut: second.png: out of memory\n", first_tiles},
        {"TILECUT_FAULT_NOMEM=3", "1", "tilecut: first.png: out of memory\n", 0},
        {"TILECUT_FAULT_NOMEM=40", "1", "tilecut: second.png: out of memory\n", first_tiles},
    };
    for (const memory_case &c : cases) {
        SCOPED_TRACE(std::string(c.fault) + " -j " + c.jobs);
        temp_dir out;
        run_options options;
        options.preload = FAULT_SHIM;
        options.env = {c.fault};
        run_result run = run_tilecut(dir.path, {"-v", "-j", c.jobs, "-o", out.path, "first.png",
                                                "second.png"}, options);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, c.err);
        size_t kept = expect_first_tiles(out.path, tiles);
        EXPECT_GE(kept, c.tiles_at_least);
        EXPECT_LT(kept, tiles.size());
        EXPECT_EQ(lines_with(run.out, " written as "), kept);
    }
    // Without the thread that reads a streamed sheet's chunks ahead, libpng
    // reads the sheet, and every tile is cut as ever.
    for (const char *fault : {"TILECUT_FAULT_THREAD=9", "TILECUT_FAULT_THREAD=11"}) {
        SCOPED_TRACE(fault);
        temp_dir out;
        run_options options;
        options.preload = FAULT_SHIM;
        options.env = {fault};
        run_result run = run_tilecut(dir.path, {"-q", "-j", "7", "-o", out.path, "first.png",
                                                "second.png"}, options);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(expect_first_tiles(out.path, tiles), tiles.size());
    }
}

// Out of memory at any allocation of the run's own thread, from reading the
// command line to the last map, with near repeats and helpers cutting beside
// it: the run ends with "out of memory", naming the sheet being read or cut,
// status 1, and every file it leaves is one the whole run writes, whole (or,
// where the failure is taken in its stride, the run is the whole run). Never
// an abort, a hang or half a file.
// -j and which third of the allocations: every one is failed by one of
// the three, so that each test takes a third of the time.
class OutOfMemory : public testing::TestWithParam<std::tuple<const char *, int>> {};

TEST_P(OutOfMemory, AtAnyAllocationOfTheRunsThreadTheRunEndsCleanly)
{
#ifdef TILECUT_SANITIZED
    GTEST_SKIP() << "a sanitizer's operator new reports the failed allocation itself; the normal "
                    "build runs this";
#endif
    temp_dir dir;
    // The second sheet nearly repeats the first: a few of its blocks are
    // found within --tolerance, the rest are new.
    image first = block_picture(61, 20, 2, 6), second = block_picture(62, 20, 2, 6);
    for (int y = 0; y < 32; y++)
        for (int x = 0; x < 20 * 32; x += 2)
            if (!(first.at(x, y) == KEY))
                second.at(x, y) = {(uint8_t)std::min(255, first.at(x, y).r + 3), first.at(x, y).g,
                                   first.at(x, y).b};
    write_png_file(dir / "first.png", first, png_kind::rgb);
    write_png_file(dir / "second.png", second, png_kind::rgb);
    const std::set<std::string> messages = {"tilecut: out of memory\n",
                                            "tilecut: first.png: out of memory\n",
                                            "tilecut: second.png: out of memory\n"};
    const char *jobs = std::get<0>(GetParam());
    const int third = std::get<1>(GetParam());
    {
        std::vector<std::string> args = {"-v", "-j", jobs, "--tolerance=6", "-m", "tmx",
                                         "-o", "out", "first.png", "second.png"};
        run_options counting;
        counting.preload = FAULT_SHIM;
        counting.env = {"TILECUT_FAULT_COUNT_NEWS=" + (dir / "news")};
        run_result whole = run_tilecut(dir.path, args, counting);
        ASSERT_EQ(whole.status, 0) << whole.err;
        std::map<std::string, std::string> written = files_in(dir / "out");
        long long news = atoll(read_file(dir / "news").c_str());
        ASSERT_GT(news, 100);
        for (long long k = 1 + third; k <= news; k += 3) {
            SCOPED_TRACE("allocation " + std::to_string(k) + " of " + std::to_string(news));
            run_command({"rm", "-rf", dir / "out"});
            run_options options;
            options.preload = FAULT_SHIM;
            options.env = {"TILECUT_FAULT_NOMEM_CALL=" + std::to_string(k)};
            run_result run = run_tilecut(dir.path, args, options);
            std::map<std::string, std::string> left = files_in(dir / "out");
            if (run.status == 0) {
                EXPECT_EQ(run.out, whole.out);
                EXPECT_TRUE(left == written);
                continue;
            }
            ASSERT_EQ(run.status, 1) << run.err;
            ASSERT_EQ(messages.count(run.err), 1u) << run.err;
            for (const auto &file : left) {
                auto same = written.find(file.first);
                ASSERT_TRUE(same != written.end()) << file.first << " is not the run's";
                ASSERT_TRUE(same->second == file.second) << file.first << " is not whole";
            }
        }
    }
}

// -j 7: five writers, and two helpers that cut the 20 blocks of a band beside
// the run's thread.
INSTANTIATE_TEST_SUITE_P(
    Scale, OutOfMemory, testing::Combine(testing::Values("1", "7"), testing::Values(0, 1, 2)),
    [](const testing::TestParamInfo<std::tuple<const char *, int>> &info) {
        return std::string("Jobs") + std::get<0>(info.param) + "From" +
               std::to_string(1 + std::get<1>(info.param));
    });
