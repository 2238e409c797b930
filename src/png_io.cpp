// PNG files through libpng, the one place that knows it: writing a tile or
// any picture from rows of 8-bit pixels, through a temporary file beside its
// name that is renamed into place only once it is complete (output_file).
#include "png_io.h"

#include <png.h>
#include <setjmp.h>
#include <stdio.h>

#include "output_file.h"

namespace {

// Keeps to plain variables: a longjmp from libpng must not cross objects
// with destructors, and setjmp is armed in the frame of the calls it guards.
png_write_error encode(FILE *file, const uint8_t *const *rows, int width, int height,
                       png_colour colour)
{
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, NULL, NULL, NULL);
    if (png == NULL)
        return png_write_error::png_struct;
    png_infop info = png_create_info_struct(png);
    if (info == NULL) {
        png_destroy_write_struct(&png, NULL);
        return png_write_error::png_info;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return png_write_error::libpng;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, width, height, 8,
                 colour == png_colour::rgba ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_image(png, const_cast<png_bytepp>(rows));
    png_write_end(png, NULL);
    png_destroy_write_struct(&png, &info);
    return png_write_error::none;
}

}  // namespace

png_write_error write_png_file(const char *file_name, const uint8_t *const *rows, int width,
                               int height, png_colour colour, struct stat *written)
{
    output_file out;
    if (!open_output(file_name, &out))
        return png_write_error::open;
    png_write_error error = encode(out.file, rows, width, height, colour);
    if (error != png_write_error::none) {
        abandon_output(&out);
        return error;
    }
    if (!finish_output(&out, file_name, written))
        return png_write_error::finish;
    return png_write_error::none;
}

const char *png_library_version()
{
    return png_get_libpng_ver(NULL);
}
