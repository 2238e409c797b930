// Reading goes through image_io and writing through png_io. A tile is blitted into a 24-bit
// surface with its bytes in R, G, B order, so that its rows are PNG rows as they stand.
#include "classic_image.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "classic_fail.h"
#include "image_io.h"
#include "png_io.h"

SDL_Surface *load_image(const char *file_name)
{
    std::string message = std::string("Failed to load image ") + file_name;
    SDL_Surface *picture = read_picture(file_name, STDOUT_FILENO, message.c_str());
    if (picture == NULL)
        classic_fail("Failed to load image %s", file_name);

    if (key_marks_empty(picture, classic_key)) {
        Uint32 key = SDL_MapRGB(picture->format, classic_key[0], classic_key[1], classic_key[2]);
        SDL_SetColorKey(picture, SDL_SRCCOLORKEY | SDL_RLEACCEL, key);
    }
    // SDL 1.2 reckons a surface's size in an int; for a picture of 2 GB or
    // more in the display format it fails only after reading memory it never
    // set, so such a picture is refused before.
    SDL_Surface *screen = SDL_GetVideoSurface();
    if (screen != NULL) {
        long long row = ((long long)picture->w * screen->format->BytesPerPixel + 3) & ~3LL;
        if (row * picture->h > INT_MAX) {
            SDL_FreeSurface(picture);
            classic_fail("Failed to convert image %s to native format", file_name);
        }
    }
    SDL_Surface *converted = SDL_DisplayFormat(picture);
    SDL_FreeSurface(picture);
    if (converted == NULL)
        classic_fail("Failed to convert image %s to native format", file_name);
    return converted;
}

// A copy of `surface` whose pixels are red, green and blue bytes in this order
// in memory, so that every row is a PNG row of colour type RGB.
static SDL_Surface *rgb_copy(SDL_Surface *surface)
{
#if SDL_BYTEORDER == SDL_BIG_ENDIAN
    const Uint32 rmask = 0xFF0000, gmask = 0x00FF00, bmask = 0x0000FF;
#else
    const Uint32 rmask = 0x0000FF, gmask = 0x00FF00, bmask = 0xFF0000;
#endif
    SDL_Surface *rgb = SDL_CreateRGBSurface(SDL_SWSURFACE, surface->w, surface->h, 24,
                                            rmask, gmask, bmask, 0);
    if (rgb == NULL)
        classic_fail("Error creating PNG surface\n");
    SDL_BlitSurface(surface, NULL, rgb, NULL);
    return rgb;
}

void save_png(SDL_Surface *surface, const char *file_name, struct stat *written)
{
    SDL_Surface *rgb = rgb_copy(surface);
    const Uint8 **rows = (const Uint8 **)malloc(sizeof(Uint8 *) * rgb->h);
    if (rows == NULL)
        classic_fail("Ran out of memory when creating PNG rows\n");
    for (int i = 0; i < rgb->h; i++)
        rows[i] = (const Uint8 *)rgb->pixels + (size_t)i * rgb->pitch;
    png_write_error error = write_png_file(file_name, rows, rgb->w, rgb->h, png_colour::rgb, written);
    free(rows);
    SDL_FreeSurface(rgb);
    switch (error) {
    case png_write_error::none:
        return;
    case png_write_error::png_struct:
        classic_fail("Failed to create PNG structure");
    case png_write_error::png_info:
        classic_fail("Failed to create PNG info");
    case png_write_error::libpng:
    case png_write_error::write:  // the classic form says only what libpng said
        classic_fail("PNG Jump point failed\n");
    case png_write_error::open:
    case png_write_error::finish:
    case png_write_error::kept:  // only tiles of the options form are kept from a name
        break;
    }
    classic_fail("Could not save %s\n", file_name);
}

SDL_Surface *saved_form(SDL_Surface *surface, const char *file_name)
{
    SDL_Surface *rgb = rgb_copy(surface);
    SDL_Surface *converted = SDL_DisplayFormat(rgb);
    SDL_FreeSurface(rgb);
    if (converted == NULL)
        classic_fail("Failed to convert image %s to native format", file_name);
    return converted;
}

