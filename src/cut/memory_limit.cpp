// Sums and products go through the compiler's overflow built-ins and stop at LLONG_MAX;
// sizes are said in binary units to one decimal place.
#include "memory_limit.h"

#include <limits.h>
#include <stdio.h>

long long bytes_times(long long a, long long b)
{
    long long product;
    if (__builtin_mul_overflow(a, b, &product))
        return LLONG_MAX;
    return product;
}

long long bytes_plus(long long a, long long b)
{
    long long sum;
    if (__builtin_add_overflow(a, b, &sum))
        return LLONG_MAX;
    return sum;
}

std::string in_bytes(long long bytes)
{
    const char *units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    char text[64];
    if (bytes < 1024) {
        snprintf(text, sizeof text, "%lld bytes", bytes);
        return text;
    }
    double value = bytes / 1024.0;
    int unit = 0;
    while (value >= 1024 && unit < 5) {
        value /= 1024;
        unit++;
    }
    snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

long long tile_set_bytes(const tile_set &set, long long count)
{
    long long entries = bytes_plus(bytes_times((long long)set.orientations.size(), 64),
                                   near_index_bytes_a_tile(set.near, set.orientations.size()));
    long long tiles = bytes_times(count, bytes_plus(bytes_times((long long)set.tile_bytes, 2),
                                                    entries));
    // A new tile is drawn in each other orientation into one buffer kept for
    // the next.
    size_t orientations = set.orientations.size();
    long long forms = count > 0 && orientations > 1
                          ? bytes_times((long long)orientations, (long long)set.tile_bytes)
                          : 0;
    return bytes_plus(tiles, forms);
}
