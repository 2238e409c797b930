// Tile file names, N.png: the reading of one, as tile_name.h says.
#include "tile_name.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <string>

bool tile_number(const char *name, long long *number)
{
    char *end = NULL;
    errno = 0;
    long long value = strtoll(name, &end, 10);
    if (end == name || errno == ERANGE || value < INT_MIN || value > INT_MAX ||
        strcmp(end, ".png") != 0 || std::to_string(value) + ".png" != name)
        return false;
    *number = value;
    return true;
}
