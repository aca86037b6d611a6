#include "internal/base/random.hpp"

#include <sys/random.h>

#include <limits>
#include <random>

#include "internal/base/fileio.hpp"

namespace corvane {

void FillRandom(std::span<unsigned char> out) {
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = RetryEintr(
        [&] { return getrandom(out.data() + got, out.size() - got, 0); });
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got == out.size()) return;
  // The kernel refused getrandom (see the header).
  std::random_device device;
  for (size_t i = got; i < out.size(); ++i) {
    out[i] = static_cast<unsigned char>(device());
  }
}

uint64_t Random64() {
  uint64_t v = 0;
  FillRandom({reinterpret_cast<unsigned char*>(&v), sizeof v});
  return v;
}

uint64_t RandomBelow(uint64_t n) {
  if (n == 0) return 0;
  // Draws at or above the largest multiple of n would favour small results.
  const uint64_t limit = std::numeric_limits<uint64_t>::max() -
                         std::numeric_limits<uint64_t>::max() % n;
  uint64_t v;
  do {
    v = Random64();
  } while (v >= limit);
  return v % n;
}

}  // namespace corvane
