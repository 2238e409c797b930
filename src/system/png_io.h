// PNG files through libpng, the one place that knows it: writing a tile or
// any picture from rows of 8-bit pixels, through a temporary file beside its
// name that is renamed into place only once it is complete (output_file);
// and reading a PNG row by row as 8-bit RGBA, so that a picture of any size
// can be cut without holding it whole (its image data inflated by
// png_inflate where that gives libpng's rows, by libpng from where not).
#ifndef TILECUT_PNG_IO_H
#define TILECUT_PNG_IO_H

#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "output_file.h"

struct png_inflate;
struct tile_palette;

enum class png_colour { rgb, rgba };

// What went wrong when a PNG file could not be written.
enum class png_write_error {
    none,
    open,         // the temporary file could not be made
    png_struct,   // libpng's write structure could not be made
    png_info,     // libpng's info structure could not be made
    libpng,       // libpng failed while writing (its reason is on standard error)
    write,        // a write to the file failed, inside libpng or not (errno says why)
    finish,       // flushing, closing or renaming into place failed
    kept,         // the name is that of a file that must not be replaced
};

// Writes `height` rows of `width` pixels (3 bytes each for rgb, 4 for rgba)
// as `file_name`. On success `written` holds what fstat said of the file
// just before it was renamed into place. On failure nothing is left behind
// and an existing file of that name is untouched; errno tells why for open,
// write and finish.
// What went wrong, in a few words: libpng's part, or errno's text for open,
// write and finish (so errno must still be the one write_png_file left).
const char *png_write_reason(png_write_error error);

// With `palette`, the rows are its indices, packed at its bit depth, and
// `colour` is not looked at.
png_write_error write_png_file(const char *file_name, const uint8_t *const *rows, int width,
                               int height, png_colour colour, struct stat *written,
                               const tile_palette *palette = nullptr);

// Where an encoded PNG's bytes go, a piece at a time (`write` false fails
// the encoding as a write), and where libpng's and zlib's blocks come from:
// `take` and `give_back` on `pool`, or malloc's when `take` is NULL.
struct png_sink {
    bool (*write)(void *to, const uint8_t *bytes, size_t size);
    void *to;
    void *(*take)(void *pool, size_t size);
    void (*give_back)(void *pool, void *block);
    void *pool;
};

// Encodes `height` rows of `width` pixels into `sink`, as write_png_file
// writes them.
png_write_error encode_png(const png_sink &sink, const uint8_t *const *rows, int width,
                           int height, png_colour colour, const tile_palette *palette = nullptr);

// The version of the libpng in use, such as "1.6.39".
const char *png_library_version();

// A PNG file being read row by row. Its rows come out as SDL_image 1.2 reads
// the same file, its colour key as alpha 0, so that a picture cut this way
// gives the same tiles as one loaded whole.
struct png_stream {
    FILE *file = NULL;
    void *png = NULL;   // libpng's read and info structures, known only to png_io.cpp
    void *info = NULL;
    int width = 0, height = 0;
    // The header gives the pixels an alpha channel or a transparent colour.
    bool has_alpha = false;
    int rows_read = 0;
    size_t row_bytes = 0;        // a row of the file's samples, as the header says
    bool started = false;        // libpng was told to start reading rows
    // The rows read without libpng's inflate (png_inflate.h), until it
    // stops; then libpng reads on from the row reached.
    png_inflate *fast = NULL;
    // Read through a palette, as SDL_image reads palette PNGs that have at
    // most one fully transparent entry, and grey PNGs without a transparent
    // grey (through a palette of 256 greys).
    bool indexed = false;
    // The palette holds the key colour exactly.
    bool palette_has_key = false;
    // A palette PNG's PLTE and tRNS lengths, its entries' RGBA in `palette`
    // (also read for an interlaced file); 0 for other PNGs.
    int palette_entries = 0;
    int palette_alphas = 0;
    int conversion = 0;       // how a row of libpng's samples becomes RGBA
    uint8_t palette[256][4];  // RGBA of each index, for palette PNGs
    uint8_t keyed[3];         // the transparent colour of an RGB PNG
    char reason[256];         // why the last call failed
};

enum class png_open_result {
    ok,
    not_png,     // the file does not start as a PNG does
    interlaced,  // a valid PNG, but its rows do not come in order: load it whole
    failed,      // unreadable, or a broken PNG; `reason` says why
};

// Opens `file_name` and reads its header; `key` (3 bytes, or NULL) is the
// colour looked for in a palette. Nothing the size of the picture is
// allocated here: the caller checks width and height against its limits
// before the first read. Any size PNG allows (up to 2^31 - 1) is accepted.
// The stream must be closed whatever the result.
png_open_result open_png_stream(const char *file_name, const uint8_t *key, png_stream *stream);

// The same for a file already open, which the stream then owns.
png_open_result open_png_stream_file(FILE *file, const uint8_t *key, png_stream *stream);

// Reads the next `count` rows into `rows`, each `width * 4` bytes, `stride`
// bytes apart, as libpng gives them: widen_png_rows makes them RGBA. Returns
// false with `reason` set if the file is broken or ends early; the rows read
// before stay valid. The rows and the reason are libpng's even where the
// image data is read without libpng's inflate, which is the case unless
// TILECUT_PNG_READER=libpng is in the environment (for the tests that
// compare the two).
bool read_png_rows(png_stream *stream, int count, uint8_t *rows, size_t stride);

// Makes `count` rows from read_png_rows RGBA, in place. It reads only what
// open_png_stream set, so it may run on one thread while another reads on:
// the widening costs nearly a third of the decoding.
void widen_png_rows(const png_stream &stream, int count, uint8_t *rows, size_t stride);

// Frees what the stream holds; safe on a stream that failed to open.
void close_png_stream(png_stream *stream);

// The most an opened stream holds for its rows, which grow with its width:
// ISA-L's reader (its state, chunk data and rows), or libpng's two rows once
// it reads on.
size_t png_stream_bytes(const png_stream &stream);

#endif
