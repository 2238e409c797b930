// A set of 64-bit window keys as an open-addressing table, which the grid finder keeps for each
// offset: it is sized beforehand (widen_key_set), so that adding never allocates, and the room
// for a wider table can be taken on one thread and the keys moved into it on another.
#ifndef TILECUT_KEY_SET_H
#define TILECUT_KEY_SET_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

struct key_set {
    std::vector<uint64_t> table;  // key + 1 in each used slot; 0 marks a free one
    size_t entries = 0;           // keys in the table
    std::vector<uint64_t> wider;  // room taken for the next table, none of it written yet
    size_t wider_slots = 0;       // its size; 0: none taken
};

// Any table size: the key's high bits scaled to it.
inline size_t slot_of(uint64_t key, size_t size)
{
    return (size_t)(((__uint128_t)(key * 0x9E3779B97F4A7C15ULL) * size) >> 64);
}

inline size_t next_slot(size_t at, size_t size)
{
    return at + 1 == size ? 0 : at + 1;
}

// Inline, as the search asks for every window.
inline bool has_key(const key_set &set, uint64_t key)
{
    if (set.table.empty())
        return false;
    key += 1;
    size_t size = set.table.size();
    for (size_t at = slot_of(key, size); set.table[at] != 0; at = next_slot(at, size))
        if (set.table[at] == key)
            return true;
    return false;
}

// Adds `key` to the set, whose table has room for it. True if it was not there.
inline bool add_key(key_set *set, uint64_t key)
{
    key += 1;  // never 0
    size_t size = set->table.size();
    size_t at = slot_of(key, size);
    while (set->table[at] != 0) {
        if (set->table[at] == key)
            return false;
        at = next_slot(at, size);
    }
    set->table[at] = key;
    set->entries++;
    return true;
}

// Moves the set's keys into a table of `size` slots.
void widen_key_set(key_set *set, size_t size);

// The two halves of widen_key_set: the room for `size` slots taken from this thread's heap, and
// later, on any thread, the keys moved into it, the room's pages first written there.
void take_wider_room(key_set *set, size_t size);
void move_into_wider_room(key_set *set);

#endif
