// Widening a set of window keys: each key moved to its slot in the wider table.
#include "key_set.h"

void widen_key_set(key_set *set, size_t size)
{
    std::vector<uint64_t> wider(size, 0);
    for (uint64_t old : set->table) {
        if (old == 0)
            continue;
        size_t to = slot_of(old, size);
        while (wider[to] != 0)
            to = next_slot(to, size);
        wider[to] = old;
    }
    set->table.swap(wider);
}
