/*
 * Decodes one MessagePack value into a C++ value, or leaves an error text in the Reader and
 * returns false. Numbers and booleans look at the marker first, so a str, bin, array, map or ext
 * fails there before its length is read; strings and maps read the whole head at once. A value of
 * some other unsuitable kind goes to reject, which may consume a payload or a nesting level before
 * it words the error. After a failure the output may be partly filled and the reader may stand
 * inside a value, so decoding cannot resume.
 */
#include "modelfile/field_values.h"

#include "modelfile/utf8_validation.h"
#include "modelfile/value_texts.h"

namespace tarvo::msgpack {

namespace {

// Nil is left out on purpose: marker 0xa3 fails at once as FixStr(3), while 0xc0 passes and later
// gets an "invalid type" text from reject.
bool is_payload_or_container(Family f) {
  return f == Family::Str || f == Family::Bin || f == Family::Array || f == Family::Map ||
         f == Family::Ext;
}

// The marker of the next value where a number or boolean is expected; the
// families that can never be one fail from the marker alone.
bool read_scalar_marker(Reader& r, std::uint8_t& marker) {
  if (!r.read_marker(marker)) return false;
  if (is_payload_or_container(family_of(marker))) return r.fail(wrong_marker(marker));
  return true;
}

bool reject_described(Reader& r, std::string found, std::string_view expected) {
  return r.fail(texts::invalid_type(found, expected));
}

}  // namespace

// The view points into the reader's input, so it must not outlive that buffer. On a UTF-8 fault
// the payload has already been consumed.
bool read_utf8_payload(Reader& r, const Head& head, std::string_view& text) {
  if (!r.read_payload(head.length, text)) return false;
  if (const auto fault = find_utf8_fault(text)) {
    return r.fail("string found to be invalid utf8: " + describe_utf8_fault(*fault));
  }
  return true;
}

bool reject(Reader& r, const Head& head, std::string_view expected) {
  switch (head.family) {
    case Family::Nil: return reject_described(r, texts::found_nil(), expected);
    case Family::Reserved: return r.fail(wrong_marker(head.marker));
    case Family::Boolean: return reject_described(r, texts::found_boolean(head.boolean), expected);
    case Family::Unsigned:
      return reject_described(r, texts::found_unsigned(head.unsigned_value), expected);
    case Family::Signed:
      return reject_described(r, texts::found_integer(head.signed_value), expected);
    case Family::Float: return reject_described(r, texts::found_float(head.float_value), expected);
    case Family::Str: {
      std::string_view text;
      // Errors inside the string win over the type error: a str declaring 5 bytes with 3 left
      // reports the short input, not the wrong kind.
      if (!read_utf8_payload(r, head, text)) return false;
      return reject_described(r, texts::found_string(text), expected);
    }
    case Family::Bin: {
      std::string_view bytes;
      if (!r.read_payload(head.length, bytes)) return false;
      return reject_described(r, texts::found_byte_array(), expected);
    }
    case Family::Array:
      // At the nesting limit the depth error replaces the type error. No leave() is needed,
      // because this path ends decoding.
      return r.enter() && reject_described(r, texts::found_sequence(), expected);
    case Family::Map:
      return r.enter() && reject_described(r, texts::found_map(), expected);
    case Family::Ext:
      return r.enter() && reject_described(r, texts::found_extension(), expected);
  }
  return false;
}

bool decode_value(Reader& r, double& out) {
  std::uint8_t marker = 0;
  if (!read_scalar_marker(r, marker)) return false;
  // Skips filling a Head for a float 64; the bits are converted just as in the Float case below.
  if (marker == 0xcb) return r.read_f64_after_marker(out);
  Head head;
  if (!r.read_head_after(marker, head)) return false;
  switch (head.family) {
    case Family::Float: out = head.float_value; return true;
    // Integers beyond 2^53 in magnitude may be rounded, since a double has 53 significant bits.
    case Family::Unsigned: out = static_cast<double>(head.unsigned_value); return true;
    case Family::Signed: out = static_cast<double>(head.signed_value); return true;
    default: return reject(r, head, texts::kFloatKind);
  }
}

bool decode_value(Reader& r, std::uint64_t& out) {
  std::uint8_t marker = 0;
  Head head;
  if (!read_scalar_marker(r, marker) || !r.read_head_after(marker, head)) return false;
  switch (head.family) {
    case Family::Unsigned:
      out = head.unsigned_value;
      return true;
    case Family::Signed:
      // Signed encodings may hold non-negative numbers: bytes d0 05 give 5 and are accepted, while
      // ff is -1 and fails as an invalid value, not an invalid type.
      if (head.signed_value < 0) {
        return r.fail(texts::invalid_value(texts::found_integer(head.signed_value),
                                           texts::kUnsignedKind));
      }
      out = static_cast<std::uint64_t>(head.signed_value);
      return true;
    default:
      return reject(r, head, texts::kUnsignedKind);
  }
}

bool decode_value(Reader& r, bool& out) {
  std::uint8_t marker = 0;
  Head head;
  if (!read_scalar_marker(r, marker) || !r.read_head_after(marker, head)) return false;
  if (head.family != Family::Boolean) return reject(r, head, kExpectBoolean);
  out = head.boolean;
  return true;
}

bool decode_value(Reader& r, std::string& out) {
  Head head;
  if (!r.read_head(head)) return false;
  std::string_view text;
  // A bin is accepted as a string when its bytes are UTF-8. If they are not, the error describes a
  // byte array rather than the position of the fault.
  if (head.family == Family::Str) {
    if (!read_utf8_payload(r, head, text)) return false;
  } else if (head.family == Family::Bin) {
    if (!r.read_payload(head.length, text)) return false;
    if (find_utf8_fault(text)) {
      return r.fail(texts::invalid_value(texts::found_byte_array(), kExpectString));
    }
  } else {
    return reject(r, head, kExpectString);
  }
  out.assign(text.data(), text.size());
  return true;
}

bool decode_value(Reader& r, std::vector<std::pair<std::string, std::uint64_t>>& out) {
  Head head;
  if (!r.read_head(head)) return false;
  // Must come before enter(), because reject enters the container itself and would otherwise count
  // it twice.
  if (head.family != Family::Map) return reject(r, head, kExpectMap);
  if (!r.enter()) return false;
  out.clear();
  out.reserve(r.begin_elements(head.length, sizeof(out[0])));
  for (std::uint64_t i = 0; i < head.length; ++i) {
    // Called once per entry, not per key and value, to match the entry count given to
    // begin_elements.
    r.next_element();
    auto& entry = out.emplace_back();
    if (!decode_value(r, entry.first) || !decode_value(r, entry.second)) return false;
  }
  r.leave();
  return true;
}

}  // namespace tarvo::msgpack
