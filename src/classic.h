// The classic run, `tilecut <PNG File> <Start_Index>`: 32 x 32 tiles of the
// picture in the display format, the key colour as empty space, and a
// duplicate search that compares each new tile with every tile on disk.
#ifndef TILECUT_CLASSIC_H
#define TILECUT_CLASSIC_H

#include <SDL/SDL.h>

const int TILE_SIZE = 32;

// Owned by the process from start-up until free_surfaces_at_exit.
extern SDL_Surface *source_image;  // the input picture, display format, key colour set
extern SDL_Surface *tile_raw;      // 32 x 32 in the picture's layout; only converted
extern SDL_Surface *tile;          // 32 x 32 in the display format; each block lands here

extern int start_index;       // number of the first tile written
extern long long next_index;  // number the next written tile gets; may pass INT_MAX by one

// The raw pixel value of `surface` at column x, row y; 3-byte pixels are read
// first byte most significant. The caller keeps x and y inside the surface.
Uint32 get_pixel(SDL_Surface *surface, int x, int y);

// Registered with atexit: frees the long-lived surfaces and shuts SDL down.
void free_surfaces_at_exit();

// Runs the classic form with the command line as given; never returns.
[[noreturn]] void run_classic(int argc, char **argv);

#endif
