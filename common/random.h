// Uniform and standard-normal pseudo-random numbers over the system
// generator (rand/srand); the module keeps no state of its own.
#ifndef SUITE_COMMON_RANDOM_H
#define SUITE_COMMON_RANDOM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Seeds the system generator, then discards its first 100 numbers.
void XRandomSeed(uint32_t seed);
// rand() / 2147483647.0, in [0, 1].
double XRandomUniform(void);
// Standard normal deviate (Ahrens and Dieter's algorithm FL).
double XRandomNormal(void);

#ifdef __cplusplus
}
#endif

#endif
