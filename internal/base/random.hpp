// Random numbers from the kernel's generator (getrandom), the program's one
// source of randomness. Used where hosts must draw differently from each
// other even when a whole fleet starts in the same second, which a
// generator seeded from the clock would not do, and where a name must not
// be guessable by another local user (temporary files, event ids).
// Thread-safe; no state of its own.
//
// One fallback for every caller: where the kernel refuses getrandom (one
// older than 3.17, or a system-call filter that forbids it) the bytes come
// from std::random_device, which reads the processor's generator (RDRAND)
// or the device file. Drawing never fails.
#pragma once

#include <cstdint>
#include <span>

namespace corvane {

// Fills `out` with random bytes.
void FillRandom(std::span<unsigned char> out);

// 64 random bits.
uint64_t Random64();

// A uniformly distributed number in [0, n); 0 when n is 0.
uint64_t RandomBelow(uint64_t n);

}  // namespace corvane
