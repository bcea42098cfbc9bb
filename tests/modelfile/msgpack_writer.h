// A small MessagePack writer for the decoder tests: every form can be chosen
// explicitly, so tests can write the exact bytes a case needs.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>

namespace tarvo::testing {

class Mp {
 public:
  const std::string& bytes() const { return bytes_; }
  operator std::string_view() const { return bytes_; }

  Mp& raw(std::initializer_list<int> bytes) {
    for (int b : bytes) bytes_.push_back(static_cast<char>(b));
    return *this;
  }
  Mp& raw(std::string_view bytes) {
    bytes_.append(bytes);
    return *this;
  }
  Mp& nil() { return raw({0xc0}); }
  Mp& boolean(bool v) { return raw({v ? 0xc3 : 0xc2}); }

  // The smallest form for v.
  Mp& uint(std::uint64_t v) {
    if (v < 0x80) return raw({static_cast<int>(v)});
    if (v <= 0xff) return u8(static_cast<std::uint8_t>(v));
    if (v <= 0xffff) return be(0xcd, v, 2);
    if (v <= 0xffffffffu) return be(0xce, v, 4);
    return be(0xcf, v, 8);
  }
  Mp& u8(std::uint8_t v) { return be(0xcc, v, 1); }
  Mp& u16(std::uint16_t v) { return be(0xcd, v, 2); }
  Mp& u32(std::uint32_t v) { return be(0xce, v, 4); }
  Mp& u64(std::uint64_t v) { return be(0xcf, v, 8); }
  Mp& fixneg(int v) { return raw({v & 0xff}); }  // -32..-1
  Mp& i8(std::int8_t v) { return be(0xd0, static_cast<std::uint64_t>(v), 1); }
  Mp& i16(std::int16_t v) { return be(0xd1, static_cast<std::uint64_t>(v), 2); }
  Mp& i32(std::int32_t v) { return be(0xd2, static_cast<std::uint64_t>(v), 4); }
  Mp& i64(std::int64_t v) { return be(0xd3, static_cast<std::uint64_t>(v), 8); }
  Mp& f32(float v) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, 4);
    return be(0xca, bits, 4);
  }
  Mp& f64(double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, 8);
    return be(0xcb, bits, 8);
  }

  // str in the smallest form (fixstr, str 8/16/32).
  Mp& str(std::string_view s) {
    if (s.size() < 32) {
      raw({0xa0 | static_cast<int>(s.size())});
    } else {
      length(0xd9, s.size());
    }
    return raw(s);
  }
  Mp& bin(std::string_view s) { return length(0xc4, s.size()).raw(s); }
  Mp& array(std::size_t n) {
    return n < 16 ? raw({0x90 | static_cast<int>(n)}) : length(0xdc - 1, n, true);
  }
  Mp& map(std::size_t n) {
    return n < 16 ? raw({0x80 | static_cast<int>(n)}) : length(0xde - 1, n, true);
  }
  Mp& array32(std::uint32_t n) { return be(0xdd, n, 4); }
  Mp& map32(std::uint32_t n) { return be(0xdf, n, 4); }
  // fixext for payloads of 1, 2, 4, 8 or 16 bytes, else ext 8/16/32.
  Mp& ext(std::int8_t type, std::string_view data) {
    static constexpr int kFix[] = {1, 2, 4, 8, 16};
    for (int i = 0; i < 5; ++i) {
      if (data.size() == static_cast<std::size_t>(kFix[i])) {
        return raw({0xd4 + i, type & 0xff}).raw(data);
      }
    }
    length(0xc7, data.size());
    return raw({type & 0xff}).raw(data);
  }

 private:
  Mp& be(int marker, std::uint64_t v, int n) {
    bytes_.push_back(static_cast<char>(marker));
    for (int i = n - 1; i >= 0; --i) bytes_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return *this;
  }
  // A length field in the 8-, 16- or 32-bit form after base, base+1, base+2
  // (containers have no 8-bit form: base+1 and base+2 are 16 and 32 bits).
  Mp& length(int base, std::size_t n, bool container = false) {
    if (!container && n <= 0xff) return be(base, n, 1);
    if (n <= 0xffff) return be(base + 1, n, 2);
    return be(base + 2, n, 4);
  }

  std::string bytes_;
};

}  // namespace tarvo::testing
