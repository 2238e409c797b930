// A picture that is not streamed, read whole by a reader the caller chooses (the tool's is
// SDL_image's): what such a reader gives and how it is called, so that the cut and the image
// library meet here without either knowing the other.
#ifndef TILECUT_WHOLE_PICTURE_H
#define TILECUT_WHOLE_PICTURE_H

#include <stdint.h>

#include <string>
#include <vector>

// A picture read whole, as rows of 8-bit red, green, blue and alpha bytes,
// with no trace of the display.
struct rgba_picture {
    int width = 0, height = 0;
    std::vector<uint8_t> pixels;  // width * 4 bytes a row, top row first
    // False for an indexed picture whose palette lacks the key colour
    // exactly: then no pixel of it counts as key-coloured.
    bool key_marks_empty = true;
    // When the read was refused for its budget: what it would have taken.
    bool too_big = false;
    long long asked_bytes = 0;
};

// The size of a picture from its header, and what reading it whole takes.
struct picture_size {
    int width = 0, height = 0;
    long long bytes = 0;  // the picture as the library makes it, and as RGBA
};

// How pictures that are not streamed are read: `probe` reads of the file in
// `fd` (left open; `file_name` names it and hints at its type) only what
// gives its size; `read` reads it whole, `key` (3 bytes, or NULL) the colour looked for in a palette, refused
// before it is decoded if it would take more than `budget` bytes
// (`too_big`). Each returns false with `reason` if it cannot.
struct whole_picture_reader {
    bool (*probe)(int fd, const char *file_name, picture_size *out, std::string *reason);
    bool (*read)(int fd, const char *file_name, const uint8_t *key, long long budget,
                 rgba_picture *out, std::string *reason);
};

#endif
