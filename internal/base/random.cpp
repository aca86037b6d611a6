#include "internal/base/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <limits>
#include <random>

namespace corvane {
namespace {

uint64_t random64() {
  uint64_t v = 0;
  auto* p = reinterpret_cast<unsigned char*>(&v);
  size_t got = 0;
  while (got < sizeof v) {
    const ssize_t n = getrandom(p + got, sizeof v - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      // A kernel without getrandom: the library's own device source.
      return std::random_device{}() ^ (uint64_t{std::random_device{}()} << 32);
    }
  }
  return v;
}

}  // namespace

uint64_t RandomBelow(uint64_t n) {
  if (n == 0) return 0;
  // Draws at or above the largest multiple of n would favour small results.
  const uint64_t limit = std::numeric_limits<uint64_t>::max() -
                         std::numeric_limits<uint64_t>::max() % n;
  uint64_t v;
  do {
    v = random64();
  } while (v >= limit);
  return v % n;
}

}  // namespace corvane
