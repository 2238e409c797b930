// A surface SDL_image read, copied as 8-bit RGBA: each pixel as SDL_GetRGBA gives it, a colour
// key the file sets as alpha 0.
#ifndef TILECUT_RGBA_COPY_H
#define TILECUT_RGBA_COPY_H

#include <SDL/SDL.h>
#include <stdint.h>

// Copies `picture` (locked if it must be, its rows holding its pixels: 1 to
// 4 bytes each) to `to`, picture->w * 4 bytes a row.
void copy_as_rgba(const SDL_Surface *picture, uint8_t *to);

#endif
