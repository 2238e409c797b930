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

#include <map>
#include <random>
#include <string>
#include <vector>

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

// Every file in `dir` with its bytes.
std::map<std::string, std::string> files_in(const std::string &dir)
{
    std::map<std::string, std::string> files;
    for (const std::string &name : list_dir(dir))
        files[name] = read_file(dir + "/" + name);
    return files;
}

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

// One thread, two or sixteen: the same files byte for byte, the same output.
TEST(Scale, AnyNumberOfThreadsWritesTheSameFilesAndOutput)
{
    temp_dir source;
    write_png_file(source / "sheet.png", block_picture(3, 24, 20, 300, 5), png_kind::rgb);
    write_png_file(source / "second.png", block_picture(4, 10, 10, 200), png_kind::rgb);
    std::string first_out;
    std::map<std::string, std::string> first_files;
    for (const char *jobs : {"1", "2", "16"}) {
        SCOPED_TRACE(std::string("-j ") + jobs);
        std::string out_dir = source / (std::string("out") + jobs);
        run_result run = run_tilecut(source.path, {"-v", "-j", jobs, "-o", out_dir, "sheet.png",
                                                   "second.png"});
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
            uint32_t length = (uint32_t)data.size();
            huge += std::string{(char)(length >> 24), (char)(length >> 16), (char)(length >> 8),
                                (char)length};
            std::string body = type + data;
            huge += body;
            uint32_t crc = (uint32_t)crc32(0, (const Bytef *)body.data(), (uInt)body.size());
            huge += std::string{(char)(crc >> 24), (char)(crc >> 16), (char)(crc >> 8), (char)crc};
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
    run_result run = run_tilecut(dir.path, {"-q", "--memory=400K", "-o", "small", "sheet.png"});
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
    GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit and reports a "
                    "failed allocation itself; the normal build runs this";
#endif
    temp_dir dir;
    // 2^31 - 1 x 1, grey: two bands of 8 GiB each.
    std::string wide = "\x89PNG\r\n\x1a\n";
    auto chunk = [&wide](const std::string &type, const std::string &data) {
        uint32_t length = (uint32_t)data.size();
        wide += std::string{(char)(length >> 24), (char)(length >> 16), (char)(length >> 8),
                            (char)length};
        std::string body = type + data;
        wide += body;
        uint32_t crc = (uint32_t)crc32(0, (const Bytef *)body.data(), (uInt)body.size());
        wide += std::string{(char)(crc >> 24), (char)(crc >> 16), (char)(crc >> 8), (char)crc};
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
        uint32_t length = (uint32_t)data.size();
        file += std::string{(char)(length >> 24), (char)(length >> 16), (char)(length >> 8),
                            (char)length};
        std::string body = type + data;
        file += body;
        uint32_t crc = (uint32_t)crc32(0, (const Bytef *)body.data(), (uInt)body.size());
        file += std::string{(char)(crc >> 24), (char)(crc >> 16), (char)(crc >> 8), (char)crc};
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
                            "need 1.8 GiB (the picture as read and as RGBA, ", 0), 0u) << run.err;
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
                            "need 4.5 GiB (the picture as read and as RGBA, ", 0), 0u) << run.err;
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
        // cut at once: some 11 MB; bands of 32 rows would take 25 MB more.
        run_result run = run_tilecut(dir.path, {"-q", "--memory=12M", "--margin",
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

// Killed inside the k-th write of a temporary file, a run on sixteen
// threads leaves every N.png a whole tile of the run; a signal it can catch
// also leaves no temporary file, whichever thread was writing.
TEST(Scale, AKilledRunLeavesOnlyWholeTiles)
{
    temp_dir dir;
    write_png_file(dir / "sheet.png", block_picture(9, 32, 32, 900), png_kind::rgb);
    run_result reference = run_tilecut(dir.path, {"-q", "-j", "1", "-o", "reference", "sheet.png"});
    ASSERT_EQ(reference.status, 0) << reference.err;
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
        run_result run = run_tilecut(dir.path, {"-q", "-j", "16", "-o", out_dir, "sheet.png"},
                                     options);
        EXPECT_EQ(run.signal, c.signal_number) << run.err;
        int whole = 0;
        for (const std::string &name : list_dir(out_dir)) {
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) {
                EXPECT_EQ(c.signal_number, SIGKILL) << name << " was left behind";
                continue;
            }
            EXPECT_EQ(read_file(out_dir + "/" + name), read_file(dir / "reference/" + name))
                << name;
            whole++;
        }
        EXPECT_LT(whole, (int)list_dir(dir / "reference").size());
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

// A run that ends at once while a writer is about to make a named
// temporary file (no O_TMPFILE here): the removal waits for it, so the file
// is removed too, even if made only after the removal began. The run ends
// on a crash in the image library, reading the second sheet (its header was
// read through the library before the run began: the first load). The writer is
// let go only once the removal sleeps waiting for it, however long that
// takes: a removal that gave up waiting after a while would leave the file.
TEST(Scale, AFileMadeWhileTheRunEndsIsRemovedToo)
{
    temp_dir dir, fifos;
    write_png_file(dir / "sheet.png", block_picture(21, 4, 1, 4), png_kind::rgb);
    write_png_file(dir / "later.png", block_picture(22, 2, 2, 4), png_kind::interlaced);
    for (const char *name : {"held", "go", "crashing", "waiting"})
        ASSERT_EQ(mkfifo((fifos / name).c_str(), 0600), 0);
    run_options options;
    options.preload = FAULT_SHIM;
    options.env = {"TILECUT_FAULT_TMPFILE=off", "TILECUT_FAULT_CREATE_HOLD=" + fifos.path,
                   "TILECUT_FAULT_DECODER_CRASH=2:11",
                   "TILECUT_FAULT_CRASH_REPORT=" + (fifos / "crashing"),
                   "TILECUT_FAULT_WAIT_REPORT=" + (fifos / "waiting")};
    started_run run =
        start_tilecut(dir.path, {"-q", "-j", "2", "-o", "out", "sheet.png", "later.png"}, options);
    char byte;
    for (const char *name : {"held", "crashing"}) {
        int fd = open((fifos / name).c_str(), O_RDONLY);
        ASSERT_EQ(read(fd, &byte, 1), 1) << "no byte from " << name;
        close(fd);
    }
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
    EXPECT_EQ(result.status, 1) << result.err;
    for (const std::string &name : list_dir(dir / "out"))
        EXPECT_EQ(name.find(".tmp"), std::string::npos) << name << " was left behind";
}
