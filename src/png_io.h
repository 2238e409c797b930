// PNG files through libpng, the one place that knows it: writing a tile or
// any picture from rows of 8-bit pixels, through a temporary file beside its
// name that is renamed into place only once it is complete (output_file).
#ifndef TILECUT_PNG_IO_H
#define TILECUT_PNG_IO_H

#include <stdint.h>
#include <sys/stat.h>

enum class png_colour { rgb, rgba };

// What went wrong when a PNG file could not be written.
enum class png_write_error {
    none,
    open,         // the temporary file could not be made
    png_struct,   // libpng's write structure could not be made
    png_info,     // libpng's info structure could not be made
    libpng,       // libpng failed while writing (its reason is on standard error)
    finish,       // flushing, closing or renaming into place failed
};

// Writes `height` rows of `width` pixels (3 bytes each for rgb, 4 for rgba)
// as `file_name`. On success `written` holds what fstat said of the file
// just before it was renamed into place. On failure nothing is left behind
// and an existing file of that name is untouched; errno tells why for open
// and finish.
png_write_error write_png_file(const char *file_name, const uint8_t *const *rows, int width,
                               int height, png_colour colour, struct stat *written);

// The version of the libpng in use, such as "1.6.39".
const char *png_library_version();

#endif
