// Reads texts from stdin, each as a 4-byte little-endian byte length followed
// by the bytes, and writes for each text its 29 features as little-endian
// 64-bit floats, computed from the text and its lowercase form exactly as the
// module's extract_features does.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "driver_io.h"
#include "features/custom_features.h"
#include "text/lowercase.h"

int main() {
  const std::string input = tarvo::driver::read_all_stdin();
  std::string output;
  std::string lowered;
  std::size_t pos = 0;
  while (pos < input.size()) {
    if (input.size() - pos < 4) {
      std::fprintf(stderr, "features_compute_driver: truncated length at byte %zu\n", pos);
      return 2;
    }
    const auto* len_bytes = reinterpret_cast<const unsigned char*>(input.data() + pos);
    const std::uint32_t length = len_bytes[0] | (len_bytes[1] << 8) | (len_bytes[2] << 16) |
                                 (static_cast<std::uint32_t>(len_bytes[3]) << 24);
    pos += 4;
    if (input.size() - pos < length) {
      std::fprintf(stderr, "features_compute_driver: truncated text at byte %zu\n", pos);
      return 2;
    }
    const std::string_view text(input.data() + pos, length);
    pos += length;
    lowered.clear();
    tarvo::append_lowercase(lowered, text);
    const tarvo::FeatureVector features = tarvo::compute_features(text, lowered);
    // x86-64 is little-endian: the doubles go out as they sit in memory.
    output.append(reinterpret_cast<const char*>(features.data()),
                  features.size() * sizeof(double));
  }
  std::fwrite(output.data(), 1, output.size(), stdout);
  return 0;
}
