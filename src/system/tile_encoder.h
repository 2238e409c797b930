// The options form's tiles as PNG files, built without libpng: flat art left
// unfiltered and deflated by flat_deflate, other tiles filtered row by row as
// libpng chooses, the rows deflated in one call by libdeflate (or zlib), and
// the file put together in a buffer its writer keeps.
#ifndef TILECUT_TILE_ENCODER_H
#define TILECUT_TILE_ENCODER_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "flat_deflate.h"

// How hard tiles are compressed: faster, or smaller.
enum class tile_compression { fast, standard, small };

// One writer's: its compressor, made on the first tile, and the buffers
// every tile reuses.
struct tile_encoder {
    tile_compression compression = tile_compression::standard;
    struct libdeflate_compressor *compressor = NULL;
    struct z_stream_s *zlib = NULL;  // default's, for rows its filters shrink
    flat_deflater flat;              // for flat art, unfiltered
    std::vector<uint8_t> filtered;  // the rows with their filter bytes
    std::vector<uint8_t> rows;      // a row of each filter type, and one of zeros
    std::vector<uint8_t> bytes;     // the file; its first `size` bytes
    std::vector<uint8_t> other;     // small's other choice of filters, deflated
    size_t size = 0;
};

// The file of a tile of `height` rows of `width` pixels, 3 (RGB) or 4 (RGBA)
// bytes each, `stride` bytes apart, into encoder->bytes: the signature, IHDR
// (8 bits a channel, not interlaced), one IDAT and IEND. Throws
// std::bad_alloc when memory runs out; nothing else can fail.
void encode_tile(const uint8_t *pixels, size_t stride, int width, int height, int channels,
                 tile_encoder *encoder);

// A palette PNG's own chunks: its bit depth (1, 2, 4 or 8), PLTE's entries
// (3 bytes each) and tRNS's alphas (none when every entry is opaque).
struct tile_palette {
    int bit_depth = 8;
    std::vector<uint8_t> entries;
    std::vector<uint8_t> alphas;
};

// `height` rows of `width` indices, a byte each, packed at `bit_depth` bits
// (1, 2, 4 or 8) as a PNG holds them, each row whole bytes.
std::vector<uint8_t> pack_indices(const uint8_t *indices, int width, int height, int bit_depth);

// As encode_tile, for a palette tile: `indices` holds `height` rows of
// `width` indices packed at palette.bit_depth bits, each row whole bytes.
void encode_palette_tile(const uint8_t *indices, int width, int height,
                         const tile_palette &palette, tile_encoder *encoder);

// Frees what the encoder holds; it may be used again.
void release_tile_encoder(tile_encoder *encoder);

// The most an encoder holds for tiles of `tile_bytes` pixel bytes in
// `tile_height` rows: its compressor at that level and its buffers.
long long tile_encoder_bytes(tile_compression compression, size_t tile_bytes, int tile_height);

// The zlib in use and the libdeflate built with, a line each: "zlib 1.2.13",
// "libdeflate 1.14".
std::string tile_encoder_library_versions();

#endif
