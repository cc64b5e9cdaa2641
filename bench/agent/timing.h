// Best-of-several wall-clock timing for the agent benchmarks.
#ifndef BENCH_AGENT_TIMING_H
#define BENCH_AGENT_TIMING_H

#include <algorithm>
#include <chrono>

// Runs body() rounds times and returns the fastest run in nanoseconds.
template <typename F> double bestNanos(int rounds, F body) {
    double best = 1e300;
    for (int r = 0; r < rounds; ++r) {
        auto start = std::chrono::steady_clock::now();
        body();
        auto end = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double, std::nano>(end - start).count());
    }
    return best;
}

// Keeps a value alive so the optimiser cannot drop the work producing it.
template <typename T> void keep(const T &value) { asm volatile("" : : "g"(&value) : "memory"); }

#endif
