/*
 * Walks a buffer once from front to back, turning each marker and the big-endian bytes after it
 * into a Head. The marker fixes both the family and the size of the part that follows; the caller
 * then reads the payload or decodes the elements itself. Two running counts span nested
 * containers: a depth budget lowered by enter and raised by leave, and the number of elements
 * still expected, which limits how much memory is reserved. skip_value combines these reads
 * recursively to step over a value without storing it.
 */
#include "modelfile/msgpack_reader.h"

#include <algorithm>
#include <cstring>

namespace tarvo::msgpack {

namespace {

// Which of the three texts appears depends on where the input stops: before a marker, in the
// fixed-size part after it, or in a str, bin or ext payload.
constexpr std::string_view kShortMarker =
    "IO error while reading marker: failed to fill whole buffer";
constexpr std::string_view kShortData = "IO error while reading data: failed to fill whole buffer";
constexpr std::string_view kShortPayload = "IO error while reading data: unexpected end of file";
constexpr std::size_t kMaxReserveBytes = std::size_t{1} << 20;

// Bytes 01 02 give 258. n may be at most 8, or the leading bytes are shifted out.
std::uint64_t load_be(const unsigned char* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

std::int64_t load_be_signed(const unsigned char* p, std::size_t n) {
  const std::uint64_t v = load_be(p, n);
  // n must be 1 to 8, since n = 0 would shift by 64, which is undefined. For the single byte fe
  // the shift is 56: the sign bit moves to the top and shifting back gives -2.
  const unsigned shift = static_cast<unsigned>(64 - 8 * n);
  // Sign-extend an n-byte two's complement value.
  return static_cast<std::int64_t>(v << shift) >> shift;
}

// Copying the bytes avoids the undefined behaviour of reading an integer object through a pointer
// to a floating-point type.
double bits_to_double(std::uint64_t bits) {
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

float bits_to_float(std::uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// Bytes of the fixed-size part after a marker: the number, the length field,
// or the extension header (length field and type byte).
std::size_t fixed_part_size(std::uint8_t m) {
  switch (m) {
    case 0xc4: case 0xd9: return 1;                      // bin 8, str 8
    case 0xc5: case 0xda: case 0xdc: case 0xde: return 2; // 16-bit lengths
    case 0xc6: case 0xdb: case 0xdd: case 0xdf: return 4; // 32-bit lengths
    case 0xc7: return 2;                                  // ext 8: length, type
    case 0xc8: return 3;
    case 0xc9: return 5;
    case 0xca: return 4;
    case 0xcb: return 8;
    case 0xcc: case 0xd0: return 1;
    case 0xcd: case 0xd1: return 2;
    case 0xce: case 0xd2: return 4;
    case 0xcf: case 0xd3: return 8;
    case 0xd4: case 0xd5: case 0xd6: case 0xd7: case 0xd8: return 1;  // fixext: type
    // These markers carry their whole value or count in themselves, so read_head_after reads
    // nothing more and its data pointer stays null.
    default: return 0;
  }
}

}  // namespace

std::string marker_name(std::uint8_t m) {
  auto with = [](const char* name, long long n) {
    return std::string(name) + "(" + std::to_string(n) + ")";
  };
  if (m <= 0x7f) return with("FixPos", m);
  if (m <= 0x8f) return with("FixMap", m & 0x0f);
  if (m <= 0x9f) return with("FixArray", m & 0x0f);
  if (m <= 0xbf) return with("FixStr", m & 0x1f);
  if (m >= 0xe0) return with("FixNeg", static_cast<std::int8_t>(m));
  static constexpr const char* kNames[] = {
      "Null",    "Reserved", "False",   "True",     "Bin8",    "Bin16",   "Bin32",
      "Ext8",    "Ext16",    "Ext32",   "F32",      "F64",     "U8",      "U16",
      "U32",     "U64",      "I8",      "I16",      "I32",     "I64",     "FixExt1",
      "FixExt2", "FixExt4",  "FixExt8", "FixExt16", "Str8",    "Str16",   "Str32",
      "Array16", "Array32",  "Map16",   "Map32"};
  // The range tests above leave 0xc0 to 0xdf, exactly the 32 names in the table. Marker 0xd9 gives
  // index 25, "Str8".
  return kNames[m - 0xc0];
}

std::string wrong_marker(std::uint8_t marker) {
  return "wrong msgpack marker " + marker_name(marker);
}

// Only pointers are kept, so the buffer must outlive the reader and the payload views taken from
// it. end_ is computed from pos_, which relies on pos_ being declared first.
Reader::Reader(std::string_view bytes)
    : pos_(reinterpret_cast<const unsigned char*>(bytes.data())), end_(pos_ + bytes.size()) {}

bool Reader::fail(std::string message) {
  error_ = std::move(message);
  return false;
}

bool Reader::fail_short_marker() { return fail(std::string(kShortMarker)); }
bool Reader::fail_short_data() { return fail(std::string(kShortData)); }
bool Reader::fail_reserved() { return fail(wrong_marker(0xc1)); }

bool Reader::read_head(Head& head) {
  std::uint8_t marker = 0;
  return read_marker(marker) && read_head_after(marker, head);
}

// Sets only the member that belongs to the family; the others keep their earlier contents, so
// callers must check family before using one.
bool Reader::read_head_after(std::uint8_t m, Head& h) {
  h.marker = m;
  h.family = family_of(m);
  const unsigned char* d = nullptr;
  const std::size_t size = fixed_part_size(m);
  if (size > 0 && !read_data(size, d)) return false;
  switch (h.family) {
    case Family::Nil:
    case Family::Reserved:
      return true;
    case Family::Boolean:
      h.boolean = m == 0xc3;
      return true;
    case Family::Unsigned:
      h.unsigned_value = m <= 0x7f ? m : load_be(d, size);
      return true;
    case Family::Signed:
      h.signed_value = m >= 0xe0 ? static_cast<std::int8_t>(m) : load_be_signed(d, size);
      return true;
    case Family::Float:
      h.float_value = m == 0xcb ? bits_to_double(load_be(d, 8))
                                : static_cast<double>(bits_to_float(
                                      static_cast<std::uint32_t>(load_be(d, 4))));
      return true;
    case Family::Str:
      h.length = m <= 0xbf ? (m & 0x1f) : load_be(d, size);
      return true;
    case Family::Bin:
      h.length = load_be(d, size);
      return true;
    case Family::Array:
    case Family::Map:
      // The short forms of both kinds hold the count in the low four bits: 0x93 is an array of 3,
      // 0x83 a map of 3 entries.
      h.length = m <= 0x9f ? (m & 0x0f) : load_be(d, size);
      return true;
    // Markers 0xd4 to 0xd8 mean 1, 2, 4, 8 and 16 bytes: 0xd6 gives 1 << 2 = 4.
    case Family::Ext:
      // The type byte is the last byte of the header; it is not kept.
      h.length = m >= 0xd4 ? (std::uint64_t{1} << (m - 0xd4)) : load_be(d, size - 1);
      return true;
  }
  return true;
}

bool Reader::read_payload(std::uint64_t length, std::string_view& payload) {
  // Comparing before moving keeps pos_ within the buffer and ensures the narrowing to size_t below
  // loses nothing.
  if (length > remaining()) return fail(std::string(kShortPayload));
  payload = std::string_view(reinterpret_cast<const char*>(pos_), static_cast<std::size_t>(length));
  pos_ += length;
  return true;
}

bool Reader::read_f64_after_marker(double& value) {
  const unsigned char* d = nullptr;
  if (!read_data(8, d)) return false;
  value = bits_to_double(load_be(d, 8));
  return true;
}

bool Reader::enter() {
  // The budget starts at 1024 and stops at 1, so 1023 levels can be open together. A failed call
  // leaves it unchanged and needs no leave().
  if (depth_budget_ == 1) return fail("depth limit exceeded");
  --depth_budget_;
  return true;
}

std::size_t Reader::begin_elements(std::uint64_t declared, std::size_t element_size) {
  const std::uint64_t left = remaining();
  // With 100 bytes left, 40 elements still expected outside and 1000 declared at 8 bytes each,
  // spare is 60 and the result is 7. The container's own count is added only afterwards, so it
  // does not reduce its own room.
  const std::uint64_t spare = left > unread_elements_ ? left - unread_elements_ : 0;
  unread_elements_ += declared;  // at most 1023 counts below 2^32 each: no overflow
  const std::uint64_t bytes = std::min<std::uint64_t>(spare, kMaxReserveBytes);
  const std::uint64_t room = bytes / std::max<std::size_t>(element_size, 1);
  return static_cast<std::size_t>(std::min(declared, room));
}

bool skip_value(Reader& r) {
  Head h;
  if (!r.read_head(h)) return false;
  std::string_view ignored;
  switch (h.family) {
    case Family::Str:
    case Family::Bin:
      return r.read_payload(h.length, ignored);
    case Family::Ext:
      // An extension has no elements but still takes a nesting level for the duration of its
      // payload, so it fails at the limit as an array would.
      if (!r.enter() || !r.read_payload(h.length, ignored)) return false;
      r.leave();
      return true;
    case Family::Array:
    case Family::Map: {
      if (!r.enter()) return false;
      // A map entry is a key and a value. Counts are below 2^32, so doubling cannot overflow.
      const std::uint64_t values = h.family == Family::Map ? 2 * h.length : h.length;
      for (std::uint64_t i = 0; i < values; ++i) {
        if (!skip_value(r)) return false;
      }
      r.leave();
      return true;
    }
    // Nil, booleans and numbers were consumed completely with the head.
    default:
      return true;
  }
}

}  // namespace tarvo::msgpack
