/*
 * Turns base64 and quoted-printable text back into bytes, keeping what it can of malformed input.
 * The base64 routines share one table, built at compile time, that tells alphabet characters from
 * the rest. A body gets a lenient pass first; if that ends inside a quantum, the body is filtered,
 * repadded and decoded again into the same buffer. Quoted-printable takes a single pass with its
 * own hex lookup.
 */
#include "mime/transfer_encoding.h"

#include <array>
#include <cstdint>

namespace tarvo::mime {

namespace {

// Lies outside the real values 0 to 63, so one comparison tells data from skipped characters. '='
// maps here too, which is why base64_lenient tests for it before the lookup.
constexpr std::uint8_t kNotBase64 = 0xFF;

constexpr std::array<std::uint8_t, 256> make_base64_values() {
  std::array<std::uint8_t, 256> values{};
  for (auto& v : values) v = kNotBase64;
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    values[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return values;
}

constexpr std::array<std::uint8_t, 256> kBase64Values = make_base64_values();

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

bool base64_lenient(std::string_view encoded, std::string& out) {
  // Three bytes at most for every four characters, and one more quantum's
  // worth: written through a pointer, trimmed at the end.
  out.resize(encoded.size() / 4 * 3 + 3);
  char* write = out.data();
  int quad_position = 0;
  int pads = 0;
  unsigned left = 0;
  bool complete = true;
  for (char c : encoded) {
    if (c == '=') {
      // A pad completes the quantum only after two data characters; the
      // pads are counted across skipped characters until the next data one.
      if (quad_position >= 2 && quad_position + ++pads >= 4) {
        quad_position = 0;
        break;
      }
      continue;
    }
    const std::uint8_t value = kBase64Values[static_cast<unsigned char>(c)];
    if (value == kNotBase64) continue;
    pads = 0;
    // Each character brings six bits, and left holds those not yet written. In "QQ==", Q is 16:
    // the second Q writes 16 << 2 | 16 >> 4 = 65, 'A', and the two pads complete the quantum.
    switch (quad_position) {
      case 0:
        left = value;
        quad_position = 1;
        break;
      case 1:
        *write++ = static_cast<char>((left << 2) | (value >> 4));
        left = value & 0x0F;
        quad_position = 2;
        break;
      case 2:
        *write++ = static_cast<char>((left << 4) | (value >> 2));
        left = value & 0x03;
        quad_position = 3;
        break;
      default:
        *write++ = static_cast<char>((left << 6) | value);
        left = 0;
        quad_position = 0;
        break;
    }
  }
  complete = quad_position == 0;
  out.resize(static_cast<std::size_t>(write - out.data()));
  return complete;
}

std::string base64_body(std::string_view body) {
  std::string out;
  if (base64_lenient(body, out)) return out;
  std::string clean;
  clean.reserve(body.size());
  for (char c : body) {
    if (kBase64Values[static_cast<unsigned char>(c)] != kNotBase64) clean.push_back(c);
  }
  // A single leftover character carries six bits, too few for a byte, so it is dropped; two or
  // three are padded to four.
  if (clean.size() % 4 == 1) clean.pop_back();
  while (clean.size() % 4 != 0) clean.push_back('=');
  const bool decoded = base64_lenient(clean, out);
  (void)decoded;  // whole quanta of the alphabet always decode
  return out;
}

std::size_t base64_body_size(std::string_view body) {
  std::size_t count = 0;
  for (char c : body) count += kBase64Values[static_cast<unsigned char>(c)] != kNotBase64;
  // Rounds down: six characters give 18 / 4 = 4. Characters after a pad that ends the data still
  // count, so "QQ==QQ==" gives 3 where base64_body returns one byte.
  return count * 3 / 4;
}

std::string quoted_printable(std::string_view encoded, bool header) {
  // Never longer than its input: written through a pointer, trimmed at the end.
  std::string out(encoded.size(), '\0');
  char* write = out.data();
  const std::size_t size = encoded.size();
  std::size_t in = 0;
  while (in < size) {
    const char c = encoded[in];
    if (c != '=') {
      *write++ = header && c == '_' ? ' ' : c;
      ++in;
      continue;
    }
    // Now past the '='. When no escape matches, '=' is written and in stays put, so the next round
    // reads that character afresh: "=4=41" gives "=4A".
    ++in;
    if (in >= size) break;
    const char next = encoded[in];
    if (next == '\n' || next == '\r') {
      if (next != '\n') {
        while (in < size && encoded[in] != '\n') ++in;
      }
      if (in < size) ++in;
    } else if (next == '=') {
      *write++ = '=';
      ++in;
    } else if (in + 1 < size && hex_value(next) >= 0 && hex_value(encoded[in + 1]) >= 0) {
      *write++ = static_cast<char>(hex_value(next) << 4 | hex_value(encoded[in + 1]));
      in += 2;
    } else {
      *write++ = '=';
    }
  }
  out.resize(static_cast<std::size_t>(write - out.data()));
  return out;
}

}  // namespace tarvo::mime
