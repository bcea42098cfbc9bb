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

// Per length n (0 to 16), the masks that keep the first n bytes of the two
// words loaded from a term's first 16 bytes.
struct ShortTermMasks {
  std::uint64_t lo[kShortTermBytes + 1];
  std::uint64_t hi[kShortTermBytes + 1];
};

constexpr std::uint64_t first_bytes_mask(std::size_t n) {
  if (n >= 8) return ~std::uint64_t{0};
  if (n == 0) return 0;
  return std::endian::native == std::endian::little ? (std::uint64_t{1} << (8 * n)) - 1
                                                    : ~(~std::uint64_t{0} >> (8 * n));
}

constexpr ShortTermMasks make_short_term_masks() {
  ShortTermMasks masks{};
  for (std::size_t n = 0; n <= kShortTermBytes; ++n) {
    masks.lo[n] = first_bytes_mask(n);
    masks.hi[n] = n > 8 ? first_bytes_mask(n - 8) : 0;
  }
  return masks;
}

inline constexpr ShortTermMasks kShortTermMasks = make_short_term_masks();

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
  return {load64(p) & kShortTermMasks.lo[n], load64(p + 8) & kShortTermMasks.hi[n]};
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
