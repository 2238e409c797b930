// A map's cells as they are held, packed in 1, 2 or 4 bytes each.
#ifndef TILECUT_MAP_CELLS_H
#define TILECUT_MAP_CELLS_H

#include <stddef.h>
#include <stdint.h>

// A map's cells as they are held: each in as many bytes as the widest of
// them needs (1, 2 or 4), Tiled's three flip bits at the top, the global id
// below them; so a map of millions of blocks and few tiles takes a byte a
// block. cell_width says how many bytes `cell` needs.
int cell_width(uint32_t cell);
void put_cell(uint8_t *at, int width, uint32_t cell);
uint32_t cell_at(const uint8_t *cells, int width, size_t i);

#endif
