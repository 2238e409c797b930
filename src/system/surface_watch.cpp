// The surfaces SDL_image's readers ask SDL for, answered here while a read is watched: the
// executable's SDL_CreateRGBSurface comes before SDL's own, which it calls through dlsym.
#include "surface_watch.h"

#include <SDL/SDL.h>
#include <dlfcn.h>
#include <limits.h>

namespace {

// The read under way on this thread, if watched.
thread_local surface_watch *watching = NULL;

}  // namespace

void watch_surfaces(surface_watch *watch)
{
    watching = watch;
}

long long times(long long a, long long b)
{
    long long product;
    return a < 0 || b < 0 || __builtin_mul_overflow(a, b, &product) ? LLONG_MAX : product;
}

long long surface_bytes(int width, int height, int depth)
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
