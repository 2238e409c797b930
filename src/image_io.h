// Reading pictures into the display format and writing tiles as PNG files.
#ifndef TILECUT_IMAGE_IO_H
#define TILECUT_IMAGE_IO_H

#include <SDL/SDL.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

// What the file system says about a file we wrote: if any of it changes, the
// file may no longer hold what we wrote.
struct file_stamp {
    dev_t dev;
    ino_t ino;
    off_t size;
    struct timespec mtime;
};

// The stamp of the file that `info` (from stat or fstat) describes.
file_stamp stamp_of(const struct stat &info);

// Prints the message to standard output and ends the run with status 1.
[[noreturn]] void fail(const char *format, ...) __attribute__((format(printf, 1, 2)));

// The picture in `file_name`, in the display format, with the key colour as
// its transparent colour. The caller frees it. Ends the run if it cannot be
// read or converted.
SDL_Surface *load_image(const char *file_name);

// Writes `surface` to `file_name` as an 8-bit RGB PNG. The file appears under
// its name only once it is complete; `stamp` receives what the file system
// says about it. Ends the run on any failure.
void save_png(SDL_Surface *surface, const char *file_name, file_stamp *stamp);

// What `surface` becomes when save_png writes it to `file_name` and load_image
// reads it back, without touching the disk. The caller frees it.
SDL_Surface *saved_form(SDL_Surface *surface, const char *file_name);

// Removes the file of a tile whose writing did not finish. Safe to call from
// a signal handler.
void remove_unfinished_tile();

#endif
