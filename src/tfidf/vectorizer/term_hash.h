// A fast 64-bit hash of short byte strings (terms of a few to a few dozen
// bytes), in the style of wyhash: eight bytes at a time folded through a
// 64x64->128-bit multiply. Not keyed and not meant to resist crafted
// collisions; the vocabulary comes from a trusted model file and a text can
// at worst make its own lookups slower. Reads only the bytes [p, p + n).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tarvo {

namespace term_hash_detail {

inline constexpr std::uint64_t kSeed = 0xa0761d6478bd642full;
inline constexpr std::uint64_t kMixA = 0xe7037ed1a0b428dbull;
inline constexpr std::uint64_t kMixB = 0x8ebc6af09c88c6e3ull;

inline std::uint64_t fold_multiply(std::uint64_t a, std::uint64_t b) {
  const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
  return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

inline std::uint64_t load64(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline std::uint64_t load32(const char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace term_hash_detail

inline std::uint64_t hash_term(const char* p, std::size_t n) {
  using namespace term_hash_detail;
  std::uint64_t h = kSeed ^ (n * kMixB);
  while (n > 8) {
    h = fold_multiply(h ^ load64(p), kMixA);
    p += 8;
    n -= 8;
  }
  // The last 1 to 8 bytes (or none), read without stepping past the end.
  std::uint64_t tail = 0;
  if (n >= 4) {
    tail = (load32(p) << 32) | load32(p + n - 4);
  } else if (n > 0) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])); };
    tail = (byte(0) << 16) | (byte(n / 2) << 8) | byte(n - 1);
  }
  return fold_multiply(h ^ tail, kMixB ^ kMixA) ^ h;
}

}  // namespace tarvo
