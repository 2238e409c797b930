// A tile is small and whole in memory, so it is deflated in one call. Flat art, most tiles, goes
// unfiltered to flat_deflate, which makes it smaller and faster than libpng and zlib, and than
// libdeflate, whose search and set-up cost more than such a tile's few runs need; other
// tiles are also filtered as libpng chooses by default (each row the filter whose bytes as signed
// values sum the least). fast and default guess from the bytes whether the filters pay and deflate
// one way: fast with libdeflate, default the filtered rows with flat_deflate taking no match
// shorter than zlib's filtered strategy does, which on such rows is smaller than libdeflate and
// than libpng's zlib. small deflates every way and keeps the smallest.
#include "tile_encoder.h"

#include <libdeflate.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include <algorithm>
#include <new>

namespace {

enum filter_type { filter_none, filter_sub, filter_up, filter_average, filter_paeth, filter_types };

// The share of repeating bytes that makes a tile flat art: on the bench's and
// the tests' sheets and on ImageMagick's built-in pictures, such tiles came
// out smaller unfiltered (at 0.6 some tiles of a photograph did not). default
// takes only the flattest so, and guesses on the rest: the edge of a
// photograph padded with the key colour was 90% repeats, and smaller filtered.
const double flat_art = 0.8, flattest_art = 0.95;

// The shortest match default and small take in filtered rows, as zlib's
// filtered strategy (libpng's) does: in the grain of painted colour a match
// of 3 to 5 bytes costs more bits than its literals.
const size_t shortest_filtered_match = 6;

// libdeflate's level for each choice, for the tiles flat_deflate does not
// take alone. fast: the fastest (level 1's larger table costs more to clear
// for each tile than its search saves); default: the lowest whose
// unfiltered flat tiles were no larger than libpng's files of them, one by
// one, on the test sheets and the bench's; small: its smallest.
int level_of(tile_compression compression)
{
    switch (compression) {
    case tile_compression::fast:
        return 2;
    case tile_compression::small:
        return 12;
    default:
        return 7;
    }
}

// The most libdeflate's compressor takes at each level: 1.14's are 198 KiB
// at level 1, 653 KiB at 2 to 9 and 8.6 MiB at 10 to 12, the near-optimal
// parser's tables (tests/core_test.cpp counts them).
long long compressor_bytes(int level)
{
    if (level <= 1)
        return 256LL << 10;
    if (level <= 9)
        return 704LL << 10;
    return 9LL << 20;
}

const size_t chunk_overhead = 12;  // length, type and CRC
const size_t file_overhead = 8 + (chunk_overhead + 13) + chunk_overhead + chunk_overhead;

void put_u32(uint8_t *at, uint32_t value)
{
    at[0] = (uint8_t)(value >> 24);
    at[1] = (uint8_t)(value >> 16);
    at[2] = (uint8_t)(value >> 8);
    at[3] = (uint8_t)value;
}

// The chunk at `at`, whose `length` bytes of data are already in place
// after its length and type: those two and the CRC. Returns its end.
uint8_t *close_chunk(uint8_t *at, const char *type, size_t length)
{
    put_u32(at, (uint32_t)length);
    memcpy(at + 4, type, 4);
    put_u32(at + 8 + length, libdeflate_crc32(0, at + 4, length + 4));
    return at + chunk_overhead + length;
}

// A filtered byte's weight in libpng's choice: its distance from zero as a
// signed byte.
inline unsigned weight(uint8_t value)
{
    return value < 128 ? value : 256u - value;
}

inline uint8_t paeth(int a, int b, int c)
{
    int pa = b > c ? b - c : c - b;
    int pb = a > c ? a - c : c - a;
    int pc = a + b - 2 * c;
    pc = pc < 0 ? -pc : pc;
    return (uint8_t)(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// Filters row `row` (with `above`, zeros for the first row) every way into
// `out` (filter_types rows of `row_bytes`), and returns the type whose bytes
// weigh the least: the first such in type order, as libpng takes it. Each
// filter is a loop of its own, which the compiler vectorises.
int filter_row(const uint8_t *row, const uint8_t *above, size_t row_bytes, size_t channels,
               uint8_t *out)
{
    uint8_t *sub = out + row_bytes, *up = out + 2 * row_bytes, *average = out + 3 * row_bytes,
            *by_paeth = out + 4 * row_bytes;
    size_t first = channels < row_bytes ? channels : row_bytes;
    memcpy(out, row, row_bytes);
    for (size_t i = 0; i < first; i++) {
        sub[i] = row[i];
        average[i] = (uint8_t)(row[i] - (above[i] >> 1));
        by_paeth[i] = (uint8_t)(row[i] - above[i]);  // a and c are 0: Paeth predicts b
    }
    for (size_t i = first; i < row_bytes; i++)
        sub[i] = (uint8_t)(row[i] - row[i - channels]);
    for (size_t i = 0; i < row_bytes; i++)
        up[i] = (uint8_t)(row[i] - above[i]);
    for (size_t i = first; i < row_bytes; i++)
        average[i] = (uint8_t)(row[i] - ((row[i - channels] + above[i]) >> 1));
    for (size_t i = first; i < row_bytes; i++)
        by_paeth[i] = (uint8_t)(row[i] - paeth(row[i - channels], above[i], above[i - channels]));
    int best = filter_none;
    unsigned least = 0;
    for (int type = 0; type < filter_types; type++) {
        const uint8_t *filtered = out + type * row_bytes;
        unsigned sum = 0;
        for (size_t i = 0; i < row_bytes; i++)
            sum += weight(filtered[i]);
        if (type == 0 || sum < least)
            best = type, least = sum;
    }
    return best;
}

// The share of a tile's bytes that repeat the byte to their left (a pixel
// back) or above: flat art, whose rows deflate best unfiltered.
double flat_share(const uint8_t *pixels, size_t stride, int height, size_t row_bytes,
                  size_t channels)
{
    size_t same = 0, first = channels < row_bytes ? channels : row_bytes;
    for (int y = 0; y < height; y++) {
        const uint8_t *row = pixels + (size_t)y * stride;
        if (y == 0) {
            for (size_t i = first; i < row_bytes; i++)
                same += row[i] == row[i - channels];
            continue;
        }
        const uint8_t *above = row - stride;
        for (size_t i = 0; i < first; i++)
            same += row[i] == above[i];
        for (size_t i = first; i < row_bytes; i++)
            same += (row[i] == row[i - channels]) | (row[i] == above[i]);
    }
    return (double)same / ((double)row_bytes * height);
}

inline bool same_pixel(const uint8_t *a, const uint8_t *b, size_t channels)
{
    if (channels == 1)  // a palette tile's byte of indices
        return a[0] == b[0];
    bool same = a[0] == b[0] && a[1] == b[1] && a[2] == b[2];
    return channels == 3 ? same : same && a[3] == b[3];
}

// Order-0 entropy in bits of `count` bytes whose values are counted in `histogram`.
double entropy_bits(const unsigned *histogram, size_t count)
{
    double bits = count > 0 ? count * log2((double)count) : 0;
    for (int value = 0; value < 256; value++)
        if (histogram[value] > 0)
            bits -= histogram[value] * log2((double)histogram[value]);
    return bits;
}

// Whether the adaptive rows in `filtered` would deflate smaller than the
// pixels unfiltered, judged by the order-0 entropy of each over the pixels
// that do not repeat the one to their left or above (deflate's matches take
// those either way): a few colours with edges between them, unfiltered,
// code in fewer bits than their differences.
bool filters_pay(const uint8_t *pixels, size_t stride, int height, size_t row_bytes,
                 size_t channels, const uint8_t *filtered)
{
    unsigned plain[256] = {0}, differences[256] = {0};
    size_t count = 0;
    for (int y = 0; y < height; y++) {
        const uint8_t *row = pixels + (size_t)y * stride;
        const uint8_t *out = filtered + (size_t)y * (row_bytes + 1) + 1;
        for (size_t i = 0; i + channels <= row_bytes; i += channels) {
            if ((i >= channels && same_pixel(row + i, row + i - channels, channels)) ||
                (y > 0 && same_pixel(row + i, row + i - stride, channels)))
                continue;
            for (size_t k = 0; k < channels; k++) {
                plain[row[i + k]]++;
                differences[out[i + k]]++;
            }
            count += channels;
        }
    }
    return entropy_bits(differences, count) < entropy_bits(plain, count);
}

// The rows filtered as libpng would, each after its filter byte, into
// `filtered`; `rows` holds a row of each filter type and a row of zeros.
void filter_adaptively(const uint8_t *pixels, size_t stride, int height, size_t row_bytes,
                       size_t channels, uint8_t *filtered, uint8_t *rows)
{
    const uint8_t *zeros = rows + filter_types * row_bytes;
    for (int y = 0; y < height; y++) {
        const uint8_t *row = pixels + (size_t)y * stride;
        uint8_t *out = filtered + (size_t)y * (row_bytes + 1);
        int type = filter_row(row, y > 0 ? row - stride : zeros, row_bytes, channels, rows);
        out[0] = (uint8_t)type;
        memcpy(out + 1, rows + type * row_bytes, row_bytes);
    }
}

void filter_none_at_all(const uint8_t *pixels, size_t stride, int height, size_t row_bytes,
                        uint8_t *filtered)
{
    for (int y = 0; y < height; y++) {
        uint8_t *out = filtered + (size_t)y * (row_bytes + 1);
        out[0] = filter_none;
        memcpy(out + 1, pixels + (size_t)y * stride, row_bytes);
    }
}

// Deflates `size` bytes of `data` as the IDAT chunk at `at`; returns its end.
uint8_t *put_idat(libdeflate_compressor *compressor, const uint8_t *data, size_t size,
                  uint8_t *at, size_t room)
{
    size_t deflated = libdeflate_zlib_compress(compressor, data, size, at + 8, room);
    return close_chunk(at, "IDAT", deflated);
}

// A flat tile of more tokens than one in so many bytes, of which at least
// one in so many is a match neither a pixel nor a row back, has more in it
// than flat_deflate's short search finds: repeats at many distances, as of a
// glyph drawn a few times (a third to a half of its tokens such matches).
// default deflates it with libdeflate too, and keeps the smaller. On tiles
// of a few runs libdeflate's fixed cost is most of its time, and
// flat_deflate's files are as small; so are they on tiles of rectangles
// (the bench's levels: under a tenth such matches), where libdeflate's
// files of the tiles it was tried on were 0.2% smaller in all, in 1.5
// times fast's time.
const size_t bytes_a_flat_token = 64, tokens_a_far_match = 5;

// As put_idat, for unfiltered flat art: through flat_deflate where it takes
// the rows, and for default through libdeflate as well where it may do
// better.
uint8_t *put_flat_idat(tile_encoder *encoder, const uint8_t *data, size_t size, size_t pixel,
                       size_t row, uint8_t *at, size_t room)
{
    if (size > flat_deflate_most)
        return put_idat(encoder->compressor, data, size, at, room);
    uint8_t *end = close_chunk(at, "IDAT",
                               flat_deflate(data, size, pixel, row, at + 8, &encoder->flat));
    if (encoder->compression != tile_compression::standard ||
        encoder->flat.tokens.size() * bytes_a_flat_token <= size ||
        encoder->flat.far_matches * tokens_a_far_match < encoder->flat.tokens.size())
        return end;
    uint8_t *other = encoder->other.data() + (at - encoder->bytes.data());
    uint8_t *other_end = put_idat(encoder->compressor, data, size, other, room);
    if (other_end - other >= end - at)
        return end;
    memcpy(at, other, (size_t)(other_end - other));
    return at + (other_end - other);
}

// As put_idat, through zlib at libpng's settings for filtered rows: level
// 6, the filtered strategy, a 32 KiB window; for rows too many for
// flat_deflate.
uint8_t *put_zlib_idat(tile_encoder *encoder, const uint8_t *data, size_t size, uint8_t *at,
                       const uint8_t *buffer_end)
{
    z_stream *stream = encoder->zlib;
    if (stream == NULL) {
        stream = (z_stream *)calloc(1, sizeof(z_stream));
        if (stream == NULL)
            throw std::bad_alloc();
        if (deflateInit2(stream, 6, Z_DEFLATED, 15, 8, Z_FILTERED) != Z_OK) {
            free(stream);
            throw std::bad_alloc();
        }
        encoder->zlib = stream;
    } else {
        deflateReset(stream);  // fails only on a stream that is not set up
    }
    size_t room = (size_t)(buffer_end - (at + 8)) - chunk_overhead;
    stream->next_in = const_cast<uint8_t *>(data);
    stream->avail_in = (uInt)size;
    stream->next_out = at + 8;
    stream->avail_out = (uInt)room;
    // The buffer holds deflateBound's bytes, so it finishes in one call;
    // zlib asks for no memory past deflateInit2.
    deflate(stream, Z_FINISH);
    return close_chunk(at, "IDAT", stream->total_out);
}

// As put_idat, for filtered rows: flat_deflate with the filtered strategy's
// shortest match, and zlib where the rows are too many for it.
uint8_t *put_filtered_idat(tile_encoder *encoder, const uint8_t *data, size_t size, size_t pixel,
                           size_t row, uint8_t *at, const uint8_t *buffer_end)
{
    if (size > flat_deflate_most)
        return put_zlib_idat(encoder, data, size, at, buffer_end);
    return close_chunk(at, "IDAT", flat_deflate(data, size, pixel, row, at + 8, &encoder->flat,
                                                shortest_filtered_match));
}

}  // namespace

namespace {

// The file of `height` rows of `row_bytes` bytes, `pixel_bytes` a pixel for
// the filters, as IHDR's `bit_depth` and `colour_type` say, with `palette`'s
// chunks when it is one.
void encode_rows(const uint8_t *pixels, size_t stride, int width, int height, size_t row_bytes,
                 size_t pixel_bytes, int bit_depth, int colour_type, const tile_palette *palette,
                 tile_encoder *encoder)
{
    if (encoder->compressor == NULL) {
        encoder->compressor = libdeflate_alloc_compressor(level_of(encoder->compression));
        if (encoder->compressor == NULL)
            throw std::bad_alloc();
    }
    size_t palette_bytes =
        palette == NULL ? 0 : palette->entries.size() + palette->alphas.size() + 2 * chunk_overhead;
    size_t filtered_bytes = (row_bytes + 1) * height;
    // Room for any of the three streams: zlib's bound for its settings is
    // the stored size with a few bytes a 16 KiB block, as is libdeflate's.
    size_t zlib_bound = filtered_bytes + (filtered_bytes >> 12) + (filtered_bytes >> 14) +
                        (filtered_bytes >> 25) + 64;
    size_t bound = std::max({libdeflate_zlib_compress_bound(encoder->compressor, filtered_bytes),
                             flat_deflate_bound(filtered_bytes), zlib_bound});
    if (encoder->filtered.size() < filtered_bytes)
        encoder->filtered.resize(filtered_bytes);
    if (encoder->rows.size() < (filter_types + 1) * row_bytes)
        encoder->rows.resize((filter_types + 1) * row_bytes);
    if (encoder->bytes.size() < file_overhead + palette_bytes + bound)
        encoder->bytes.resize(file_overhead + palette_bytes + bound);
    bool fast = encoder->compression == tile_compression::fast;
    if (!fast && encoder->other.size() < file_overhead + palette_bytes + bound)
        encoder->other.resize(file_overhead + palette_bytes + bound);

    uint8_t *file = encoder->bytes.data();
    static const uint8_t signature[8] = {137, 'P', 'N', 'G', '\r', '\n', 26, '\n'};
    memcpy(file, signature, 8);
    uint8_t *header = file + 8 + 8;
    put_u32(header, (uint32_t)width);
    put_u32(header + 4, (uint32_t)height);
    header[8] = (uint8_t)bit_depth;
    header[9] = (uint8_t)colour_type;
    header[10] = header[11] = header[12] = 0;  // deflate, adaptive filters, not interlaced
    uint8_t *idat = close_chunk(file + 8, "IHDR", 13);
    if (palette != NULL) {
        memcpy(idat + 8, palette->entries.data(), palette->entries.size());
        idat = close_chunk(idat, "PLTE", palette->entries.size());
        if (!palette->alphas.empty()) {
            memcpy(idat + 8, palette->alphas.data(), palette->alphas.size());
            idat = close_chunk(idat, "tRNS", palette->alphas.size());
        }
    }

    // Flat art deflates best unfiltered, which is most tiles; libpng's
    // choice of filters, row by row, wins on photographs. fast and default
    // guess which; small deflates every way and keeps the smallest.
    uint8_t *filtered = encoder->filtered.data();
    uint8_t *end;
    double flat = flat_share(pixels, stride, height, row_bytes, pixel_bytes);
    if (flat >= (fast ? flat_art : flattest_art) &&
        encoder->compression != tile_compression::small) {
        filter_none_at_all(pixels, stride, height, row_bytes, filtered);
        end = put_flat_idat(encoder, filtered, filtered_bytes, pixel_bytes, row_bytes + 1, idat,
                            bound);
    } else {
        memset(encoder->rows.data() + filter_types * row_bytes, 0, row_bytes);
        filter_adaptively(pixels, stride, height, row_bytes, pixel_bytes, filtered,
                          encoder->rows.data());
        bool small = encoder->compression == tile_compression::small;
        if (!small && filters_pay(pixels, stride, height, row_bytes, pixel_bytes, filtered)) {
            // On filtered rows libdeflate's short matches cost more than
            // they save: its files of the bench's painted sheet were 0.8%
            // larger than libpng's, flat_deflate's 0.03% smaller, in less
            // time than zlib's search and as much as libdeflate's level 2;
            // ISA-L's streams (levels 1 to 3) were 5% larger than
            // flat_deflate's there, in half its time.
            end = fast ? put_idat(encoder->compressor, filtered, filtered_bytes, idat, bound)
                       : put_filtered_idat(encoder, filtered, filtered_bytes, pixel_bytes,
                                           row_bytes + 1, idat, file + encoder->bytes.size());
        } else if (!small) {
            filter_none_at_all(pixels, stride, height, row_bytes, filtered);
            end = put_idat(encoder->compressor, filtered, filtered_bytes, idat, bound);
        } else {
            // The filtered rows both ways, the smaller into the other
            // buffer, then the plain ones here.
            uint8_t *other = encoder->other.data() + (idat - file);
            uint8_t *other_end = put_idat(encoder->compressor, filtered, filtered_bytes, other,
                                          bound);
            end = put_filtered_idat(encoder, filtered, filtered_bytes, pixel_bytes, row_bytes + 1,
                                    idat, file + encoder->bytes.size());
            if (end - idat < other_end - other) {
                memcpy(other, idat, (size_t)(end - idat));
                other_end = other + (end - idat);
            }
            filter_none_at_all(pixels, stride, height, row_bytes, filtered);
            end = put_idat(encoder->compressor, filtered, filtered_bytes, idat, bound);
            if (other_end - other < end - idat) {
                memcpy(idat, other, (size_t)(other_end - other));
                end = idat + (other_end - other);
            }
        }
        // A tile fast takes for flat art, as at a level's edge where noise
        // is left of its grid, may be smaller unfiltered by flat_deflate
        // than as the guess had it (on the bench's level O, such tiles
        // filtered took 18% more): default tries fast's file of it too, and
        // where flat_deflate takes the rows, is never the larger. No tile of the bench's painted sheet or noisy
        // level is such.
        if (encoder->compression == tile_compression::standard && flat >= flat_art &&
            filtered_bytes <= flat_deflate_most) {
            filter_none_at_all(pixels, stride, height, row_bytes, filtered);
            uint8_t *other = encoder->other.data() + (idat - file);
            uint8_t *other_end = close_chunk(
                other, "IDAT",
                flat_deflate(filtered, filtered_bytes, pixel_bytes, row_bytes + 1, other + 8,
                             &encoder->flat));
            if (other_end - other < end - idat) {
                memcpy(idat, other, (size_t)(other_end - other));
                end = idat + (other_end - other);
            }
        }
    }
    end = close_chunk(end, "IEND", 0);
    encoder->size = (size_t)(end - file);
}

}  // namespace

void encode_tile(const uint8_t *pixels, size_t stride, int width, int height, int channels,
                 tile_encoder *encoder)
{
    encode_rows(pixels, stride, width, height, (size_t)width * channels, (size_t)channels, 8,
                channels == 4 ? 6 : 2, NULL, encoder);
}

std::vector<uint8_t> pack_indices(const uint8_t *indices, int width, int height, int bit_depth)
{
    size_t row_bytes = ((size_t)width * bit_depth + 7) / 8;
    std::vector<uint8_t> packed(row_bytes * height, 0);
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) {
            size_t bit = (size_t)x * bit_depth;
            packed[y * row_bytes + bit / 8] |=
                (uint8_t)(indices[(size_t)y * width + x] << (8 - bit_depth - bit % 8));
        }
    return packed;
}

void encode_palette_tile(const uint8_t *indices, int width, int height,
                         const tile_palette &palette, tile_encoder *encoder)
{
    size_t row_bytes = ((size_t)width * palette.bit_depth + 7) / 8;
    encode_rows(indices, row_bytes, width, height, row_bytes, 1, palette.bit_depth, 3, &palette,
                encoder);
}

void release_tile_encoder(tile_encoder *encoder)
{
    libdeflate_free_compressor(encoder->compressor);
    if (encoder->zlib != NULL) {
        deflateEnd(encoder->zlib);
        free(encoder->zlib);
    }
    tile_compression compression = encoder->compression;
    *encoder = tile_encoder();
    encoder->compression = compression;
}

long long tile_encoder_bytes(tile_compression compression, size_t tile_bytes, int tile_height)
{
    long long filtered = (long long)tile_bytes + tile_height;
    // libdeflate's bound: the data stored, with a few bytes a block.
    long long file = (long long)file_overhead + filtered + filtered / 1024 * 5 + 64;
    long long row = (long long)tile_bytes / (tile_height > 0 ? tile_height : 1);
    // default and small keep a second file's worth, the other choice of filters.
    long long files = compression == tile_compression::fast ? file : 2 * file;
    // zlib's state at libpng's settings, for default's and small's filtered
    // rows too many for flat_deflate: its window twice over, its hash chains
    // and its pending output (zlib.h), and the state around them.
    long long zlib = compression != tile_compression::fast && filtered > (long long)flat_deflate_most
                         ? (1 << 17) + (1 << 17) + 16384
                         : 0;
    long long flat =
        (long long)flat_deflater_bytes((size_t)std::min(filtered, (long long)flat_deflate_most));
    return compressor_bytes(level_of(compression)) + zlib + filtered + (filter_types + 1) * row +
           files + flat;
}

std::string tile_encoder_library_versions()
{
    return std::string("zlib ") + zlibVersion() + "\nlibdeflate " LIBDEFLATE_VERSION_STRING;
}
