// Which file names are tiles: N.png, the number as tilecut writes it.
#ifndef TILECUT_TILE_NAME_H
#define TILECUT_TILE_NAME_H

// A tile's file name as tilecut writes it: a number from INT_MIN to INT_MAX
// in canonical form and ".png". Returns false for any other name.
bool tile_number(const char *name, long long *number);

#endif
