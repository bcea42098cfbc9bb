#include "modelfile/utf8_validation.h"

#include <cstdint>
#include <cstring>

namespace tarvo {

namespace {

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The range the second byte of a sequence must fall in, which depends on the
// lead byte: it is what excludes overlong forms, surrogates and values above
// U+10FFFF.
bool second_byte_fits(unsigned char lead, unsigned char second) {
  switch (lead) {
    case 0xE0: return second >= 0xA0 && second <= 0xBF;
    case 0xED: return second >= 0x80 && second <= 0x9F;
    case 0xF0: return second >= 0x90 && second <= 0xBF;
    case 0xF4: return second >= 0x80 && second <= 0x8F;
    default: return is_continuation(second);
  }
}

// Bytes a sequence starting with lead occupies; 0 when lead cannot start one.
std::size_t sequence_width(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

}  // namespace

std::optional<Utf8Fault> find_utf8_fault(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // Most model text is ASCII: skip it eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, p + i, 8);
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i == n) break;
    const unsigned char lead = p[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    const std::size_t width = sequence_width(lead);
    if (width == 0) return Utf8Fault{i, 1};
    if (i + 1 >= n) return Utf8Fault{i, 0};
    if (!second_byte_fits(lead, p[i + 1])) return Utf8Fault{i, 1};
    for (std::size_t k = 2; k < width; ++k) {
      if (i + k >= n) return Utf8Fault{i, 0};
      if (!is_continuation(p[i + k])) return Utf8Fault{i, k};
    }
    i += width;
  }
  return std::nullopt;
}

std::string describe_utf8_fault(const Utf8Fault& fault) {
  if (fault.error_len == 0) {
    return "incomplete utf-8 byte sequence from index " + std::to_string(fault.valid_up_to);
  }
  return "invalid utf-8 sequence of " + std::to_string(fault.error_len) + " bytes from index " +
         std::to_string(fault.valid_up_to);
}

}  // namespace tarvo
