// SDL_image reads through an SDL_RWops of tilecut's own that gives zeros past the end, with a crash
// handler armed around it. For the options run, tilecut's SDL_CreateRGBSurface answers the reader's
// call for a surface: the size is known, and refused past the limit, before decoding.
#include "image_io.h"

#include <SDL/SDL_image.h>
#include <ctype.h>
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <string>

#include "png_io.h"
#include "signals.h"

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

// What an options run asks of the surfaces SDL_image's readers make. A
// reader asks SDL for the picture's surface as soon as it has read the
// header, before it decodes a pixel, so tilecut answers that call itself
// (SDL_CreateRGBSurface below): to learn the size alone, or to refuse a
// picture past the memory limit before it is decoded. Null in the classic
// form and whenever no such read is under way: then every call goes to SDL.
struct surface_watch {
    bool size_only = false;  // refuse the first surface: its size is all that is wanted
    long long budget = 0;    // what the reader's surfaces and the RGBA copy may take
    long long taken = 0;     // what the surfaces made so far take
    bool asked = false;      // the reader asked for a surface
    int width = 0, height = 0, depth = 0;  // of the first one
    bool may_refuse = true;  // false for a reader that cannot take a refusal
    bool misread_pixmap = false;  // the pixmap reader would read memory it should not
    bool too_big = false;    // one was refused for the budget
    long long refused_at = 0;  // what it would have made the total
};
thread_local surface_watch *watching = NULL;

// a * b for counts of 0 or more, LLONG_MAX when it would pass it.
static long long times(long long a, long long b)
{
    long long product;
    return a < 0 || b < 0 || __builtin_mul_overflow(a, b, &product) ? LLONG_MAX : product;
}

// The bytes of a surface as SDL 1.2 lays it out: rows padded to 4 bytes.
static long long surface_bytes(int width, int height, int depth)
{
    long long row = ((long long)width * ((depth + 7) / 8) + 3) & ~3LL;
    return times(row, height);
}

extern "C" SDL_Surface *SDL_CreateRGBSurface(Uint32 flags, int width, int height, int depth,
                                             Uint32 red, Uint32 green, Uint32 blue, Uint32 alpha)
{
    typedef SDL_Surface *(*create_function)(Uint32, int, int, int, Uint32, Uint32, Uint32,
                                            Uint32);
    static const create_function create =
        (create_function)dlsym(RTLD_NEXT, "SDL_CreateRGBSurface");
    surface_watch *watch = watching;
    if (watch == NULL)
        return create(flags, width, height, depth, red, green, blue, alpha);
    long long bytes = surface_bytes(width, height, depth);
    if (!watch->asked) {
        watch->asked = true;
        watch->width = width, watch->height = height, watch->depth = depth;
        // Room for the RGBA copy the picture becomes, held beside it.
        watch->taken = times(times(width, height), 4);
    }
    if (!watch->may_refuse)
        return create(flags, width, height, depth, red, green, blue, alpha);
    // A header may claim any number of bits a pixel; SDL lays out no more
    // than 32, and past that gives a surface its pixels do not fit.
    if (depth < 1 || depth > 32) {
        SDL_SetError("no picture of %d bits a pixel", depth);
        return NULL;
    }
    if (watch->size_only) {
        SDL_SetError("only the size was asked for");
        return NULL;
    }
    if (watch->taken > watch->budget || bytes > watch->budget - watch->taken) {
        watch->too_big = true;
        watch->refused_at = watch->taken > LLONG_MAX - bytes ? LLONG_MAX : watch->taken + bytes;
        SDL_SetError("Out of memory");
        return NULL;
    }
    watch->taken += bytes;
    return create(flags, width, height, depth, red, green, blue, alpha);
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
    watching = watch;
    SDL_Surface *picture = read_picture_from(file, file_name, STDERR_FILENO, message.c_str());
    watching = NULL;
    return picture;
}

// Little- and big-endian numbers in `bytes`.
static uint32_t number_at(const uint8_t *bytes, int size, bool big_endian)
{
    uint32_t value = 0;
    for (int i = 0; i < size; i++)
        value |= (uint32_t)bytes[big_endian ? i : size - 1 - i] << (8 * (size - 1 - i));
    return value;
}

// A file read forward in pieces, for the pixmap check below.
struct forward_reader {
    int fd;
    off_t at = 0;
    char buffer[65536];
    ssize_t have = 0, next = 0;
    explicit forward_reader(int file) : fd(file) {}
    bool get(char *c)
    {
        if (next == have) {
            have = pread(fd, buffer, sizeof buffer, at);
            if (have <= 0)
                return false;
            at += have, next = 0;
        }
        *c = buffer[next++];
        return true;
    }
};

// The next string of a pixmap as SDL_image's reader takes it: from the next
// quote to the one after, wherever they are. False at the end of the file.
static bool next_pixmap_string(forward_reader *file, std::string *text)
{
    char c;
    do {
        if (!file->get(&c))
            return false;
    } while (c != '"');
    text->clear();
    while (file->get(&c)) {
        if (c == '"')
            return true;
        text->push_back(c);
    }
    return false;
}

// Whether SDL_image takes `name` (of `length`, its string going on past it)
// for one of the six colour names it knows. It compares as its own
// case-blind compare does: the character after the name must match too, so
// a name followed by more of its string is no name it knows.
static bool pixmap_colour_named(const char *name, size_t length)
{
    static const char *const known[] = {"none", "black", "white", "red", "green", "blue"};
    for (const char *k : known) {
        const char *a = k, *b = name;
        size_t n = length;
        bool same = true;
        for (; *a && *b && n; a++, b++, n--)
            if (toupper((unsigned char)*a) != toupper((unsigned char)*b)) {
                same = false;
                break;
            }
        if (same && *a == *b)
            return true;
    }
    return false;
}

// Whether SDL_image 1.2's pixmap reader would misread the picture: take a
// colour of the table from memory it never set (a "#" colour of other than
// 3, 6 or 12 digits: it fills in only those), or, with one character a pixel
// and a palette, read a pixel of no colour in the table through a null
// pointer. It takes the first colour it can read in each string, whatever
// its key, after any symbolic ("s") name. False where it fails by itself (a
// broken header, the end of the file).
static bool pixmap_misread(int fd, int width, int height, int colours, int characters)
{
    if (colours <= 0 || characters <= 0)
        return false;
    forward_reader file(fd);
    std::string line;
    if (!next_pixmap_string(&file, &line))
        return false;
    bool keys[256] = {};
    bool keys_known = true;
    for (int i = 0; i < colours; i++) {
        if (!next_pixmap_string(&file, &line))
            return false;
        // Shorter than its characters: the reader parses what an earlier
        // string left in its buffer, which no check here can follow.
        if (line.size() < (size_t)characters + 1) {
            keys_known = false;
            continue;
        }
        keys[(unsigned char)line[0]] = true;
        // As the reader goes: C string rules, a zero byte ends the string.
        const char *p = line.c_str() + characters + 1;
        for (;;) {
            while (isspace((unsigned char)*p))
                p++;
            if (*p == '\0')
                return false;  // the reader refuses the file
            char key = *p;
            while (*p != '\0' && !isspace((unsigned char)*p))
                p++;
            while (isspace((unsigned char)*p))
                p++;
            const char *name = p;
            while (*p != '\0' && !isspace((unsigned char)*p))
                p++;
            if (key == 's')
                continue;
            size_t length = (size_t)(p - name);
            if (name[0] == '#') {
                if (length != 4 && length != 7 && length != 13)
                    return true;
                break;
            }
            if (pixmap_colour_named(name, length))
                break;
        }
    }
    if (characters != 1 || colours > 256 || !keys_known)
        return false;
    // Each row: from the next quote, the width and 3 more bytes at once,
    // read whole before its pixels are looked up; a row the file cannot
    // fill ends the reading with an error.
    for (int y = 0; y < height; y++) {
        char c;
        do {
            if (!file.get(&c))
                return false;
        } while (c != '"');
        bool unknown = false;
        for (long long x = 0; x < (long long)width + 3; x++) {
            if (!file.get(&c))
                return false;
            if (x < width && !keys[(unsigned char)c])
                unknown = true;
        }
        if (unknown)
            return true;
    }
    return false;
}

// Reads `count` whole numbers from `text` as sscanf's "%d %d ..." reads
// them, each after any white space, but refuses one past an int: sscanf's
// result for those is undefined (glibc's keeps the low 32 bits, so that a
// pixmap 4294967297 pixels wide was read as one of 1).
static bool read_ints(const char *text, int *values, int count)
{
    for (int i = 0; i < count; i++) {
        char *end;
        errno = 0;
        long value = strtol(text, &end, 10);
        if (end == text || errno == ERANGE || value < INT_MIN || value > INT_MAX)
            return false;
        values[i] = (int)value;
        text = end;
    }
    return true;
}

// SDL_image 1.2's GIF and XPM readers crash when SDL makes no surface, and
// its TIFF reader loses memory: a refusal cannot be given to them. For those
// formats the size comes from the header, read here as the reader reads it,
// and the reader is called only once it is known to fit. Returns false for
// every other reader; `watch` then is as it was. `watch->asked` stays false
// for a header that is broken.
static bool size_from_header(int fd, const char *file_name, surface_watch *watch)
{
    uint8_t head[16] = {};
    if (pread(fd, head, sizeof head, 0) < 10)
        return false;
    // A name ending in ".tga" picks the TGA reader before any other.
    const char *dot = strrchr(file_name, '.');
    if (dot != NULL && strcasecmp(dot + 1, "tga") == 0)
        return false;
    if (memcmp(head, "GIF87a", 6) == 0 || memcmp(head, "GIF89a", 6) == 0) {
        watch->may_refuse = false;
        // The first image's own size, past the colour table and extensions.
        off_t at = 13;
        if (head[10] & 0x80)
            at += 3 << ((head[10] & 7) + 1);
        uint8_t block[10];
        while (pread(fd, block, 1, at) == 1) {
            if (block[0] == 0x2C) {
                if (pread(fd, block, 10, at) != 10)
                    return true;
                watch->asked = true;
                watch->width = (int)number_at(block + 5, 2, false);
                watch->height = (int)number_at(block + 7, 2, false);
                watch->depth = 8;
                return true;
            }
            if (block[0] != 0x21)
                return true;
            for (at += 2; pread(fd, block, 1, at) == 1 && block[0] != 0; at += 1 + block[0])
                continue;
            at++;
        }
        return true;
    }
    if (memcmp(head, "II*\0", 4) == 0 || memcmp(head, "MM\0*", 4) == 0) {
        watch->may_refuse = false;
        bool big = head[0] == 'M';
        off_t directory = number_at(head + 4, 4, big);
        uint8_t count[2], entry[12];
        if (pread(fd, count, 2, directory) != 2)
            return true;
        long long width = -1, height = -1;
        for (uint32_t i = 0; i < number_at(count, 2, big); i++) {
            if (pread(fd, entry, 12, directory + 2 + 12 * (off_t)i) != 12)
                return true;
            uint32_t tag = number_at(entry, 2, big), type = number_at(entry + 2, 2, big);
            long long value = type == 3 ? number_at(entry + 8, 2, big) :
                              type == 4 ? number_at(entry + 8, 4, big) : -1;
            if (tag == 256)
                width = value;
            if (tag == 257)
                height = value;
        }
        if (width < 0 || height < 0 || width > INT_MAX || height > INT_MAX)
            return true;
        watch->asked = true;
        watch->width = (int)width, watch->height = (int)height, watch->depth = 32;
        return true;
    }
    if (memcmp(head, "/* XPM */", 9) == 0) {
        watch->may_refuse = false;
        // The first string holds "width height colours characters-a-pixel".
        char text[4096];
        ssize_t length = pread(fd, text, sizeof text - 1, 0);
        text[length > 0 ? length : 0] = '\0';
        const char *quote = strchr(text, '"');
        int values[4];
        if (quote == NULL || !read_ints(quote + 1, values, 4))
            return true;
        int width = values[0], height = values[1], colours = values[2], characters = values[3];
        if (width <= 0 || height <= 0 || colours <= 0)
            return true;
        watch->asked = true;
        watch->width = width, watch->height = height, watch->depth = colours > 256 ? 32 : 8;
        watch->misread_pixmap = pixmap_misread(fd, width, height, colours, characters);
        return true;
    }
    return false;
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

bool read_rgba_picture(int fd, const char *file_name, const uint8_t *key, long long budget,
                       rgba_picture *out, std::string *reason)
{
    surface_watch watch;
    watch.budget = budget;
    bool from_header = size_from_header(fd, file_name, &watch);
    // A header that is broken, as the probe found: the reader is not called.
    if (from_header && !watch.asked) {
        *reason = "not a picture tilecut can read";
        return false;
    }
    if (from_header) {
        if (watch.misread_pixmap) {
            *reason = "not a picture tilecut can read";
            return false;
        }
        // Checked here, as the reader cannot be refused.
        *reason = size_refused(watch);
        long long bytes = surface_bytes(watch.width, watch.height, watch.depth);
        long long rgba_bytes = times(times(watch.width, watch.height), 4);
        if (reason->empty() && (bytes > budget || rgba_bytes > budget - bytes)) {
            out->too_big = true;
            out->asked_bytes = bytes > LLONG_MAX - rgba_bytes ? LLONG_MAX : bytes + rgba_bytes;
            *reason = "too big for the memory limit";
        }
        if (!reason->empty())
            return false;
    }
    SDL_Surface *picture = read_watched(fd, file_name, &watch);
    if (picture == NULL) {
        out->too_big = watch.too_big;
        out->asked_bytes = watch.refused_at;
        *reason = watch.asked ? size_refused(watch) : "";
        if (watch.too_big)
            *reason = "too big for the memory limit";
        else if (reason->empty())
            *reason = "not a picture tilecut can read";
        return false;
    }
    if (SDL_MUSTLOCK(picture) && SDL_LockSurface(picture) != 0) {
        SDL_FreeSurface(picture);
        *reason = "not a picture tilecut can read";
        return false;
    }
    const SDL_PixelFormat *format = picture->format;
    // A surface whose rows do not hold its pixels (a reader that could not
    // be refused asked for one SDL cannot lay out) is not read past its end.
    if (format->BytesPerPixel < 1 || format->BytesPerPixel > 4 || picture->w < 0 ||
        picture->h < 0 || picture->pitch < picture->w * format->BytesPerPixel) {
        if (SDL_MUSTLOCK(picture))
            SDL_UnlockSurface(picture);
        SDL_FreeSurface(picture);
        *reason = "not a picture tilecut can read";
        return false;
    }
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
