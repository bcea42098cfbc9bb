#include "mime/transfer_encoding.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace tarvo::mime {

namespace {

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
  out.clear();
  out.reserve(encoded.size() / 4 * 3 + 3);
  int quad_position = 0;
  int pads = 0;
  unsigned left = 0;
  for (char c : encoded) {
    if (c == '=') {
      // A pad completes the quantum only after two data characters; the
      // pads are counted across skipped characters until the next data one.
      if (quad_position >= 2 && quad_position + ++pads >= 4) return true;
      continue;
    }
    const std::uint8_t value = kBase64Values[static_cast<unsigned char>(c)];
    if (value == kNotBase64) continue;
    pads = 0;
    switch (quad_position) {
      case 0:
        left = value;
        quad_position = 1;
        break;
      case 1:
        out.push_back(static_cast<char>((left << 2) | (value >> 4)));
        left = value & 0x0F;
        quad_position = 2;
        break;
      case 2:
        out.push_back(static_cast<char>((left << 4) | (value >> 2)));
        left = value & 0x03;
        quad_position = 3;
        break;
      default:
        out.push_back(static_cast<char>((left << 6) | value));
        left = 0;
        quad_position = 0;
        break;
    }
  }
  return quad_position == 0;
}

std::string base64_body(std::string_view body) {
  std::string out;
  if (base64_lenient(body, out)) return out;
  std::string clean;
  clean.reserve(body.size());
  for (char c : body) {
    if (kBase64Values[static_cast<unsigned char>(c)] != kNotBase64) clean.push_back(c);
  }
  if (clean.size() % 4 == 1) clean.pop_back();
  while (clean.size() % 4 != 0) clean.push_back('=');
  const bool decoded = base64_lenient(clean, out);
  (void)decoded;  // whole quanta of the alphabet always decode
  return out;
}

std::size_t base64_body_size(std::string_view body) {
  std::size_t count = 0;
  for (char c : body) count += kBase64Values[static_cast<unsigned char>(c)] != kNotBase64;
  return count * 3 / 4;
}

std::string quoted_printable(std::string_view encoded, bool header) {
  std::string out;
  out.reserve(encoded.size());
  const std::size_t size = encoded.size();
  std::size_t in = 0;
  while (in < size) {
    // '=' comes every few characters in encoded HTML: a plain loop beats memchr here.
    std::size_t special = in;
    while (special < size && encoded[special] != '=' && !(header && encoded[special] == '_')) {
      ++special;
    }
    out.append(encoded.substr(in, special - in));
    in = special;
    if (in == size) break;
    if (encoded[in] == '_') {
      out.push_back(' ');
      ++in;
      continue;
    }
    ++in;
    if (in >= size) break;
    const char next = encoded[in];
    if (next == '\n' || next == '\r') {
      if (next != '\n') {
        while (in < size && encoded[in] != '\n') ++in;
      }
      if (in < size) ++in;
    } else if (next == '=') {
      out.push_back('=');
      ++in;
    } else if (in + 1 < size && hex_value(next) >= 0 && hex_value(encoded[in + 1]) >= 0) {
      out.push_back(static_cast<char>(hex_value(next) << 4 | hex_value(encoded[in + 1])));
      in += 2;
    } else {
      out.push_back('=');
    }
  }
  return out;
}

}  // namespace tarvo::mime
