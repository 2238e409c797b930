// SDL_image reads through an SDL_RWops of tilecut's own that gives zeros past the end, with a crash
// handler armed around it. For the options run each read is watched (surface_watch.h), or for the
// readers that cannot be refused sized from its header first (picture_headers.h): the size is
// known, and refused past the limit, before decoding; then the surface is copied as RGBA.
#include "image_io.h"

#include <SDL/SDL_image.h>
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "picture_headers.h"
#include "rgba_copy.h"
#include "signals.h"
#include "surface_watch.h"

// Where and what to say if the reader crashes or never ends; set before
// each read, as the handler can format nothing. Of the thread reading.
static thread_local int crash_fd = STDERR_FILENO;
static thread_local char crash_message[PATH_MAX + 64];
static thread_local int reads_past_end;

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


// Reads the picture in `file` (closed here) as SDL_image reads it, `file_name`
// being the name for the type's hint and for `message`.
static SDL_Surface *read_picture_from(FILE *file, const char *file_name, int message_fd,
                                      const char *message)
{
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

    // A reader that crashed may have broken the heap or anything else: the
    // process says so and ends at once rather than run on. One that
    // overflows the stack is caught too.
    use_signal_stack();
    enter_fragile_library(crash_fd, crash_message);
    reads_past_end = 0;
    SDL_Surface *picture = IMG_LoadTyped_RW(source, 1, dot != NULL ? (char *)dot + 1 : NULL);
    leave_fragile_library();
    return picture;
}

SDL_Surface *read_picture(const char *file_name, int message_fd, const char *message)
{
    FILE *file = fopen(file_name, "rb");
    if (file == NULL)
        return NULL;
    return read_picture_from(file, file_name, message_fd, message);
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

// Reads `fd` (left open) through SDL_image, watched by `watch`. NULL when
// the reader gives no picture.
static SDL_Surface *read_watched(int fd, const char *file_name, surface_watch *watch)
{
    // A duplicate shares the file's offset: every read starts at the top.
    int own = lseek(fd, 0, SEEK_SET) == 0 ? dup(fd) : -1;
    FILE *file = own >= 0 ? fdopen(own, "rb") : NULL;
    if (file == NULL) {
        if (own >= 0)
            close(own);
        return NULL;
    }
    std::string message = std::string("tilecut: ") + file_name + ": the image library failed on it\n";
    watch_surfaces(watch);
    SDL_Surface *picture = read_picture_from(file, file_name, STDERR_FILENO, message.c_str());
    watch_surfaces(NULL);
    return picture;
}

static long long read_fd_at(void *fd, void *to, size_t size, long long at)
{
    return pread(*(int *)fd, to, size, (off_t)at);
}

// For the readers that cannot be refused (see picture_headers.h): `watch` as
// the reader's call for a surface would have set it, and told that it may
// not refuse. Returns false for every other reader; `watch` then is as it
// was. `watch->asked` stays false for a header that is broken.
static bool size_from_header(int fd, const char *file_name, surface_watch *watch)
{
    picture_bytes bytes;
    bytes.context = &fd;
    bytes.read = read_fd_at;
    header_size header;
    if (!size_from_header(bytes, file_name, &header))
        return false;
    watch->may_refuse = false;
    if (header.found) {
        watch->asked = true;
        watch->width = header.width, watch->height = header.height, watch->depth = header.depth;
        watch->misread_pixmap = header.misread_pixmap;
    }
    return true;
}

// Why SDL would not make a surface of the size the reader asked for, or
// "" if it would.
static std::string size_refused(const surface_watch &watch)
{
    const char *afterwards =
        "; a PNG that is not interlaced has no such limit";
    SDL_Surface *row = SDL_CreateRGBSurface(SDL_SWSURFACE, watch.width, 1, watch.depth, 0, 0, 0, 0);
    SDL_FreeSurface(row);
    if (row == NULL)
        return "too wide for the image library: SDL makes no picture " +
               std::to_string(watch.width) + " pixels wide" + afterwards;
    SDL_Surface *column =
        SDL_CreateRGBSurface(SDL_SWSURFACE, 1, watch.height, watch.depth, 0, 0, 0, 0);
    SDL_FreeSurface(column);
    if (column == NULL)
        return "too high for the image library: SDL makes no picture " +
               std::to_string(watch.height) + " pixels high" + afterwards;
    // SDL 1.2 reckons a surface's size in an int.
    if (surface_bytes(watch.width, watch.height, watch.depth) > INT_MAX)
        return "too big for the image library: SDL makes no picture of 2 GiB or more (" +
               std::to_string(watch.width) + " x " + std::to_string(watch.height) + " pixels of " +
               std::to_string((watch.depth + 7) / 8) + " bytes)" + afterwards;
    return "";
}

bool probe_rgba_picture(int fd, const char *file_name, picture_size *out, std::string *reason)
{
    surface_watch watch;
    watch.size_only = true;
    SDL_Surface *picture = NULL;
    if (!size_from_header(fd, file_name, &watch))
        picture = read_watched(fd, file_name, &watch);
    if (watch.misread_pixmap) {
        *reason = "not a picture tilecut can read";
        return false;
    }
    // A reader that made its picture without asking (none does) is read
    // whole later; its size is known now.
    if (picture != NULL) {
        watch.asked = true;
        watch.width = picture->w, watch.height = picture->h;
        watch.depth = picture->format->BitsPerPixel;
        SDL_FreeSurface(picture);
    }
    if (!watch.asked) {
        *reason = "not a picture tilecut can read";
        return false;
    }
    *reason = size_refused(watch);
    if (!reason->empty())
        return false;
    out->width = watch.width;
    out->height = watch.height;
    // The picture as the library makes it, and the RGBA copy beside it.
    long long picture_bytes = surface_bytes(watch.width, watch.height, watch.depth);
    long long rgba_bytes = times(times(watch.width, watch.height), 4);
    out->bytes = picture_bytes > LLONG_MAX - rgba_bytes ? LLONG_MAX : picture_bytes + rgba_bytes;
    return true;
}

// Whether the picture sized from its header may be read: false with
// `reason` for a header that is broken (as the probe found: the reader is
// not called) or a pixmap it would misread, and for a size SDL cannot make
// or the budget cannot hold, checked here as the reader cannot be refused.
static bool header_fits(const surface_watch &watch, long long budget, rgba_picture *out,
                        std::string *reason)
{
    if (!watch.asked || watch.misread_pixmap) {
        *reason = "not a picture tilecut can read";
        return false;
    }
    *reason = size_refused(watch);
    long long bytes = surface_bytes(watch.width, watch.height, watch.depth);
    long long rgba_bytes = times(times(watch.width, watch.height), 4);
    if (reason->empty() && (bytes > budget || rgba_bytes > budget - bytes)) {
        out->too_big = true;
        out->asked_bytes = bytes > LLONG_MAX - rgba_bytes ? LLONG_MAX : bytes + rgba_bytes;
        *reason = "too big for the memory limit";
    }
    return reason->empty();
}

// Why the reader watched by `watch` gave no picture.
static void why_unread(const surface_watch &watch, rgba_picture *out, std::string *reason)
{
    out->too_big = watch.too_big;
    out->asked_bytes = watch.refused_at;
    *reason = watch.asked ? size_refused(watch) : "";
    if (watch.too_big)
        *reason = "too big for the memory limit";
    else if (reason->empty())
        *reason = "not a picture tilecut can read";
}

// Whether the rows of `picture` hold its pixels: not so for a surface a
// reader that could not be refused asked for and SDL cannot lay out, which
// is not read past its end.
static bool rows_hold_pixels(const SDL_Surface *picture)
{
    const SDL_PixelFormat *format = picture->format;
    return format->BytesPerPixel >= 1 && format->BytesPerPixel <= 4 && picture->w >= 0 &&
           picture->h >= 0 && picture->pitch >= picture->w * format->BytesPerPixel;
}

bool read_rgba_picture(int fd, const char *file_name, const uint8_t *key, long long budget,
                       rgba_picture *out, std::string *reason)
{
    surface_watch watch;
    watch.budget = budget;
    if (size_from_header(fd, file_name, &watch) && !header_fits(watch, budget, out, reason))
        return false;
    SDL_Surface *picture = read_watched(fd, file_name, &watch);
    if (picture == NULL) {
        why_unread(watch, out, reason);
        return false;
    }
    bool locked = !SDL_MUSTLOCK(picture) || SDL_LockSurface(picture) == 0;
    bool readable = locked && rows_hold_pixels(picture);
    if (readable) {
        out->width = picture->w;
        out->height = picture->h;
        out->key_marks_empty = key == NULL || key_marks_empty(picture, key);
        out->pixels.resize((size_t)picture->w * picture->h * 4);
        copy_as_rgba(picture, out->pixels.data());
    }
    if (locked && SDL_MUSTLOCK(picture))
        SDL_UnlockSurface(picture);
    SDL_FreeSurface(picture);
    if (!readable)
        *reason = "not a picture tilecut can read";
    return readable;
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
