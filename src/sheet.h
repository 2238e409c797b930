// A sheet to cut, read band by band as rows of 8-bit RGBA pixels, whatever
// its file's format; the only way the options run sees a picture. A PNG is
// streamed, so only a band of it is ever in memory; other formats, and
// interlaced PNGs, are read whole by the reader the run passes in (the
// tool's is SDL_image's, which the core does not know). Both give the same rows.
#ifndef TILECUT_SHEET_H
#define TILECUT_SHEET_H

#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "png_io.h"

struct sheet {
    std::string path;
    int width = 0, height = 0;
    // False for an indexed picture whose palette lacks the key colour
    // exactly: then no pixel of it counts as key-coloured.
    bool key_marks_empty = true;
    bool streamed = false;       // the rows come from `stream`, else from `rgba`
    png_stream stream;
    std::vector<uint8_t> rgba;   // the whole picture
    int next_row = 0;
};

// A picture read whole, as rows of 8-bit red, green, blue and alpha bytes,
// with no trace of the display.
struct rgba_picture {
    int width = 0, height = 0;
    std::vector<uint8_t> pixels;  // width * 4 bytes a row, top row first
    bool key_marks_empty = true;  // as in sheet
};

// Reads `file_name` whole into `out`, `key` as for open_sheet; returns false
// with `reason` if it cannot be opened or read as a picture.
typedef bool (*whole_picture_reader)(const char *file_name, const uint8_t *key,
                                     rgba_picture *out, std::string *reason);

// Opens the sheet in `path`, `key` (3 bytes, or NULL for none) being the
// colour of empty space; what is not streamed is read by `read_whole`.
// Returns false with `error` saying why.
bool open_sheet(const std::string &path, const uint8_t *key, whole_picture_reader read_whole,
                sheet *out, std::string *error);

// Reads the next `count` rows, width * 4 bytes each, into `rgba`. Returns
// false with `error` saying why if they cannot be read.
bool read_sheet_rows(sheet *s, int count, uint8_t *rgba, std::string *error);

// The same in two steps, which may run on different threads: the rows as
// the file holds them, then made RGBA in place (a streamed sheet's; the
// others' already are).
bool read_sheet_samples(sheet *s, int count, uint8_t *rows, std::string *error);
void widen_sheet_rows(const sheet &s, int count, uint8_t *rows);

// The memory the source holds however the sheet is walked: the whole
// picture, or nothing when streamed (its band is the caller's).
size_t sheet_source_bytes(const sheet &s);

// Lets go of everything the sheet holds.
void close_sheet(sheet *s);

#endif
