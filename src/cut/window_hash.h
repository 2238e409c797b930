// The arithmetic of the grid finder's window hashes: polynomials modulo 2^61 - 1, a pixel's bits
// mixed over the word, and the random words each run's bases are drawn from, so that no picture
// made outside the run can be built to collide.
#ifndef TILECUT_WINDOW_HASH_H
#define TILECUT_WINDOW_HASH_H

#include <stdint.h>

const uint64_t hash_modulus = (1ULL << 61) - 1;

// Inline, as the search rolls every window's hash with them.
inline uint64_t mod_mul(uint64_t a, uint64_t b)
{
    __uint128_t product = (__uint128_t)a * b;
    uint64_t sum = ((uint64_t)product & hash_modulus) + (uint64_t)(product >> 61);
    return sum >= hash_modulus ? sum - hash_modulus : sum;
}

inline uint64_t mod_add(uint64_t a, uint64_t b)
{
    uint64_t sum = a + b;
    return sum >= hash_modulus ? sum - hash_modulus : sum;
}

inline uint64_t mod_sub(uint64_t a, uint64_t b)
{
    return a >= b ? a - b : a + hash_modulus - b;
}

uint64_t mod_pow(uint64_t base, uint64_t exponent);

// splitmix64's finaliser: a pixel's bits spread over the whole word, below the modulus.
inline uint64_t mixed(uint64_t x)
{
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    x ^= x >> 31;
    x &= hash_modulus;
    return x == hash_modulus ? 0 : x;
}

// A word from the system's random source, or failing that from the run's addresses and clock.
uint64_t random_word();

#endif
