// A surface's pixels as RGBA: byte by byte where each channel is a byte, else each pixel
// unpacked from its masks as SDL would.
#include "rgba_copy.h"

#include <string.h>

namespace {

// One pixel of `surface` as SDL_GetRGBA gives it, from its raw value.
inline void unpack_pixel(const SDL_PixelFormat *format, Uint32 pixel, Uint8 *to)
{
    const Uint32 masks[4] = {format->Rmask, format->Gmask, format->Bmask, format->Amask};
    const Uint8 shifts[4] = {format->Rshift, format->Gshift, format->Bshift, format->Ashift};
    const Uint8 losses[4] = {format->Rloss, format->Gloss, format->Bloss, format->Aloss};
    for (int c = 0; c < 4; c++) {
        if (masks[c] == 0) {
            to[c] = 255;
            continue;
        }
        // As SDL_GetRGBA widens a channel; for one of 3 bits or fewer its
        // shift would be negative, which on the machines SDL runs on adds
        // nothing.
        unsigned v = (pixel & masks[c]) >> shifts[c];
        int down = 8 - (losses[c] << 1);
        to[c] = (Uint8)((v << losses[c]) + (down >= 0 ? v >> down : 0));
    }
}

}  // namespace

void copy_as_rgba(const SDL_Surface *picture, uint8_t *pixels)
{
    const SDL_PixelFormat *format = picture->format;
    bool keyed = (picture->flags & SDL_SRCCOLORKEY) != 0;
    // A palette's colours, and a true-colour picture's pixels, as RGBA.
    Uint8 palette[256][4] = {};
    if (format->palette != NULL) {
        for (int i = 0; i < format->palette->ncolors && i < 256; i++) {
            const SDL_Color &c = format->palette->colors[i];
            palette[i][0] = c.r, palette[i][1] = c.g, palette[i][2] = c.b, palette[i][3] = 255;
            if (keyed && (Uint32)i == format->colorkey)
                palette[i][3] = 0;
        }
    }
    int bpp = format->BytesPerPixel;
    // Most pictures have a byte for each channel: those are copied byte by byte.
    bool whole_bytes = (bpp == 3 || bpp == 4) && format->Rloss == 0 && format->Gloss == 0 &&
                       format->Bloss == 0 && format->Rshift % 8 == 0 && format->Gshift % 8 == 0 &&
                       format->Bshift % 8 == 0 && format->Ashift % 8 == 0 &&
                       (format->Amask == 0 || format->Aloss == 0) && !keyed;
    if (whole_bytes) {
        auto at = [=](int shift) {  // bpp is used on big-endian machines only
#if SDL_BYTEORDER == SDL_BIG_ENDIAN
            return bpp - 1 - shift / 8;
#else
            return shift / 8;
#endif
        };
        const int r = at(format->Rshift), g = at(format->Gshift), b = at(format->Bshift);
        const int a = format->Amask != 0 ? at(format->Ashift) : -1;
        for (int y = 0; y < picture->h; y++) {
            const Uint8 *from = (const Uint8 *)picture->pixels + (size_t)y * picture->pitch;
            Uint8 *to = &pixels[(size_t)y * picture->w * 4];
            for (int x = 0; x < picture->w; x++, from += bpp, to += 4) {
                to[0] = from[r], to[1] = from[g], to[2] = from[b];
                to[3] = a >= 0 ? from[a] : 255;
            }
        }
    }
    for (int y = 0; y < picture->h && !whole_bytes; y++) {
        const Uint8 *from = (const Uint8 *)picture->pixels + (size_t)y * picture->pitch;
        Uint8 *to = &pixels[(size_t)y * picture->w * 4];
        for (int x = 0; x < picture->w; x++, from += bpp, to += 4) {
            Uint32 pixel;
            switch (bpp) {
            case 1:
                memcpy(to, palette[*from], 4);
                continue;
            case 2: {
                Uint16 value;
                memcpy(&value, from, 2);
                pixel = value;
                break;
            }
            case 3:
#if SDL_BYTEORDER == SDL_BIG_ENDIAN
                pixel = (Uint32)from[0] << 16 | (Uint32)from[1] << 8 | from[2];
#else
                pixel = (Uint32)from[2] << 16 | (Uint32)from[1] << 8 | from[0];
#endif
                break;
            default:
                memcpy(&pixel, from, 4);
                break;
            }
            unpack_pixel(format, pixel, to);
            if (keyed && pixel == format->colorkey)
                to[3] = 0;
        }
    }
}
