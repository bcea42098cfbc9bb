// The charset labels the native "mime-1" reading knows and the single-byte
// codecs they name, generated from Python's codecs and
// tarvo_tools/mime_charsets.py by tools/gen_mime_charsets.py (make regen),
// which keeps a label only where the reference reads it as written here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarvo::mime::tables {

inline constexpr std::uint8_t kUtf8Codec = 0xFF;
// A label Python knows no codec for: the reference's windows-1252 fallback.
inline constexpr std::uint8_t kUnknownLabel = 0xFE;

struct LabelRecord {
  std::string_view label;  // normalised: trimmed, lowercase
  std::uint8_t codec;      // an index into kHighHalves, kUtf8Codec or kUnknownLabel
  bool names_ascii;        // "us-ascii" or "ascii"
};

// The characters of bytes 0x80-0xFF under each single-byte codec; 0 where
// Python leaves the byte undefined.
extern const char16_t kHighHalves[][128];
extern const std::size_t kCodecCount;
extern const std::uint8_t kFallbackCodec;  // windows-1252
extern const LabelRecord kLabels[];        // sorted by label
extern const std::size_t kLabelCount;

}  // namespace tarvo::mime::tables
