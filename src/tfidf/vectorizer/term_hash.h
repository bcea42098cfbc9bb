// A fast 64-bit hash of short byte strings (terms of a few to a few dozen
// bytes), in the style of wyhash: eight bytes at a time folded through a
// 64x64->128-bit multiply. Not keyed and not meant to resist crafted
// collisions; the vocabulary comes from a trusted model file and a text can
// at worst make its own lookups slower. hash_term reads only the bytes
// [p, p + n); terms of up to 16 bytes (most words) are hashed from their
// zero-padded form, which a caller that may read further can load with two
// plain loads (short_term).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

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

// A term of at most kShortTermBytes bytes as two 64-bit words, its bytes in
// memory order and zeros after them: hashed and compared as two words.
inline constexpr std::size_t kShortTermBytes = 16;

struct ShortTerm {
  std::uint64_t lo = 0;
  std::uint64_t hi = 0;
};

namespace term_hash_detail {

// The first n bytes (n <= 8) of a word loaded from memory.
inline std::uint64_t first_bytes(std::uint64_t word, std::size_t n) {
  if (n >= 8) return word;
  const std::uint64_t low = (std::uint64_t{1} << (8 * n)) - 1;
  return std::endian::native == std::endian::little ? word & low : word & ~(~std::uint64_t{0} >> (8 * n));
}

}  // namespace term_hash_detail

// The bytes [p, p + n), n <= kShortTermBytes, zero-padded; `readable` bytes
// from p may be read (at least n). With 16 readable bytes this is two loads
// and two masks.
inline ShortTerm short_term(const char* p, std::size_t n, std::size_t readable) {
  using namespace term_hash_detail;
  if (readable < kShortTermBytes) {
    char padded[kShortTermBytes] = {};
    std::memcpy(padded, p, n);
    return {load64(padded), load64(padded + 8)};
  }
  const std::uint64_t lo = load64(p);
  const std::uint64_t hi = load64(p + 8);
  return {first_bytes(lo, n), n > 8 ? first_bytes(hi, n - 8) : 0};
}

inline std::uint64_t hash_short_term(ShortTerm term, std::size_t n) {
  using namespace term_hash_detail;
  const std::uint64_t h = fold_multiply(term.lo ^ kSeed, term.hi ^ kMixA);
  return fold_multiply(h ^ n, kMixB);
}

inline std::uint64_t hash_term(const char* p, std::size_t n) {
  using namespace term_hash_detail;
  if (n <= kShortTermBytes) return hash_short_term(short_term(p, n, n), n);
  std::uint64_t h = kSeed ^ (n * kMixB);
  while (n > 8) {
    h = fold_multiply(h ^ load64(p), kMixA);
    p += 8;
    n -= 8;
  }
  // The last 1 to 8 bytes, read without stepping past the end.
  const std::uint64_t tail = load64(p + n - 8);
  return fold_multiply(h ^ tail, kMixB ^ kMixA) ^ h;
}

// hash_term as a hasher of string views.
struct TermHash {
  std::uint64_t operator()(std::string_view term) const { return hash_term(term.data(), term.size()); }
};

}  // namespace tarvo
