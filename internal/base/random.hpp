// Random numbers from the kernel's generator (getrandom). Used where hosts
// must draw differently from each other even when a whole fleet starts in
// the same second, which a generator seeded from the clock would not do.
// Thread-safe; no state of its own.
#pragma once

#include <cstdint>

namespace corvane {

// A uniformly distributed number in [0, n); 0 when n is 0.
uint64_t RandomBelow(uint64_t n);

}  // namespace corvane
