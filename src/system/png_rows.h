// A PNG written a row at a time, for a picture too big to hold whole (a
// preview of a streamed sheet), without libpng: each row filtered by the row
// above, the rows deflated as one stream by ISA-L at its fastest level, the
// file written into a temporary file beside its name and renamed into place
// once finished. Compressed for speed, as it is looked at, not shipped.
#ifndef TILECUT_PNG_ROWS_H
#define TILECUT_PNG_ROWS_H

#include <stdint.h>
#include <sys/stat.h>

#include <memory>
#include <vector>

#include "output_file.h"
#include "png_io.h"
#include "tile_encoder.h"

struct isal_zstream;

struct png_row_writer {
    output_file out;
    bool open = false;
    size_t row_bytes = 0;
    std::unique_ptr<isal_zstream> stream;  // ISA-L's state, known only to png_rows.cpp
    std::vector<uint8_t> level_buffer;     // the fast level's tables
    std::vector<uint8_t> above, filtered;  // the row before, and this one filtered
    std::vector<uint8_t> chunk;            // the IDAT chunk being filled

    png_row_writer();
    ~png_row_writer();
};

// Makes the temporary file for `file_name` and writes the header of a
// picture of `width` x `height` pixels of `colour`, or with `palette` of
// its indices (PLTE and tRNS written, `colour` not looked at). Fails as
// write_png_file does (png_io.h); throws std::bad_alloc when memory runs out.
png_write_error open_png_rows(const char *file_name, int width, int height, png_colour colour,
                              png_row_writer *writer, const tile_palette *palette = nullptr);

// What a writer of rows of `width` pixels of `colour` holds: the row above,
// the row filtered, the IDAT chunk being filled and ISA-L's state and tables.
long long png_rows_bytes(int width, png_colour colour);

// Writes the next row (width pixels of 3 or 4 bytes, or a palette's
// indices packed at its bit depth, as pack_indices makes them).
png_write_error write_png_row(png_row_writer *writer, const uint8_t *row);

// Ends the picture once every row is written and renames it to `file_name`;
// `written` as for write_png_file.
png_write_error finish_png_rows(png_row_writer *writer, const char *file_name,
                                struct stat *written);

// Lets go of the writer, removing its temporary file if it is not finished;
// safe after any of the calls above, and after a failed one.
void abandon_png_rows(png_row_writer *writer);

#endif
