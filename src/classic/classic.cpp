// Blocks are copied by hand, row by row with memcpy, into one tile surface in the display
// format, and each new tile is compared with the packed pixels of every tile written; a tile file
// is read back only when tile_watch says it may have changed since.
#include "classic.h"

#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "classic_fail.h"
#include "classic_image.h"
#include "dir_lock.h"
#include "image_io.h"
#include "output_file.h"
#include "signals.h"
#include "standard_output.h"
#include "tile_watch.h"

static const int TILE_SIZE = 32;

// Owned by the process from start-up until free_surfaces_at_exit.
static SDL_Surface *source_image = NULL;  // the input picture, display format, key colour set
static SDL_Surface *tile_raw = NULL;      // 32 x 32 in the picture's layout; only converted
static SDL_Surface *tile = NULL;          // 32 x 32 in the display format; each block lands here

static int start_index = 0;       // number of the first tile written
static long long next_index = 0;  // number the next written tile gets; may pass INT_MAX by one

// The key colour in the display format, and the same pixel in the picture
// and in the tile as bytes in memory (they differ when the picture's depth
// could give only a near colour).
static Uint32 key_pixel;
static bool key_pixel_reads_as_key;
static Uint8 key_bytes[4];
static Uint8 source_key_bytes[4];

// The file being cut, so that no tile is written over it under any name;
// empty if it could not be looked at.
static std::vector<file_identity> picture_file;

// What this run wrote, so that a tile file is read back only when it may
// have changed since (tile_watch says when): its name, and its pixels as
// reading it back gives them (TILE_SIZE rows of tile_row_bytes each, at
// `index * tile_bytes` in written_pixels).
struct written_tile {
    char name[24];  // "%lld.png" of any tile number
    size_t name_length;
    bool comparable;  // false once the file holds a picture of another size
};
static std::vector<written_tile> written_tiles;
static std::vector<Uint8> written_pixels;
static std::vector<Uint8> tile_pixels;  // the current tile, packed the same way
static size_t tile_row_bytes, tile_bytes;

// The raw pixel value of `surface` at column x, row y; 3-byte pixels are read
// first byte most significant. The caller keeps x and y inside the surface.
static Uint32 get_pixel(SDL_Surface *surface, int x, int y)
{
    int bpp = surface->format->BytesPerPixel;
    const Uint8 *p = (const Uint8 *)surface->pixels + (size_t)y * surface->pitch + (size_t)x * bpp;
    switch (bpp) {
    case 1:
        return *p;
    case 2: {
        Uint16 value;
        memcpy(&value, p, sizeof value);
        return value;
    }
    case 3:
        return (Uint32)p[0] << 16 | (Uint32)p[1] << 8 | p[2];
    case 4: {
        Uint32 value;
        memcpy(&value, p, sizeof value);
        return value;
    }
    default:
        return 0;
    }
}

// Registered with atexit: frees the long-lived surfaces and shuts SDL down.
static void free_surfaces_at_exit()
{
    if (tile_raw != NULL)
        SDL_FreeSurface(tile_raw);
    if (tile != NULL)
        SDL_FreeSurface(tile);
    if (source_image != NULL)
        SDL_FreeSurface(source_image);
    tile_raw = tile = source_image = NULL;
    SDL_Quit();
}

static void lock(SDL_Surface *surface)
{
    if (SDL_MUSTLOCK(surface) && SDL_LockSurface(surface) != 0)
        classic_fail("Could not lock a surface: %s\n", SDL_GetError());
}

static void unlock(SDL_Surface *surface)
{
    if (SDL_MUSTLOCK(surface))
        SDL_UnlockSurface(surface);
}

static bool is_set(const char *name)
{
    const char *value = getenv(name);
    return value != NULL && value[0] != '\0';
}

static bool has_wide_channels(const SDL_PixelFormat *format)
{
    for (Uint32 mask : {format->Rmask, format->Gmask, format->Bmask})
        if (__builtin_popcount(mask) > 8)
            return true;
    return false;
}

static void start_media_library()
{
    // Left to choose, SDL falls back from X11 to a driver that draws ASCII
    // art over the terminal: without a screen use the dummy driver, which
    // needs none, and with one use X11 or fail.
    if (!is_set("SDL_VIDEODRIVER"))
        setenv("SDL_VIDEODRIVER", is_set("DISPLAY") ? "x11" : "dummy", 1);
    // Nothing is played, so no sound card needs probing.
    if (!is_set("SDL_AUDIODRIVER"))
        setenv("SDL_AUDIODRIVER", "dummy", 1);

    // SDL's parachute would catch a crash, so that the signal handlers here
    // never see it.
    if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_AUDIO | SDL_INIT_JOYSTICK | SDL_INIT_NOPARACHUTE) < 0)
        classic_fail("Could not initialize SDL: %s\n", SDL_GetError());

    // The dummy driver's default mode is 8-bit with a palette, through which
    // no colour survives conversion; ask it for what a 24-bit display gives.
    char driver[32];
    int depth = 0;
    if (SDL_VideoDriverName(driver, sizeof driver) != NULL && strcmp(driver, "dummy") == 0)
        depth = 32;
    SDL_Surface *screen = SDL_SetVideoMode(640, 480, depth, 0);
    // SDL 1.2 reckons every channel at 8 bits or fewer: on a display of
    // wider channels (30-bit) its conversions give black. Such a display is
    // then left for the dummy driver, which gives what a 24-bit display gives.
    if (screen != NULL && has_wide_channels(screen->format)) {
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        if (SDL_InitSubSystem(SDL_INIT_VIDEO) < 0)
            classic_fail("Could not initialize SDL: %s\n", SDL_GetError());
        SDL_SetVideoMode(640, 480, 32, 0);
    }
}

// Reads the start index as atoi would, but refuses numbers that do not fit.
static int parse_start_index(const char *text)
{
    errno = 0;
    long long value = strtoll(text, NULL, 10);
    if (errno == ERANGE || value < INT_MIN || value > INT_MAX)
        classic_fail("Start index %s is outside -2147483648 to 2147483647\n", text);
    return (int)value;
}

static void create_work_surfaces()
{
    SDL_PixelFormat *format = source_image->format;
    tile_raw = SDL_CreateRGBSurface(SDL_HWSURFACE, TILE_SIZE, TILE_SIZE, format->BitsPerPixel,
                                    format->Rmask, format->Gmask, format->Bmask, 0);
    if (tile_raw == NULL)
        classic_fail("Could not create the tile surface: %s\n", SDL_GetError());
    tile = SDL_DisplayFormat(tile_raw);
    if (tile == NULL)
        classic_fail("Could not create the tile surface: %s\n", SDL_GetError());
}

// The bytes that `pixel` occupies in the tile's memory.
static void pixel_bytes(Uint32 pixel, Uint8 *bytes)
{
    SDL_FillRect(tile, NULL, pixel);
    lock(tile);
    memcpy(bytes, tile->pixels, tile->format->BytesPerPixel);
    unlock(tile);
}

// Copies the block at (x, y) into tile as a colour-keyed blit would: where
// the block is key-coloured or lies past the picture's edge, tile keeps
// key_pixel. Done by hand because SDL_Rect's 16-bit coordinates cannot reach
// blocks past 32767.
static void copy_block(int x, int y)
{
    SDL_FillRect(tile, NULL, key_pixel);
    int bpp = tile->format->BytesPerPixel;
    int width = std::min(TILE_SIZE, source_image->w - x);
    int height = std::min(TILE_SIZE, source_image->h - y);
    bool keys_differ = memcmp(key_bytes, source_key_bytes, bpp) != 0;
    lock(tile);
    for (int row = 0; row < height; row++) {
        const Uint8 *from = (const Uint8 *)source_image->pixels +
                            (size_t)(y + row) * source_image->pitch + (size_t)x * bpp;
        Uint8 *to = (Uint8 *)tile->pixels + (size_t)row * tile->pitch;
        memcpy(to, from, (size_t)width * bpp);
        if (keys_differ) {
            for (Uint8 *pixel = to; pixel < to + (size_t)width * bpp; pixel += bpp)
                if (memcmp(pixel, source_key_bytes, bpp) == 0)
                    memcpy(pixel, key_bytes, bpp);
        }
    }
    unlock(tile);
}

static bool has_content()
{
    bool found = false;
    lock(tile);
    for (int y = 0; y < tile->h && !found; y++) {
        for (int x = 0; x < tile->w && !found; x++) {
            Uint32 pixel = get_pixel(tile, x, y);
            // Most pixels of an empty block are key_pixel itself: skip decoding them.
            if (pixel == key_pixel && key_pixel_reads_as_key)
                continue;
            Uint8 r, g, b;
            SDL_GetRGB(pixel, tile->format, &r, &g, &b);
            found = r != 127 || g != 255 || b != 127;
        }
    }
    unlock(tile);
    return found;
}

// Packs the rows of a TILE_SIZE x TILE_SIZE surface into `to`.
static void pack_pixels(SDL_Surface *surface, Uint8 *to)
{
    lock(surface);
    for (int y = 0; y < TILE_SIZE; y++)
        memcpy(to + y * tile_row_bytes, (const Uint8 *)surface->pixels + (size_t)y * surface->pitch,
               tile_row_bytes);
    unlock(surface);
}

// Reads a tile file back: it may not be the file this run wrote any more.
static void reread_tile(size_t index, Uint8 *pixels)
{
    written_tile &entry = written_tiles[index];
    tile_read_back(index, entry.name);
    SDL_Surface *candidate = load_image(entry.name);
    // A file of another size (replaced during the run) never matches.
    entry.comparable = candidate->w == TILE_SIZE && candidate->h == TILE_SIZE;
    if (entry.comparable)
        pack_pixels(candidate, pixels);
    SDL_FreeSurface(candidate);
}

// Compares tile with every tile this run has written, in the order written.
// The files are the record: each is read back whenever it may have changed.
static bool is_duplicate(const char *tile_name)
{
    pack_pixels(tile, tile_pixels.data());
    collect_change_notices();
    // The check lines are most of the output: their common start is
    // formatted once, and each line goes out in one write.
    char line[80];
    int start_length = snprintf(line, sizeof line, "Checking if %s is a duplicate of ", tile_name);
    for (size_t i = 0; i < written_tiles.size(); i++) {
        written_tile &entry = written_tiles[i];
        Uint8 *pixels = &written_pixels[i * tile_bytes];
        memcpy(line + start_length, entry.name, entry.name_length);
        line[start_length + entry.name_length] = '\n';
        fwrite_unlocked(line, 1, start_length + entry.name_length + 1, stdout);
        stop_if_signalled();
        if (tile_may_have_changed(i, entry.name))
            reread_tile(i, pixels);
        if (entry.comparable && memcmp(pixels, tile_pixels.data(), tile_bytes) == 0) {
            puts("Image is a duplicate");
            return true;
        }
    }
    return false;
}

// Keeps what the tile just written will read back as.
static void remember_tile(const char *tile_name, const struct stat &written)
{
    written_tile entry;
    entry.name_length = (size_t)snprintf(entry.name, sizeof entry.name, "%s", tile_name);
    entry.comparable = true;
    written_tiles.push_back(entry);
    watch_new_tile(tile_name, written);
    written_pixels.resize(written_tiles.size() * tile_bytes);
    SDL_Surface *saved = saved_form(tile, tile_name);
    pack_pixels(saved, &written_pixels[(written_tiles.size() - 1) * tile_bytes]);
    SDL_FreeSurface(saved);
}

static void cut_tiles()
{
    key_pixel = SDL_MapRGB(source_image->format, classic_key[0], classic_key[1], classic_key[2]);
    Uint8 r, g, b;
    SDL_GetRGB(key_pixel, tile->format, &r, &g, &b);
    key_pixel_reads_as_key = r == 127 && g == 255 && b == 127;
    pixel_bytes(key_pixel, key_bytes);
    // A picture without a key has no empty space but the edges' padding.
    if (source_image->flags & SDL_SRCCOLORKEY)
        pixel_bytes(source_image->format->colorkey, source_key_bytes);
    else
        memcpy(source_key_bytes, key_bytes, sizeof key_bytes);
    tile_row_bytes = (size_t)TILE_SIZE * tile->format->BytesPerPixel;
    tile_bytes = TILE_SIZE * tile_row_bytes;
    tile_pixels.resize(tile_bytes);

    lock(source_image);
    for (int y = 0; y < source_image->h; y += TILE_SIZE) {
        for (int x = 0; x < source_image->w; x += TILE_SIZE) {
            stop_if_signalled();
            copy_block(x, y);
            if (!has_content())
                continue;
            char tile_name[24];
            snprintf(tile_name, sizeof tile_name, "%lld.png", next_index);
            if (next_index > start_index && is_duplicate(tile_name))
                continue;
            if (next_index > INT_MAX)
                classic_fail("Tile numbers have run out: the next tile would be %s\n", tile_name);
            printf("Saving %s\n", tile_name);
            // The picture itself, by a hard link, a symbolic link or its name.
            if (is_one_of(tile_name, picture_file))
                classic_fail("Could not save %s: it is the picture being cut\n", tile_name);
            next_index++;
            struct stat written;
            save_png(tile, tile_name, &written);
            remember_tile(tile_name, written);
        }
    }
    unlock(source_image);
}

void run_classic(int argc, char **argv)
{
    if (argc != 3) {
        // Started with no arguments at all, there is no name to show (Linux
        // then passes an empty one).
        bool named = argc > 0 && argv[0] != NULL && argv[0][0] != '\0';
        printf("Usage: %s <PNG File> <Start_Index>\n", named ? argv[0] : "tilecut");
        // The line above is what scripts have always read; a newcomer is
        // told of the other form where nothing is read.
        if (argc < 3)
            fputs("tilecut: for any tile size, maps for Tiled and more, see 'tilecut --help'\n",
                  stderr);
        exit(0);
    }
    atexit(free_surfaces_at_exit);
    // A run can print millions of check lines; a pipe or file takes them in
    // large writes. Every way out writes them: exit, a signal at a safe
    // point, and the end at once after a crash in the image library.
    // Without it (no memory for a stream) the lines go out as the C
    // library buffers them, and a signal may lose the last of them.
    buffer_standard_output();
    start_index = parse_start_index(argv[2]);
    next_index = start_index;
    handle_fatal_signals();
    // A second run in the same directory waits for this one to end.
    std::string lock_error;
    if (!lock_directory(".", &lock_error))
        classic_fail("Could not lock the current directory: %s\n", lock_error.c_str());
    start_media_library();
    handle_fatal_signals();  // SDL ignores SIGALRM, for one
    struct stat picture;
    if (stat(argv[1], &picture) == 0)
        picture_file.push_back({picture.st_dev, picture.st_ino});
    source_image = load_image(argv[1]);
    create_work_surfaces();
    start_watching_tiles();
    // Stopped while cutting, the run first prints every line of what it did.
    delay_signals_until_safe_points();
    cut_tiles();
    // Standard output may be a file on a full disk: say so rather than exit 0.
    if (!flush_standard_output()) {
        perror("tilecut: standard output");
        exit(1);
    }
    release_delayed_signals();
    exit(0);
}
