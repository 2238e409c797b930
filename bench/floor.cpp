// The floor for bench/run: the least a streamed cut must do. It times libpng
// alone decoding a sheet row by row into one reused buffer, with no
// transformation, and then writing given tiles again through libpng at the
// settings the classic form writes them with, and again through the options
// form's encoder (its flat art deflate and libdeflate, --compression=default),
// and prints the times in seconds.
// Given THREADS, it also times the file system alone: the tiles' files, as
// they are, made and named again on THREADS threads the way a cut's writers
// make and name them, which no number of writers can do faster.
//
// Usage: bench_floor SHEET.png TILE_DIR SCRATCH_DIR [THREADS]
// Every *.png in TILE_DIR is read first (not timed) and written into
// SCRATCH_DIR under the same name, and into SCRATCH_DIR/deflate; with
// THREADS, into SCRATCH_DIR/files too. Prints: decode, libpng write, tiles,
// [files alone,] tile encoder write.
//
// Usage: bench_floor --same LEFT_DIR RIGHT_DIR
// Exits 0 if the two directories hold the same *.png names and each pair
// decodes (with libpng) to the same size, colour type and pixels, else 1:
// the options form's files and the classic form's differ in their bytes.
//
//        bench_floor --isal SHEET.png
// times ISA-L alone inflating the sheet's image data (its chunks' CRCs
// checked) into one reused buffer, and its rows' filters undone, the floor
// of tilecut's own reading of a sheet without libpng's inflate.
#include <dirent.h>
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <png.h>
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <atomic>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "output_file.h"
#include "png_inflate.h"
#include "png_io.h"
#include "tile_encoder.h"

namespace {

double now()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

[[noreturn]] void die(const char *what, const char *name)
{
    fprintf(stderr, "bench_floor: %s: %s\n", name, what);
    exit(1);
}

// libpng's encoder as a writer would run it at its fastest: a tile's file
// built in memory, put on disk with one write, and the blocks libpng and
// zlib ask for kept from one tile to the next, as every tile asks for the
// same sizes.
struct png_memory {
    std::vector<uint8_t> bytes;
    std::vector<void *> spare;  // freed blocks, each after a header that holds its size
};

bool append_to_memory(void *to, const uint8_t *bytes, size_t size)
{
    std::vector<uint8_t> &file = ((png_memory *)to)->bytes;
    file.insert(file.end(), bytes, bytes + size);
    return true;
}

// A block's size sits in a header as long as malloc's alignment, so the
// block after it keeps that alignment.
constexpr size_t block_header = alignof(std::max_align_t);

void *take_block(void *pool, size_t size)
{
    std::vector<void *> &spare = ((png_memory *)pool)->spare;
    for (size_t i = 0; i < spare.size(); i++)
        if (*(size_t *)spare[i] == size) {
            uint8_t *block = (uint8_t *)spare[i];
            spare[i] = spare.back();
            spare.pop_back();
            return block + block_header;
        }
    uint8_t *block = (uint8_t *)malloc(block_header + size);
    if (block == NULL)
        return NULL;
    *(size_t *)block = size;
    return block + block_header;
}

void keep_block(void *pool, void *pointer)
{
    if (pointer != NULL)
        ((png_memory *)pool)->spare.push_back((uint8_t *)pointer - block_header);
}

void release_png_memory(png_memory *memory)
{
    for (void *block : memory->spare)
        free(block);
    *memory = png_memory();
}

png_write_error write_png_tile(const char *file_name, const uint8_t *const *rows, int width,
                               int height, png_colour colour, png_memory *scratch,
                               const std::vector<file_identity> &kept)
{
    scratch->bytes.clear();
    png_sink sink = {append_to_memory, scratch, take_block, keep_block, scratch};
    png_write_error error = encode_png(sink, rows, width, height, colour);
    if (error != png_write_error::none)
        return error;
    bool refused = false;
    if (!write_file_at_once(file_name, scratch->bytes.data(), scratch->bytes.size(), kept,
                            &refused))
        return refused ? png_write_error::kept : png_write_error::finish;
    return png_write_error::none;
}

struct picture {
    int width = 0, height = 0, colour_type = 0;
    std::vector<uint8_t> pixels;  // 8-bit rows as the file holds them
    size_t row_bytes = 0;
};

// Reads `name` row by row; with `keep`, keeps the rows in `out`. Plain
// variables only around the jump point.
bool read_rows(FILE *file, picture *out, bool keep, std::vector<uint8_t> *row)
{
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, NULL, NULL, NULL);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, NULL);
        return false;
    }
    png_init_io(png, file);
    png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
    png_read_info(png, info);
    out->width = (int)png_get_image_width(png, info);
    out->height = (int)png_get_image_height(png, info);
    out->colour_type = png_get_color_type(png, info);
    png_read_update_info(png, info);
    out->row_bytes = png_get_rowbytes(png, info);
    row->resize(out->row_bytes);
    if (keep)
        out->pixels.resize(out->row_bytes * out->height);
    for (int y = 0; y < out->height; y++) {
        png_bytep target = keep ? &out->pixels[out->row_bytes * y] : row->data();
        png_read_row(png, target, NULL);
    }
    png_destroy_read_struct(&png, &info, NULL);
    return true;
}

bool read_png(const char *name, picture *out, bool keep)
{
    FILE *file = fopen(name, "rb");
    if (file == NULL)
        return false;
    std::vector<uint8_t> row;
    bool ok = read_rows(file, out, keep, &row);
    fclose(file);
    return ok;
}

uint32_t big_endian_at(const uint8_t *bytes)
{
    return (uint32_t)bytes[0] << 24 | (uint32_t)bytes[1] << 16 | (uint32_t)bytes[2] << 8 |
           bytes[3];
}

// Inflates and unfilters the image data of the non-interlaced PNG `name`;
// returns its seconds.
double isal_decode(const char *name)
{
    double start = now();
    FILE *file = fopen(name, "rb");
    if (file == NULL)
        die("cannot be opened", name);
    uint8_t header[8], crc_bytes[4];
    if (fread(header, 1, 8, file) != 8)
        die("is not a PNG file", name);
    size_t row_bytes = 0;
    int bpp = 1, rows = 0;
    std::vector<uint8_t> input(1 << 20), output, prior;
    size_t filled = 0;  // bytes of `output` that are not yet a whole row
    inflate_state state;
    isal_inflate_init(&state);
    state.crc_flag = ISAL_ZLIB;
    while (fread(header, 1, 8, file) == 8) {
        uint32_t length = big_endian_at(header);
        uint32_t crc = crc32_gzip_refl(0, header + 4, 4);
        if (memcmp(header + 4, "IEND", 4) == 0)
            break;
        bool idat = memcmp(header + 4, "IDAT", 4) == 0;
        if (memcmp(header + 4, "IHDR", 4) == 0) {
            uint8_t ihdr[13];
            if (length != 13 || fread(ihdr, 1, 13, file) != 13)
                die("has a broken header", name);
            crc = crc32_gzip_refl(crc, ihdr, 13);
            static const int channels[] = {1, 0, 3, 1, 2, 0, 4};
            int bits = channels[ihdr[9] % 7] * ihdr[8];
            row_bytes = ((size_t)big_endian_at(ihdr) * bits + 7) / 8;
            bpp = bits / 8 < 1 ? 1 : bits / 8;
            output.resize(row_bytes + 1 + (1 << 20));
            prior.assign(row_bytes, 0);
            length = 0;
        }
        for (uint32_t done = 0; done < length;) {
            uint32_t now_bytes = length - done < input.size() ? length - done : input.size();
            if (fread(input.data(), 1, now_bytes, file) != now_bytes)
                die("ends early", name);
            crc = crc32_gzip_refl(crc, input.data(), now_bytes);
            done += now_bytes;
            state.next_in = input.data();
            state.avail_in = idat ? now_bytes : 0;
            while (state.avail_in > 0 && state.block_state != ISAL_BLOCK_FINISH) {
                state.next_out = output.data() + filled;
                state.avail_out = (uint32_t)(output.size() - filled);
                if (isal_inflate(&state) != ISAL_DECOMP_OK)
                    die("has broken image data", name);
                filled = (size_t)(state.next_out - output.data());
                size_t at = 0;
                for (; filled - at >= row_bytes + 1; at += row_bytes + 1, rows++) {
                    uint8_t *row = output.data() + at;
                    if (!unfilter_png_row(row[0], row + 1, prior.data(), row_bytes, bpp))
                        die("has a bad filter", name);
                    memcpy(prior.data(), row + 1, row_bytes);
                }
                memmove(output.data(), output.data() + at, filled - at);
                filled -= at;
            }
        }
        if (fread(crc_bytes, 1, 4, file) != 4 || big_endian_at(crc_bytes) != crc)
            die("has a bad CRC", name);
    }
    fclose(file);
    if (rows == 0)
        die("has no rows", name);
    return now() - start;
}

// Puts each of `bytes` on disk as `names`, on `threads` threads, as a
// cut's writers do: a prepared file, named once it is whole.
double make_files(const std::vector<std::string> &names,
                  const std::vector<std::string> &bytes, int threads)
{
    std::atomic<size_t> next(0);
    std::atomic<size_t> failed(names.size());  // a file that could not be written
    std::vector<file_identity> no_sheets;
    auto work = [&] {
        for (size_t i = next++; i < names.size(); i = next++) {
            prepared_file file;
            bool kept = false;
            if (!prepare_file(names[i].c_str(), bytes[i].data(), bytes[i].size(), &file) ||
                (!name_prepared_file_if_free(&file, names[i].c_str()) &&
                 !name_prepared_file(&file, names[i].c_str(), bytes[i].data(), bytes[i].size(),
                                     no_sheets, &kept)))
                failed = i;
        }
    };
    double start = now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++)
        workers.emplace_back(work);
    for (std::thread &worker : workers)
        worker.join();
    if (failed < names.size())
        die("cannot be written", names[failed].c_str());
    return now() - start;
}

std::vector<std::string> png_names(const char *dir_name)
{
    std::vector<std::string> names;
    DIR *dir = opendir(dir_name);
    if (dir == NULL)
        die("cannot be listed", dir_name);
    while (struct dirent *entry = readdir(dir)) {
        size_t length = strlen(entry->d_name);
        if (length >= 5 && strcmp(entry->d_name + length - 4, ".png") == 0)
            names.push_back(entry->d_name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

int same_pixels(const char *left, const char *right)
{
    std::vector<std::string> names = png_names(left);
    if (names != png_names(right))
        return 1;
    for (const std::string &name : names) {
        picture a, b;
        std::string in_left = std::string(left) + "/" + name, in_right = std::string(right) + "/" + name;
        if (!read_png(in_left.c_str(), &a, true))
            die("cannot be decoded", in_left.c_str());
        if (!read_png(in_right.c_str(), &b, true))
            die("cannot be decoded", in_right.c_str());
        if (a.width != b.width || a.height != b.height || a.colour_type != b.colour_type ||
            a.pixels != b.pixels)
            return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && strcmp(argv[1], "--isal") == 0) {
        printf("%.6f\n", isal_decode(argv[2]));
        return 0;
    }
    if (argc == 4 && strcmp(argv[1], "--same") == 0)
        return same_pixels(argv[2], argv[3]);
    if (argc != 4 && argc != 5) {
        fprintf(stderr, "usage: bench_floor SHEET.png TILE_DIR SCRATCH_DIR [THREADS]\n"
                        "       bench_floor --isal SHEET.png\n");
        return 2;
    }
    double start = now();
    picture sheet;
    if (!read_png(argv[1], &sheet, false))
        die("cannot be decoded", argv[1]);
    double decode = now() - start;

    std::vector<std::string> names, file_names, file_bytes;
    std::vector<picture> tiles;
    DIR *dir = opendir(argv[2]);
    if (dir == NULL)
        die("cannot be listed", argv[2]);
    while (struct dirent *entry = readdir(dir)) {
        size_t length = strlen(entry->d_name);
        if (length < 5 || strcmp(entry->d_name + length - 4, ".png") != 0)
            continue;
        std::string path = std::string(argv[2]) + "/" + entry->d_name;
        picture tile;
        if (!read_png(path.c_str(), &tile, true))
            die("cannot be decoded", path.c_str());
        if (tile.colour_type != PNG_COLOR_TYPE_RGB && tile.colour_type != PNG_COLOR_TYPE_RGB_ALPHA)
            die("is not an 8-bit RGB or RGBA tile", path.c_str());
        names.push_back(std::string(argv[3]) + "/" + entry->d_name);
        tiles.push_back(std::move(tile));
        if (argc == 5) {
            std::ifstream in(path, std::ios::binary);
            file_bytes.emplace_back(std::istreambuf_iterator<char>(in),
                                    std::istreambuf_iterator<char>());
            file_names.push_back(std::string(argv[3]) + "/files/" + entry->d_name);
        }
    }
    closedir(dir);

    start = now();
    png_memory scratch;
    std::vector<file_identity> no_sheets;
    for (size_t i = 0; i < tiles.size(); i++) {
        const picture &tile = tiles[i];
        std::vector<const uint8_t *> rows(tile.height);
        for (int y = 0; y < tile.height; y++)
            rows[y] = &tile.pixels[tile.row_bytes * y];
        png_colour colour =
            tile.colour_type == PNG_COLOR_TYPE_RGB_ALPHA ? png_colour::rgba : png_colour::rgb;
        if (write_png_tile(names[i].c_str(), rows.data(), tile.width, tile.height, colour,
                           &scratch, no_sheets) != png_write_error::none)
            die("cannot be written", names[i].c_str());
    }
    double encode = now() - start;
    release_png_memory(&scratch);

    std::string deflated = std::string(argv[3]) + "/deflate";
    if (mkdir(deflated.c_str(), 0777) != 0)
        die("cannot be made", deflated.c_str());
    sync();
    start = now();
    tile_encoder encoder;
    for (size_t i = 0; i < tiles.size(); i++) {
        const picture &tile = tiles[i];
        int channels = tile.colour_type == PNG_COLOR_TYPE_RGB_ALPHA ? 4 : 3;
        std::string name = deflated + names[i].substr(names[i].rfind('/'));
        bool refused = false;
        encode_tile(tile.pixels.data(), tile.row_bytes, tile.width, tile.height, channels,
                    &encoder);
        if (!write_file_at_once(name.c_str(), encoder.bytes.data(), encoder.size, no_sheets,
                                &refused))
            die("cannot be written", name.c_str());
    }
    double deflate = now() - start;
    release_tile_encoder(&encoder);
    if (argc == 4) {
        printf("%.6f %.6f %zu %.6f\n", decode, encode, tiles.size(), deflate);
        return 0;
    }
    std::string files = std::string(argv[3]) + "/files";
    if (mkdir(files.c_str(), 0777) != 0)
        die("cannot be made", files.c_str());
    sync();  // the writing back of the tiles just written is not timed
    double alone = make_files(file_names, file_bytes, atoi(argv[4]));
    printf("%.6f %.6f %zu %.6f %.6f\n", decode, encode, tiles.size(), alone, deflate);
    return 0;
}
