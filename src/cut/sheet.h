// A sheet to cut, read band by band as rows of 8-bit RGBA pixels, whatever
// its file's format; the only way the options run sees a picture. A PNG is
// streamed, so only a band of it is ever in memory; other formats, and
// interlaced PNGs, are read whole by the reader the run passes in (the
// tool's is SDL_image's, which the core does not know). Both give the same
// rows. Only regular files are sheets, and opening one never waits.
#ifndef TILECUT_SHEET_H
#define TILECUT_SHEET_H

#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "output_file.h"
#include "png_io.h"
#include "whole_picture.h"

struct sheet {
    std::string path;
    const whole_picture_reader *reader = nullptr;  // for a sheet that is not streamed
    int width = 0, height = 0;
    // False for an indexed picture whose palette lacks the key colour
    // exactly: then no pixel of it counts as key-coloured.
    bool key_marks_empty = true;
    // A palette PNG's own palette, read from its header: each PLTE entry's
    // RGBA (its tRNS alpha), and tRNS's length; empty for other pictures.
    std::vector<uint8_t> own_palette;
    int own_alphas = 0;
    bool streamed = false;       // the rows come from `stream`, else from `rgba`
    png_stream stream;
    std::vector<uint8_t> rgba;   // the whole picture
    int next_row = 0;
    file_identity file = {};     // the file looked at first
    int fd = -1;                 // a sheet read whole, open until it is read
    long long whole_bytes = 0;   // what reading it whole takes, known from its header
    long long stream_bytes = 0;  // what streaming it takes beside the bands (png_stream_bytes)
    bool read_whole = false;     // its pixels are in `rgba`

    // One owner: a sheet let go of on a failure closes what it holds.
    sheet() = default;
    sheet(const sheet &) = delete;
    sheet &operator=(const sheet &) = delete;
    ~sheet();
};

// Opens the sheet in `path` and reads only its header: its size, and how it
// is read. Keeps no file open. Returns false with `error` saying why it
// cannot be cut (missing, not a regular file, not a picture tilecut can
// read, a size the image library cannot make).
bool look_at_sheet(const std::string &path, const uint8_t *key,
                   const whole_picture_reader *reader, sheet *s, std::string *error);

// Gives `to` what look_at_sheet found of `from`'s file (its path, reader,
// size, key and identity), not how it is read: a second sheet of the same
// picture, opened with reopen_sheet or filled by its owner.
void copy_looked_at(const sheet &from, sheet *to);

// Opens a sheet that look_at_sheet looked at, again, to be cut: the same
// file (device and inode) with the same header, or false with `error`.
bool reopen_sheet(sheet *s, const uint8_t *key, std::string *error);

// Puts a sheet back at its first row, to be read again: one read whole
// from memory, a streamed one by opening its file again (reopen_sheet).
bool rewind_sheet(sheet *s, const uint8_t *key, std::string *error);

// Reads a sheet that is not streamed whole, refusing it before it is
// decoded if the image library's pictures and the RGBA copy would take
// more than `budget` bytes. Nothing to do for a streamed sheet.
bool read_whole_sheet(sheet *s, const uint8_t *key, long long budget, std::string *error);

// Opens the sheet in `path` in one step, read whole if it is not streamed,
// `key` (3 bytes, or NULL for none) being the colour of empty space.
// Returns false with `error` saying why.
bool open_sheet(const std::string &path, const uint8_t *key, const whole_picture_reader *reader,
                sheet *out, std::string *error);

// Reads the next `count` rows, width * 4 bytes each, into `rgba`. Returns
// false with `error` saying why if they cannot be read.
bool read_sheet_rows(sheet *s, int count, uint8_t *rgba, std::string *error);

// The same in two steps, which may run on different threads: the rows as
// the file holds them, then made RGBA in place (a streamed sheet's; the
// others' already are).
bool read_sheet_samples(sheet *s, int count, uint8_t *rows, std::string *error);
void widen_sheet_rows(const sheet &s, int count, uint8_t *rows);

// The memory the source holds however the sheet is walked: for one read
// whole, the picture as the library makes it and as RGBA (both are held
// while it is converted); when streamed, the reader's rows (its band is the
// caller's).
size_t sheet_source_bytes(const sheet &s);

// Lets go of everything the sheet holds.
void close_sheet(sheet *s);

#endif
