// The size a GIF, TIFF or XPM header gives, read as SDL_image 1.2's reader reads it, and whether
// its pixmap reader would misread the picture: pure code on bytes, without SDL.
#ifndef TILECUT_PICTURE_HEADERS_H
#define TILECUT_PICTURE_HEADERS_H

#include <stddef.h>

// The picture's bytes as the caller reads them: `read` puts up to `size`
// bytes from offset `at` in `to` and returns how many, 0 at the end or -1
// on failure (as pread does).
struct picture_bytes {
    void *context = nullptr;
    long long (*read)(void *context, void *to, size_t size, long long at) = nullptr;
};

// What the header says.
struct header_size {
    bool found = false;  // false for a header that is broken
    int width = 0, height = 0, depth = 0;  // of the first image; depth in bits
    bool misread_pixmap = false;  // the pixmap reader would read memory it should not
};

// SDL_image 1.2's GIF and XPM readers crash when SDL makes no surface, and
// its TIFF reader loses memory: a refusal cannot be given to them. For those
// formats the size comes from the header, read here as the reader reads it,
// so that the reader is called only once it is known to fit. Returns false
// for every other reader (a name ending in ".tga" picks the TGA reader
// before any other), `out` then saying nothing.
bool size_from_header(const picture_bytes &bytes, const char *file_name, header_size *out);

#endif
