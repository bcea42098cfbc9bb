/*
 * Turns labelled or unlabelled mail bytes into UTF-8 text. charset_of normalises a label and looks
 * it up in the sorted table, giving a Charset that append_decoded then applies: bytes that are
 * already valid UTF-8 are copied, others go through the replacing UTF-8 reader or a single-byte
 * table. Both walk the data in ASCII runs and handle one non-ASCII sequence or byte between runs.
 * No state is kept between calls, and an Unresolved charset is passed on as false or nullopt so
 * that the caller can leave the text to Python.
 */
#include "mime/charsets.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "mime/charset_tables.h"
#include "text/utf8.h"

namespace tarvo::mime {

namespace {

// The end of the run of ASCII bytes that starts at data[i], eight at a time.
std::size_t ascii_run_end(std::string_view data, std::size_t i) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  while (i + 8 <= data.size()) {
    std::uint64_t word;
    // memcpy reads the eight bytes at any alignment; a high bit set in one of them hands the rest
    // to the byte loop, which finds the exact end.
    std::memcpy(&word, data.data() + i, 8);
    if (word & kHighBits) break;
    i += 8;
  }
  while (i < data.size() && static_cast<unsigned char>(data[i]) < 0x80) ++i;
  return i;
}

constexpr bool is_ascii_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f');
}

std::string_view trim(std::string_view text, bool (*drop)(char)) {
  while (!text.empty() && drop(text.front())) text.remove_prefix(1);
  while (!text.empty() && drop(text.back())) text.remove_suffix(1);
  return text;
}

bool is_label_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == ':' ||
         c == '+' || c == '-';
}

// [a-z0-9][a-z0-9._:+-]{0,39}
bool has_label_shape(std::string_view label) {
  if (label.empty() || label.size() > 40) return false;
  const char first = label.front();
  if (!((first >= 'a' && first <= 'z') || (first >= '0' && first <= '9'))) return false;
  for (char c : label) {
    if (!is_label_character(c)) return false;
  }
  return true;
}

// The length of the valid UTF-8 prefix of the sequence at data[i] (a non-ASCII
// lead), and the sequence's full length.
std::size_t valid_prefix(std::string_view data, std::size_t i, std::size_t& needed) {
  const auto b0 = static_cast<unsigned char>(data[i]);
  unsigned char low = 0x80, high = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    needed = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    needed = 3;
    // The second byte's range is narrower after four leads: E0 and F0 would allow overlong forms,
    // ED surrogates, F4 values above U+10FFFF. The full range returns for later bytes.
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    needed = 4;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    needed = 1;
    return 0;
  }
  std::size_t length = 1;
  while (length < needed && i + length < data.size()) {
    const auto b = static_cast<unsigned char>(data[i + length]);
    if (b < low || b > high) break;
    low = 0x80;
    high = 0xBF;
    ++length;
  }
  return length;
}

void append_utf8_replacing(std::string& out, std::string_view data) {
  std::size_t i = 0;
  while (i < data.size()) {
    const std::size_t run = ascii_run_end(data, i);
    out.append(data.substr(i, run - i));
    i = run;
    if (i == data.size()) break;
    std::size_t needed = 0;
    const std::size_t valid = valid_prefix(data, i, needed);
    if (valid == needed) {
      out.append(data.substr(i, needed));
      i += needed;
    } else {
      utf8::append(out, utf8::kReplacement);
      // E2 82 41 has a valid prefix of 2 out of 3, so one U+FFFD replaces E2 82 and 41 is read
      // next as 'A'. ED A0 80 gives three, as A0 may not follow ED and neither A0 nor 80 is a
      // lead.
      i += valid == 0 ? 1 : valid;
    }
  }
}

void append_single_byte(std::string& out, std::string_view data, const char16_t* high_half) {
  out.reserve(out.size() + data.size() + data.size() / 2);
  for (std::size_t i = 0; i < data.size();) {
    const std::size_t run = ascii_run_end(data, i);
    out.append(data.substr(i, run - i));
    if (run == data.size()) break;
    i = run + 1;
    const char16_t mapped = high_half[static_cast<unsigned char>(data[run]) - 0x80];
    utf8::append(out, mapped == 0 ? utf8::kReplacement : mapped);
  }
}

}  // namespace

std::optional<std::string> normalised_label(std::string_view label) {
  for (char c : label) {
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
  }
  label = trim(label, is_ascii_space);
  // Blanks are trimmed before and after the quotes, so that blanks around a quoted label and
  // blanks inside its quotes both go.
  label = trim(label, [](char c) { return c == '"' || c == '\''; });
  label = trim(label, is_ascii_space);
  std::string lowered(label);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

Charset charset_of(std::optional<std::string_view> label) {
  const Charset fallback{Charset::Kind::Unlabelled, tables::kHighHalves[tables::kFallbackCodec]};
  if (!label) return fallback;
  const std::optional<std::string> normal = normalised_label(*label);
  if (!normal) return Charset{Charset::Kind::Unresolved};
  if (!has_label_shape(*normal)) return fallback;
  const tables::LabelRecord* end = tables::kLabels + tables::kLabelCount;
  const tables::LabelRecord* found = std::lower_bound(
      tables::kLabels, end, *normal,
      [](const tables::LabelRecord& record, std::string_view l) { return record.label < l; });
  // A well-shaped label missing from the table is not treated as unlabelled: it could name a codec
  // whose reading differs from the fallback.
  if (found == end || found->label != *normal) return Charset{Charset::Kind::Unresolved};
  if (found->codec == tables::kUnknownLabel) return fallback;
  // kUtf8Codec is no index into kHighHalves, so it is tested first; kUnknownLabel has returned
  // above.
  const char16_t* half = found->codec == tables::kUtf8Codec ? nullptr : tables::kHighHalves[found->codec];
  return Charset{Charset::Kind::Known, half, found->names_ascii};
}

std::optional<bool> is_unlabelled(const Charset& charset) {
  if (charset.kind == Charset::Kind::Unresolved) return std::nullopt;
  return charset.kind == Charset::Kind::Unlabelled || charset.names_ascii;
}

bool is_ascii(std::string_view data) { return ascii_run_end(data, 0) == data.size(); }

bool is_utf8(std::string_view data) {
  for (std::size_t i = ascii_run_end(data, 0); i < data.size(); i = ascii_run_end(data, i)) {
    std::size_t needed = 0;
    if (valid_prefix(data, i, needed) != needed) return false;
    i += needed;
  }
  return true;
}

bool append_decoded(std::string& out, std::string_view data, const Charset& charset) {
  // Even plain ASCII is refused here, as the codec behind the label may not be ASCII-compatible.
  if (charset.kind == Charset::Kind::Unresolved) return false;
  // Every charset read here is ASCII-compatible: ASCII and valid UTF-8 stand as they are.
  if (is_utf8(data)) {
    // This holds under a single-byte charset too: C3 A9 with the windows-1252 table becomes
    // U+00E9, not two characters.
    out.append(data);
  } else if (charset.high_half == nullptr) {
    append_utf8_replacing(out, data);
  } else {
    append_single_byte(out, data, charset.high_half);
  }
  return true;
}

void append_unlabelled(std::string& out, std::string_view data) {
  const bool decoded = append_decoded(out, data, charset_of(std::nullopt));
  (void)decoded;  // an unlabelled reading is never unresolved
}

}  // namespace tarvo::mime
