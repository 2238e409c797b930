// Cells packed as narrow as the widest of a map's needs, Tiled's flip bits kept at the top.
#include "map_cells.h"

#include "tile_set.h"

int cell_width(uint32_t cell)
{
    uint32_t id = cell & TILE_ID_MASK;
    return id < (1u << 5) ? 1 : id < (1u << 13) ? 2 : 4;
}

void put_cell(uint8_t *at, int width, uint32_t cell)
{
    int id_bits = width * 8 - 3;
    uint32_t held = (cell >> 29) << id_bits | (cell & TILE_ID_MASK);
    for (int i = 0; i < width; i++)
        at[i] = (uint8_t)(held >> (8 * i));
}

uint32_t cell_at(const uint8_t *cells, int width, size_t i)
{
    const uint8_t *at = cells + i * width;
    uint32_t held = 0;
    for (int k = 0; k < width; k++)
        held |= (uint32_t)at[k] << (8 * k);
    int id_bits = width * 8 - 3;
    return (held >> id_bits) << 29 | (held & ((1u << id_bits) - 1));
}
