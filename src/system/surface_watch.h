// tilecut's own SDL_CreateRGBSurface, which answers SDL_image's readers' call for a picture's
// surface while a read is watched: the size learnt, or a picture past the memory limit refused,
// before a pixel is decoded.
#ifndef TILECUT_SURFACE_WATCH_H
#define TILECUT_SURFACE_WATCH_H

// What an options run asks of the surfaces SDL_image's readers make. A
// reader asks SDL for the picture's surface as soon as it has read the
// header, before it decodes a pixel, so tilecut answers that call itself
// (SDL_CreateRGBSurface, in surface_watch.cpp): to learn the size alone, or to refuse a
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

// Watches the surfaces this thread's reads make from now on, until called
// with NULL: then every call goes to SDL.
void watch_surfaces(surface_watch *watch);

// a * b for counts of 0 or more, LLONG_MAX when it would pass it.
long long times(long long a, long long b);

// The bytes of a surface as SDL 1.2 lays it out: rows padded to 4 bytes.
long long surface_bytes(int width, int height, int depth);

#endif
