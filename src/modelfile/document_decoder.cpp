// Generic document values out of MessagePack (the tree documents of the
// boosted model).
//
// nil, booleans, integers, finite floats, UTF-8 strings, arrays and maps
// become the matching document values; a NaN or infinite float becomes null,
// since the document model has no such numbers. bin and extension values
// have no document form and fail with "expected any valid JSON value".
//
// Map keys must be strings. The first key of a map must be a str; a key
// after it may also be a bin holding UTF-8, taken as that string. A bad key
// fails like any other misplaced value: the first key with "expected a
// string key", a later one with "expected a string" (and a later bin key
// that is not UTF-8 with "invalid value: byte array, expected a string").

#include <algorithm>
#include <cmath>

#include "modelfile/field_values.h"

namespace tarvo::msgpack {

namespace {

constexpr std::string_view kExpectDocument = "any valid JSON value";
constexpr std::string_view kExpectFirstKey = "a string key";

bool decode_first_key(Reader& r, std::string& key) {
  Head head;
  if (!r.read_head(head)) return false;
  if (head.family != Family::Str) return reject(r, head, kExpectFirstKey);
  std::string_view text;
  if (!read_utf8_payload(r, head, text)) return false;
  key.assign(text.data(), text.size());
  return true;
}

// Sorts the entries by key, keeping only the last value of a repeated key.
void sort_keeping_last(std::vector<std::pair<std::string, Document>>& entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::size_t out = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i + 1 < entries.size() && entries[i + 1].first == entries[i].first) continue;
    if (out != i) entries[out] = std::move(entries[i]);
    ++out;
  }
  entries.resize(out);
}

bool decode_object(Reader& r, const Head& head, Document& out) {
  out.kind = Document::Kind::Object;
  auto& entries = out.object;
  entries.reserve(r.begin_elements(head.length, sizeof(entries[0])));
  bool sorted = true;
  for (std::uint64_t i = 0; i < head.length; ++i) {
    r.next_element();
    auto& entry = entries.emplace_back();
    const bool key_ok = i == 0 ? decode_first_key(r, entry.first) : decode_value(r, entry.first);
    if (!key_ok || !decode_value(r, entry.second)) return false;
    if (i > 0 && !(entries[i - 1].first < entry.first)) sorted = false;
  }
  if (!sorted) sort_keeping_last(entries);
  return true;
}

bool decode_array(Reader& r, const Head& head, Document& out) {
  out.kind = Document::Kind::Array;
  out.array.reserve(r.begin_elements(head.length, sizeof(Document)));
  for (std::uint64_t i = 0; i < head.length; ++i) {
    r.next_element();
    if (!decode_value(r, out.array.emplace_back())) return false;
  }
  return true;
}

}  // namespace

bool decode_value(Reader& r, Document& out) {
  Head head;
  if (!r.read_head(head)) return false;
  out = Document{};
  switch (head.family) {
    case Family::Nil:
      return true;
    case Family::Boolean:
      out.kind = Document::Kind::Boolean;
      out.boolean = head.boolean;
      return true;
    case Family::Unsigned:
      out.kind = Document::Kind::Unsigned;
      out.unsigned_value = head.unsigned_value;
      return true;
    case Family::Signed:
      if (head.signed_value >= 0) {
        out.kind = Document::Kind::Unsigned;
        out.unsigned_value = static_cast<std::uint64_t>(head.signed_value);
      } else {
        out.kind = Document::Kind::Signed;
        out.signed_value = head.signed_value;
      }
      return true;
    case Family::Float:
      if (std::isfinite(head.float_value)) {
        out.kind = Document::Kind::Float;
        out.float_value = head.float_value;
      }
      return true;
    case Family::Str: {
      std::string_view text;
      if (!read_utf8_payload(r, head, text)) return false;
      out.kind = Document::Kind::String;
      out.string.assign(text.data(), text.size());
      return true;
    }
    case Family::Array:
    case Family::Map: {
      if (!r.enter()) return false;
      const bool ok = head.family == Family::Array ? decode_array(r, head, out)
                                                   : decode_object(r, head, out);
      if (ok) r.leave();
      return ok;
    }
    default:  // bin, extension
      return reject(r, head, kExpectDocument);
  }
}

}  // namespace tarvo::msgpack
