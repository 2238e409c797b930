// strtoll reads the number, and printing it back must give the name again, which refuses every
// other spelling of a number: leading zeros or spaces, a plus sign, "-0".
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
