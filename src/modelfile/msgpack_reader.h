// A single-pass MessagePack reader over one in-memory buffer.
//
// The reader knows the byte layouts (markers, big-endian numbers, length
// fields, extension headers), the nesting limit and the texts for input that
// ends too early; what a value must be is decided by its callers. Every read
// is checked against the end of the buffer, so any bytes give either values
// or an error text. Functions return false on failure and leave the text in
// the reader: the first failure ends decoding and nothing else is tried.
//
// Declared element counts come from the file and are not trusted: a
// container reserves no more memory than there are bytes left in the input,
// after setting aside one byte for every element the containers around it
// still expect (each takes at least one byte), and never more than 1 MiB.
// So all open containers together reserve at most as many bytes as the input
// holds; real elements beyond that grow the container as they arrive, and a
// corrupt count fails when the input runs out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarvo::msgpack {

// The kinds of value a marker byte introduces.
enum class Family : std::uint8_t {
  Nil, Reserved, Boolean, Unsigned, Signed, Float, Str, Bin, Array, Map, Ext,
};

namespace detail {
constexpr Family classify(unsigned m) {
  if (m <= 0x7f) return Family::Unsigned;
  if (m <= 0x8f) return Family::Map;
  if (m <= 0x9f) return Family::Array;
  if (m <= 0xbf) return Family::Str;
  if (m >= 0xe0) return Family::Signed;
  switch (m) {
    case 0xc0: return Family::Nil;
    case 0xc1: return Family::Reserved;
    case 0xc2: case 0xc3: return Family::Boolean;
    case 0xc4: case 0xc5: case 0xc6: return Family::Bin;
    case 0xc7: case 0xc8: case 0xc9: return Family::Ext;
    case 0xca: case 0xcb: return Family::Float;
    case 0xcc: case 0xcd: case 0xce: case 0xcf: return Family::Unsigned;
    case 0xd0: case 0xd1: case 0xd2: case 0xd3: return Family::Signed;
    case 0xd4: case 0xd5: case 0xd6: case 0xd7: case 0xd8: return Family::Ext;
    case 0xd9: case 0xda: case 0xdb: return Family::Str;
    case 0xdc: case 0xdd: return Family::Array;
    default: return Family::Map;  // 0xde, 0xdf
  }
}
struct FamilyTable {
  Family of[256];
  constexpr FamilyTable() : of() {
    for (unsigned m = 0; m < 256; ++m) of[m] = classify(m);
  }
};
inline constexpr FamilyTable kFamilies{};
}  // namespace detail

inline Family family_of(std::uint8_t marker) { return detail::kFamilies.of[marker]; }

// The marker's name in "wrong msgpack marker" texts: "F64", "Str8",
// "FixStr(3)", "FixNeg(-2)".
std::string marker_name(std::uint8_t marker);

// "wrong msgpack marker {name}"
std::string wrong_marker(std::uint8_t marker);

// A value's marker and the fixed-size part that follows it: the number
// itself, or the length of a str/bin/ext payload, or the element count of an
// array, or the entry count of a map. Payloads and elements are not read.
struct Head {
  std::uint8_t marker = 0;
  Family family = Family::Nil;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;  // Family::Unsigned
  std::int64_t signed_value = 0;     // Family::Signed (int 8..64, negative fixint; may be >= 0)
  double float_value = 0.0;          // Family::Float (a float 32 widened exactly)
  std::uint64_t length = 0;          // Str, Bin, Ext: payload bytes; Array: elements; Map: entries
};

class Reader {
 public:
  explicit Reader(std::string_view bytes);

  // Records the failure text and returns false, for `return r.fail(...)`.
  [[nodiscard]] bool fail(std::string message);
  const std::string& error() const { return error_; }

  // The next marker byte; the reserved byte 0xc1 fails here, since no value
  // may begin with it.
  [[nodiscard]] bool read_marker(std::uint8_t& marker) {
    if (pos_ == end_) return fail_short_marker();
    marker = *pos_++;
    if (marker == 0xc1) return fail_reserved();
    return true;
  }
  // The fixed-size part after marker, filling head.
  [[nodiscard]] bool read_head_after(std::uint8_t marker, Head& head);
  [[nodiscard]] bool read_head(Head& head);
  // The next length bytes of the input, as a view into it.
  [[nodiscard]] bool read_payload(std::uint64_t length, std::string_view& payload);
  // Reads a float 64 after its marker (the hot case of number arrays).
  bool read_f64_after_marker(double& value);

  // Consumes a nil marker when one comes next.
  [[nodiscard]] bool take_nil() {
    if (pos_ != end_ && *pos_ == 0xc0) {
      ++pos_;
      return true;
    }
    return false;
  }

  // Nesting: enter() before the elements of an array, map or extension value
  // (fails with "depth limit exceeded" at the 1024th open container), leave()
  // after them.
  [[nodiscard]] bool enter();
  void leave() { ++depth_budget_; }

  // Starts the elements of a container declaring `declared` of them, each
  // element_size bytes in memory; returns how many to reserve room for.
  std::size_t begin_elements(std::uint64_t declared, std::size_t element_size);
  // Call before decoding each element (or map entry) of such a container.
  void next_element() { --unread_elements_; }

  std::size_t remaining() const { return static_cast<std::size_t>(end_ - pos_); }

 private:
  [[nodiscard]] bool read_data(std::size_t n, const unsigned char*& data) {
    if (remaining() < n) return fail_short_data();
    data = pos_;
    pos_ += n;
    return true;
  }
  [[nodiscard]] bool fail_short_marker();
  [[nodiscard]] bool fail_short_data();
  [[nodiscard]] bool fail_reserved();

  const unsigned char* pos_;
  const unsigned char* end_;
  int depth_budget_ = 1024;
  std::uint64_t unread_elements_ = 0;
  std::string error_;
};

// Skips one value of any kind; string bytes are not validated, but nested
// containers count towards the nesting limit.
[[nodiscard]] bool skip_value(Reader& r);

}  // namespace tarvo::msgpack
