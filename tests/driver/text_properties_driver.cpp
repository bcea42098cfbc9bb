// Writes the property flags of every code point U+0000..U+10FFFF as
// little-endian 16-bit words (0x110000 words, 2,228,224 bytes), for
// comparison with other Unicode sources.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "text/unicode_properties.h"

int main() {
  std::vector<unsigned char> out;
  out.reserve(2 * 0x110000);
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    const std::uint16_t flags = tarvo::unicode::properties(cp);
    out.push_back(static_cast<unsigned char>(flags & 0xFF));
    out.push_back(static_cast<unsigned char>(flags >> 8));
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
