// libFuzzer target for native "mime-1" preparation: prepare_mime on the input,
// copied into a buffer of exactly its size, so that a scanner reading one
// byte past the end trips AddressSanitizer.
//
// Any byte string is accepted. Besides the sanitizers' checks: a message
// taken unchanged is valid UTF-8, a prepared text is valid UTF-8 (the
// interpreter builds a str from it), and preparing again gives the same
// answer. Whether the text is the Python reading's is for the differential
// tests (tests/python/test_native_preparation.py), which need the interpreter.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "mime/prepared_text.h"

namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char b = s[i];
    const std::size_t length = b < 0x80 ? 1 : b >= 0xC2 && b <= 0xDF ? 2
                               : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
    if (length == 0 || i + length > s.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    const unsigned char b1 = length > 1 ? s[i + 1] : 0;
    if ((b == 0xE0 && b1 < 0xA0) || (b == 0xED && b1 >= 0xA0) || (b == 0xF0 && b1 < 0x90) ||
        (b == 0xF4 && b1 >= 0x90)) {
      return false;
    }
    i += length;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::unique_ptr<char[]> copy(new char[size ? size : 1]);
  if (size) std::memcpy(copy.get(), data, size);
  const std::string_view message(copy.get(), size);
  const auto prepared = tarvo::mime::prepare_mime(message);
  const auto again = tarvo::mime::prepare_mime(message);
  if (prepared.has_value() != again.has_value()) __builtin_trap();
  if (!prepared) return 0;
  if (prepared->unchanged != again->unchanged || prepared->text != again->text) __builtin_trap();
  if (!valid_utf8(prepared->unchanged ? message : std::string_view(prepared->text))) {
    __builtin_trap();
  }
  return 0;
}
