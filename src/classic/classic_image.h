// The classic run's pictures in the display format: loading the sheet,
// writing a tile, and what a written tile reads back as.
#ifndef TILECUT_CLASSIC_IMAGE_H
#define TILECUT_CLASSIC_IMAGE_H

#include <SDL/SDL.h>
#include <stdint.h>
#include <sys/stat.h>

// The colour that marks empty space in the classic form.
const uint8_t classic_key[3] = {127, 255, 127};

// The picture in `file_name`, in the display format, with the key colour as
// its transparent colour where key_marks_empty says so. The caller frees it.
// Ends the run if it cannot be read or converted.
SDL_Surface *load_image(const char *file_name);

// Writes `surface` to `file_name` as an 8-bit RGB PNG. The file appears under
// its name only once it is complete; `written` receives what fstat said of
// it. Ends the run on any failure.
void save_png(SDL_Surface *surface, const char *file_name, struct stat *written);

// What `surface` becomes when save_png writes it to `file_name` and load_image
// reads it back, without touching the disk. The caller frees it.
SDL_Surface *saved_form(SDL_Surface *surface, const char *file_name);

#endif
