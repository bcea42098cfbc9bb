// libFuzzer target for native preparation: prepare_mime ("mime-1") on the
// input, copied into a buffer of exactly its size, so that a scanner reading
// one byte past the end trips AddressSanitizer; then without_verdicts
// ("mime-2") on its text, as the file reader does.
//
// Any byte string is accepted. Besides the sanitizers' checks: a message
// taken unchanged is valid UTF-8, a prepared text is valid UTF-8 (the
// interpreter builds a str from it), and preparing again gives the same
// answer. Taking the verdicts out keeps the text valid UTF-8, keeps
// everything after the top header block as it was, keeps the block's other
// lines in their order, and leaves nothing to take out a second time. Whether
// the texts are the Python reading's is for the differential tests
// (tests/python/test_native_preparation.py), which need the interpreter.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "mime/prepared_text.h"
#include "mime/verdict_fields.h"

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

// Whether every line of kept (split at '\n') is a line of block, in order.
// An empty kept holds no line: every line of the block was taken out.
bool lines_kept_in_order(std::string_view kept, std::string_view block) {
  if (kept.empty()) return true;
  std::size_t from = 0;
  for (std::size_t start = 0;;) {
    const std::size_t cut = kept.find('\n', start);
    const std::string_view line = kept.substr(start, cut == std::string_view::npos ? cut : cut - start);
    bool found = false;
    while (!found && from <= block.size()) {
      const std::size_t end = block.find('\n', from);
      const std::size_t stop = end == std::string_view::npos ? block.size() : end;
      found = block.substr(from, stop - from) == line;
      from = stop + 1;
    }
    if (!found) return false;
    if (cut == std::string_view::npos) return true;
    start = cut + 1;
  }
}

void check_verdicts_removal(std::string_view text) {
  const auto kept = tarvo::mime::without_verdicts(text);
  if (!kept) return;
  const std::size_t end = tarvo::mime::top_header_end(text);
  const std::string_view body = text.substr(end);
  if (kept->size() >= text.size() || !std::string_view(*kept).ends_with(body)) __builtin_trap();
  const std::string_view kept_block = std::string_view(*kept).substr(0, kept->size() - body.size());
  if (!lines_kept_in_order(kept_block, text.substr(0, end))) __builtin_trap();
  if (!valid_utf8(*kept) || tarvo::mime::without_verdicts(*kept)) __builtin_trap();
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
  const std::string_view text = prepared->unchanged ? message : std::string_view(prepared->text);
  if (!valid_utf8(text)) __builtin_trap();
  check_verdicts_removal(text);
  return 0;
}
