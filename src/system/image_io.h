// Pictures through SDL_image, guarded against its readers' crashes: any format it knows read
// as a surface for the classic run, or for the options run as 8-bit RGBA rows, the picture's size
// known before it is decoded.
#ifndef TILECUT_IMAGE_IO_H
#define TILECUT_IMAGE_IO_H

#include <SDL/SDL.h>
#include <stdint.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "whole_picture.h"

// Reads the picture in `file_name` as SDL_image reads it, the text after the
// last "." of the name being the hint of its type; NULL if it is unreadable.
// On some broken files SDL_image's readers crash or read past the end for
// ever: then the process writes `message` to `message_fd` (after what
// standard output still holds), removes its unfinished files and ends at
// once with status 1. The caller frees the picture.
SDL_Surface *read_picture(const char *file_name, int message_fd, const char *message);

// Whether the key colour `key` (3 bytes) marks empty space in `picture` as
// read: always in true colour, and in a picture with a palette (grey PNGs
// too) only when the palette holds the key colour exactly.
bool key_marks_empty(const SDL_Surface *picture, const uint8_t *key);

// Reads of the picture in `fd` (a regular file, left open; `file_name`
// names it and gives the type's hint, as read_picture) only as far as
// SDL_image's reader must to know its size, decoding no pixel; guarded as
// read_picture is. Returns false with `reason` if it is no picture the
// library reads, or one of a size SDL cannot make (too wide, too high).
bool probe_rgba_picture(int fd, const char *file_name, picture_size *out, std::string *reason);

// Reads `fd` whole through SDL_image, guarded as load_image is, without
// the display: the picture's own 8-bit values. A colour key the file sets
// (a GIF's transparent entry, say) reads as alpha 0. `key` (3 bytes, or
// NULL) is the colour looked for in a palette. What the library's pictures
// and the RGBA copy take together may not pass `budget` bytes: a picture
// that would is refused before it is decoded (`too_big`). Returns false
// with `reason` if it cannot be read as a picture.
bool read_rgba_picture(int fd, const char *file_name, const uint8_t *key, long long budget,
                       rgba_picture *out, std::string *reason);

// The two above, as the options run hands them to the sheets it opens.
const whole_picture_reader sdl_picture_reader = {probe_rgba_picture, read_rgba_picture};

// "SDL X.Y.Z" and "SDL_image X.Y.Z" of the libraries in use, on two lines.
std::string image_library_versions();

#endif
