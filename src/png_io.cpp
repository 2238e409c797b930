// PNG files through libpng, the one place that knows it: writing a tile or
// any picture from rows of 8-bit pixels, through a temporary file beside its
// name that is renamed into place only once it is complete.
#include "png_io.h"

#include <errno.h>
#include <fcntl.h>
#include <png.h>
#include <setjmp.h>
#include <stdio.h>
#include <unistd.h>

#include "cleanup.h"

namespace {

// The temporary file beside `file_name`, open for writing, and its handle
// among the unfinished files.
struct unfinished_file {
    FILE *file;
    int handle;
    char name[4096];
};

// Makes a new temporary file beside `file_name`, so that the finished file
// can be renamed over it in one step. Returns false with errno set.
bool open_unfinished(const char *file_name, unfinished_file *out)
{
    for (int attempt = 0; attempt < 100; attempt++) {
        int length = snprintf(out->name, sizeof out->name, "%s.%ld-%d.tmp", file_name,
                              (long)getpid(), attempt);
        if (length < 0 || (size_t)length >= sizeof out->name) {
            errno = ENAMETOOLONG;
            return false;
        }
        // Noted before it exists, so that a signal at any moment finds it.
        out->handle = note_unfinished(out->name);
        int fd = open(out->name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0) {
            int reason = errno;
            forget_unfinished(out->handle);
            errno = reason;
            if (errno == EEXIST)
                continue;
            return false;
        }
        out->file = fdopen(fd, "wb");
        if (out->file == NULL) {
            int reason = errno;
            close(fd);
            unlink(out->name);
            forget_unfinished(out->handle);
            errno = reason;
            return false;
        }
        return true;
    }
    return false;
}

void abandon(unfinished_file *unfinished)
{
    fclose(unfinished->file);
    unlink(unfinished->name);
    forget_unfinished(unfinished->handle);
}

// Every byte reaches the file system before the rename, so a full disk or a
// quota shows here and not as a short file under the final name.
bool finish(unfinished_file *unfinished, const char *file_name, struct stat *written)
{
    bool ok = fflush(unfinished->file) == 0 && !ferror(unfinished->file) &&
              fstat(fileno(unfinished->file), written) == 0;
    int reason = errno;
    ok = fclose(unfinished->file) == 0 && ok;
    if (ok && rename(unfinished->name, file_name) == 0) {
        forget_unfinished(unfinished->handle);
        return true;
    }
    if (ok)
        reason = errno;
    unlink(unfinished->name);
    forget_unfinished(unfinished->handle);
    errno = reason;
    return false;
}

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
    unfinished_file unfinished;
    if (!open_unfinished(file_name, &unfinished))
        return png_write_error::open;
    png_write_error error = encode(unfinished.file, rows, width, height, colour);
    if (error != png_write_error::none) {
        abandon(&unfinished);
        return error;
    }
    if (!finish(&unfinished, file_name, written))
        return png_write_error::finish;
    return png_write_error::none;
}
