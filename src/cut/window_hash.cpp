// The grid finder's hash arithmetic that is not in the hot loops: powers, and random words.
#include "window_hash.h"

#include <sys/random.h>
#include <time.h>

uint64_t mod_pow(uint64_t base, uint64_t exponent)
{
    uint64_t result = 1;
    while (exponent > 0) {
        if (exponent & 1)
            result = mod_mul(result, base);
        base = mod_mul(base, base);
        exponent >>= 1;
    }
    return result;
}

uint64_t random_word()
{
    uint64_t word = 0;
    if (getrandom(&word, sizeof word, 0) != (ssize_t)sizeof word) {
        // Without a random source the bases are still unknown outside the
        // run: its addresses and clock are mixed in.
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        word = mixed((uint64_t)now.tv_nsec ^ (uint64_t)(uintptr_t)&word);
    }
    return word;
}
