// Pictures through SDL: reading any format SDL_image knows, guarded against
// its readers' crashes, into the display format; and writing a surface in
// the display format as an RGB tile.
#include "image_io.h"

#include <SDL/SDL_image.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "cleanup.h"
#include "png_io.h"
#include "sheet.h"

// Where and what to say if the reader crashes or never ends; set before
// each read, as the handler can format nothing.
static int crash_fd = STDERR_FILENO;
static char crash_message[PATH_MAX + 64];
static int reads_past_end;

// SDL_image's PNG reader ignores short reads: at the end of a truncated
// file libpng would go on parsing stale bytes, on some files for ever.
// Reading zeros past the end makes it stop with an error. Its GIF reader
// can ask for more past the end for ever; after a million such reads (far
// more than libpng needs to skip a chunk that claims a gigabyte) the picture
// counts as unreadable.
static int read_zero_padded(SDL_RWops *source, void *buffer, int size, int count)
{
    FILE *file = (FILE *)source->hidden.unknown.data1;
    size_t items = fread(buffer, size, count, file);
    if (items < (size_t)count) {
        memset((Uint8 *)buffer + items * size, 0, (count - items) * size);
        if (++reads_past_end > 1000000)
            end_at_once(crash_fd, crash_message);
    }
    return (int)items;
}

static int seek_file(SDL_RWops *source, int offset, int whence)
{
    FILE *file = (FILE *)source->hidden.unknown.data1;
    return fseek(file, offset, whence) == 0 ? (int)ftell(file) : -1;
}

static int no_writing(SDL_RWops *, const void *, int, int)
{
    return -1;
}

static int close_file(SDL_RWops *source)
{
    fclose((FILE *)source->hidden.unknown.data1);
    SDL_FreeRW(source);
    return 0;
}

// A reader that crashed may have broken the heap or anything else: the
// process says so and ends at once rather than run on.
static void stop_decoding(int)
{
    end_at_once(crash_fd, crash_message);
}

SDL_Surface *read_picture(const char *file_name, int message_fd, const char *message)
{
    FILE *file = fopen(file_name, "rb");
    if (file == NULL)
        return NULL;
    SDL_RWops *source = SDL_AllocRW();
    if (source == NULL) {
        fclose(file);
        return NULL;
    }
    source->seek = seek_file;
    source->read = read_zero_padded;
    source->write = no_writing;
    source->close = close_file;
    source->hidden.unknown.data1 = file;
    const char *dot = strrchr(file_name, '.');
    crash_fd = message_fd;
    snprintf(crash_message, sizeof crash_message, "%s", message);

    // A reader that overflows the stack is caught too.
    use_signal_stack();
    struct sigaction crash = {};
    crash.sa_handler = stop_decoding;
    crash.sa_flags = SA_ONSTACK;
    // An abort is the C library finding its heap broken.
    const int crash_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
    const int count = sizeof crash_signals / sizeof crash_signals[0];
    struct sigaction before[count];
    for (int i = 0; i < count; i++)
        sigaction(crash_signals[i], &crash, &before[i]);

    reads_past_end = 0;
    SDL_Surface *picture = IMG_LoadTyped_RW(source, 1, dot != NULL ? (char *)dot + 1 : NULL);
    for (int i = 0; i < count; i++)
        sigaction(crash_signals[i], &before[i], NULL);
    return picture;
}

SDL_Surface *read_picture(const char *file_name)
{
    std::string message = std::string("tilecut: ") + file_name + ": the image library failed on it\n";
    return read_picture(file_name, STDERR_FILENO, message.c_str());
}

bool key_marks_empty(const SDL_Surface *picture, const uint8_t *key)
{
    const SDL_Palette *palette = picture->format->palette;
    if (palette == NULL)
        return true;
    // SDL would map the key to the nearest entry, however far.
    for (int i = 0; i < palette->ncolors; i++) {
        const SDL_Color &c = palette->colors[i];
        if (c.r == key[0] && c.g == key[1] && c.b == key[2])
            return true;
    }
    return false;
}

SDL_Surface *load_image(const char *file_name)
{
    std::string message = std::string("Failed to load image ") + file_name;
    SDL_Surface *picture = read_picture(file_name, STDOUT_FILENO, message.c_str());
    if (picture == NULL)
        fail("Failed to load image %s", file_name);

    const uint8_t classic_key[3] = {127, 255, 127};
    if (key_marks_empty(picture, classic_key)) {
        Uint32 key = SDL_MapRGB(picture->format, 127, 255, 127);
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
            fail("Failed to convert image %s to native format", file_name);
        }
    }
    SDL_Surface *converted = SDL_DisplayFormat(picture);
    SDL_FreeSurface(picture);
    if (converted == NULL)
        fail("Failed to convert image %s to native format", file_name);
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
        fail("Error creating PNG surface\n");
    SDL_BlitSurface(surface, NULL, rgb, NULL);
    return rgb;
}

void save_png(SDL_Surface *surface, const char *file_name, struct stat *written)
{
    SDL_Surface *rgb = rgb_copy(surface);
    const Uint8 **rows = (const Uint8 **)malloc(sizeof(Uint8 *) * rgb->h);
    if (rows == NULL)
        fail("Ran out of memory when creating PNG rows\n");
    for (int i = 0; i < rgb->h; i++)
        rows[i] = (const Uint8 *)rgb->pixels + (size_t)i * rgb->pitch;
    png_write_error error = write_png_file(file_name, rows, rgb->w, rgb->h, png_colour::rgb, written);
    free(rows);
    SDL_FreeSurface(rgb);
    switch (error) {
    case png_write_error::none:
        return;
    case png_write_error::png_struct:
        fail("Failed to create PNG structure");
    case png_write_error::png_info:
        fail("Failed to create PNG info");
    case png_write_error::libpng:
    case png_write_error::write:  // the classic form says only what libpng said
        fail("PNG Jump point failed\n");
    case png_write_error::open:
    case png_write_error::finish:
    case png_write_error::kept:  // only tiles of the options form are kept from a name
        break;
    }
    fail("Could not save %s\n", file_name);
}

SDL_Surface *saved_form(SDL_Surface *surface, const char *file_name)
{
    SDL_Surface *rgb = rgb_copy(surface);
    SDL_Surface *converted = SDL_DisplayFormat(rgb);
    SDL_FreeSurface(rgb);
    if (converted == NULL)
        fail("Failed to convert image %s to native format", file_name);
    return converted;
}

// One pixel of `surface` as SDL_GetRGBA gives it, from its raw value.
static inline void unpack_pixel(const SDL_PixelFormat *format, Uint32 pixel, Uint8 *to)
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

bool read_rgba_picture(const char *file_name, const uint8_t *key, rgba_picture *out,
                       std::string *reason)
{
    // read_picture cannot tell a missing file from a broken one.
    FILE *probe = fopen(file_name, "rb");
    if (probe == NULL) {
        *reason = strerror(errno);
        return false;
    }
    fclose(probe);
    SDL_Surface *picture = read_picture(file_name);
    if (picture == NULL) {
        *reason = "not a picture tilecut can read";
        return false;
    }
    if (SDL_MUSTLOCK(picture) && SDL_LockSurface(picture) != 0) {
        SDL_FreeSurface(picture);
        *reason = "not a picture tilecut can read";
        return false;
    }
    const SDL_PixelFormat *format = picture->format;
    bool keyed = (picture->flags & SDL_SRCCOLORKEY) != 0;
    out->width = picture->w;
    out->height = picture->h;
    out->key_marks_empty = key == NULL || key_marks_empty(picture, key);
    out->pixels.resize((size_t)picture->w * picture->h * 4);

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
            Uint8 *to = &out->pixels[(size_t)y * picture->w * 4];
            for (int x = 0; x < picture->w; x++, from += bpp, to += 4) {
                to[0] = from[r], to[1] = from[g], to[2] = from[b];
                to[3] = a >= 0 ? from[a] : 255;
            }
        }
    }
    for (int y = 0; y < picture->h && !whole_bytes; y++) {
        const Uint8 *from = (const Uint8 *)picture->pixels + (size_t)y * picture->pitch;
        Uint8 *to = &out->pixels[(size_t)y * picture->w * 4];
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
    if (SDL_MUSTLOCK(picture))
        SDL_UnlockSurface(picture);
    SDL_FreeSurface(picture);
    return true;
}

std::string image_library_versions()
{
    const SDL_version *sdl = SDL_Linked_Version();
    const SDL_version *image = IMG_Linked_Version();
    char text[80];
    snprintf(text, sizeof text, "SDL %d.%d.%d\nSDL_image %d.%d.%d", sdl->major, sdl->minor,
             sdl->patch, image->major, image->minor, image->patch);
    return text;
}
