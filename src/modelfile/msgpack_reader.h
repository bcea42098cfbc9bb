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
// container reserves room for no more elements than the bytes left could
// still hold (each element takes at least one byte), after setting aside one
// byte for every element the containers around it still expect, and never
// more than 1 MiB worth. So all open containers together reserve at most one
// element per input byte, and a corrupt count fails when the input runs out.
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

Family family_of(std::uint8_t marker);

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
  bool fail(std::string message);
  const std::string& error() const { return error_; }

  // The next marker byte; the reserved byte 0xc1 fails here, since no value
  // may begin with it.
  bool read_marker(std::uint8_t& marker);
  // The fixed-size part after marker, filling head.
  bool read_head_after(std::uint8_t marker, Head& head);
  bool read_head(Head& head);
  // The next length bytes of the input, as a view into it.
  bool read_payload(std::uint64_t length, std::string_view& payload);
  // Reads a float 64 after its marker (the hot case of number arrays).
  bool read_f64_after_marker(double& value);

  // Consumes a nil marker when one comes next.
  bool take_nil();

  // Nesting: enter() before the elements of an array, map or extension value
  // (fails with "depth limit exceeded" at the 1024th open container), leave()
  // after them.
  bool enter();
  void leave() { ++depth_budget_; }

  // Starts the elements of a container declaring `declared` of them, each
  // element_size bytes in memory; returns how many to reserve room for.
  std::size_t begin_elements(std::uint64_t declared, std::size_t element_size);
  // Call before decoding each element (or map entry) of such a container.
  void next_element() { --unread_elements_; }

  std::size_t remaining() const { return static_cast<std::size_t>(end_ - pos_); }

 private:
  bool read_data(std::size_t n, const unsigned char*& data);

  const unsigned char* pos_;
  const unsigned char* end_;
  int depth_budget_ = 1024;
  std::uint64_t unread_elements_ = 0;
  std::string error_;
};

// Skips one value of any kind; string bytes are not validated, but nested
// containers count towards the nesting limit.
bool skip_value(Reader& r);

}  // namespace tarvo::msgpack
