// Decoding of each kind of field value a model record holds, on top of the
// MessagePack reader: 64-bit floats, unsigned integers, booleans, strings,
// arrays, maps from string to unsigned integer, optional values and generic
// documents. One overload of decode_value per kind, chosen by the type of the
// record member it fills, so a record's declaration names only its members.
//
// What a value of the wrong kind gives depends on what was expected: where a
// number or a boolean is expected, a str, bin, array, map or extension marker
// is a "wrong msgpack marker" error decided from the marker byte alone; in
// every other case the value is read up to the point where its kind is known
// (a str's bytes are read and checked, a container is entered) and the error
// is an "invalid type" describing it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "modelfile/document.h"
#include "modelfile/msgpack_reader.h"

namespace tarvo::msgpack {

inline constexpr std::string_view kExpectString = "a string";
inline constexpr std::string_view kExpectBoolean = "a boolean";
inline constexpr std::string_view kExpectSequence = "a sequence";
inline constexpr std::string_view kExpectMap = "a map";
inline constexpr std::string_view kExpectFieldIdentifier = "field identifier";

// Fails for a value (its head already read) that is not what `expected`
// names, with the text that value calls for; always returns false.
[[nodiscard]] bool reject(Reader& r, const Head& head, std::string_view expected);

// Reads a str payload and checks it is UTF-8; fails with "string found to be
// invalid utf8: ..." otherwise.
bool read_utf8_payload(Reader& r, const Head& head, std::string_view& text);

[[nodiscard]] bool decode_value(Reader& r, double& out);
[[nodiscard]] bool decode_value(Reader& r, std::uint64_t& out);
[[nodiscard]] bool decode_value(Reader& r, bool& out);
[[nodiscard]] bool decode_value(Reader& r, std::string& out);
// A map from string to unsigned integer, entries in stored order (a repeated
// key is kept; whoever builds a lookup from it lets the later one win).
[[nodiscard]] bool decode_value(Reader& r, std::vector<std::pair<std::string, std::uint64_t>>& out);
// A generic document (document_decoder.cpp). A map key that is not a string
// fails with "invalid type: {found}, expected a string key" when it is the
// map's first key, and like a string field ("expected a string") after it.
[[nodiscard]] bool decode_value(Reader& r, Document& out);

template <class T>
[[nodiscard]] bool decode_value(Reader& r, std::vector<T>& out) {
  Head head;
  if (!r.read_head(head)) return false;
  if (head.family != Family::Array) return reject(r, head, kExpectSequence);
  if (!r.enter()) return false;
  out.clear();
  out.reserve(r.begin_elements(head.length, sizeof(T)));
  for (std::uint64_t i = 0; i < head.length; ++i) {
    r.next_element();
    if (!decode_value(r, out.emplace_back())) return false;
  }
  r.leave();
  return true;
}

// nil means absent; anything else must be a T.
template <class T>
[[nodiscard]] bool decode_value(Reader& r, std::optional<T>& out) {
  if (r.take_nil()) {
    out.reset();
    return true;
  }
  return decode_value(r, out.emplace());
}

}  // namespace tarvo::msgpack
