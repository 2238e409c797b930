// Widening a set of window keys: each key moved to its slot in the wider table.
#include "key_set.h"

void widen_key_set(key_set *set, size_t size)
{
    take_wider_room(set, size);
    move_into_wider_room(set);
}

void take_wider_room(key_set *set, size_t size)
{
    std::vector<uint64_t>().swap(set->wider);
    set->wider.reserve(size);
    set->wider_slots = size;
}

void move_into_wider_room(key_set *set)
{
    // Within what was reserved: nothing allocated here.
    std::vector<uint64_t> &wider = set->wider;
    size_t size = set->wider_slots;
    wider.resize(size, 0);
    for (uint64_t old : set->table) {
        if (old == 0)
            continue;
        size_t to = slot_of(old, size);
        while (wider[to] != 0)
            to = next_slot(to, size);
        wider[to] = old;
    }
    set->table.swap(wider);
    std::vector<uint64_t>().swap(wider);
    set->wider_slots = 0;
}
