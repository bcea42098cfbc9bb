// Records declared as data, and the one routine that decodes any of them.
//
// A record is a list of fields in positional order; each field names the
// record member it fills and its presence class (required, defaulted with
// its default value, or optional). The member's type selects the kind of
// value the field accepts (field_values.h). decode_record reads a record in
// either of its two shapes:
//
//   keyed      a map whose keys name fields: a str or bin key by name (exact
//              bytes), an unsigned integer key by position; other str, bin
//              and too-large integer keys are unknown and their values are
//              skipped; any other key is an invalid "field identifier".
//              A field named twice, by name or position, is a duplicate.
//              Afterwards the first required field not seen is missing,
//              defaulted fields not seen take their default, optional
//              fields not seen are absent.
//   positional an array whose element i is field i; it may stop after the
//              last required field, but not before it and not go beyond
//              the last field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "modelfile/field_values.h"
#include "modelfile/value_texts.h"
#include "util/expected.h"

namespace tarvo::msgpack {

enum class Presence { Required, Defaulted, Optional };

template <class R>
struct Field {
  std::string_view name;
  Presence presence;
  bool (*decode)(Reader&, R&);
  void (*apply_default)(R&, const void* value);  // defaulted and optional fields
  const void* default_value;                     // defaulted fields: a member-typed value
};

// A keyed record notes the fields it has seen in the bits of one 64-bit word.
inline constexpr std::size_t kMaxRecordFields = 64;

template <class R>
struct RecordSchema {
  template <std::size_t N>
  constexpr RecordSchema(std::string_view record_name, const Field<R> (&record_fields)[N])
      : name(record_name), fields(record_fields) {
    static_assert(N <= kMaxRecordFields, "a record has more fields than its seen-mask has bits");
  }

  std::string_view name;             // "TfidfModel"
  std::span<const Field<R>> fields;
};

namespace detail {

template <class M>
struct MemberOf;
template <class R, class T>
struct MemberOf<T R::*> {
  using Record = R;
  using Value = T;
};
template <auto Member>
using RecordOf = typename MemberOf<decltype(Member)>::Record;
template <auto Member>
using ValueOf = typename MemberOf<decltype(Member)>::Value;

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

template <auto Member>
[[nodiscard]] bool decode_member(Reader& r, RecordOf<Member>& record) {
  return decode_value(r, record.*Member);
}

template <auto Member>
void assign_default(RecordOf<Member>& record, const void* value) {
  record.*Member = *static_cast<const ValueOf<Member>*>(value);
}

template <auto Member>
void reset_member(RecordOf<Member>& record, const void*) {
  (record.*Member).reset();
}

}  // namespace detail

template <auto Member>
constexpr Field<detail::RecordOf<Member>> required(std::string_view name) {
  return {name, Presence::Required, &detail::decode_member<Member>, nullptr, nullptr};
}

template <auto Member>
constexpr Field<detail::RecordOf<Member>> defaulted(std::string_view name,
                                                    const detail::ValueOf<Member>* value) {
  return {name, Presence::Defaulted, &detail::decode_member<Member>,
          &detail::assign_default<Member>, value};
}

template <auto Member>
constexpr Field<detail::RecordOf<Member>> optional(std::string_view name) {
  static_assert(detail::kIsOptional<detail::ValueOf<Member>>,
                "an optional field needs an optional member");
  return {name, Presence::Optional, &detail::decode_member<Member>, &detail::reset_member<Member>,
          nullptr};
}

// What a record key says: a field name (the key's bytes, str or bin) or a
// field position (an unsigned integer key).
struct FieldKey {
  bool by_position = false;
  std::uint64_t position = 0;
  std::string_view name;
};

// Reads a key of a keyed record; fails for a key that can name no field.
[[nodiscard]] bool read_field_key(Reader& r, FieldKey& key);

// The index of the field a key names, or -1 when it names none.
template <class R>
int find_field(const RecordSchema<R>& schema, const FieldKey& key) {
  if (key.by_position) {
    return key.position < schema.fields.size() ? static_cast<int>(key.position) : -1;
  }
  for (std::size_t i = 0; i < schema.fields.size(); ++i) {
    if (schema.fields[i].name == key.name) return static_cast<int>(i);
  }
  return -1;
}

template <class R>
[[nodiscard]] bool decode_keyed(Reader& r, const RecordSchema<R>& schema, std::uint64_t entries, R& record) {
  static_assert(kMaxRecordFields <= 64, "the seen-mask is one 64-bit word");
  std::uint64_t seen = 0;  // bit i: field i has been named
  for (std::uint64_t e = 0; e < entries; ++e) {
    r.next_element();
    FieldKey key;
    if (!read_field_key(r, key)) return false;
    const int index = find_field(schema, key);
    if (index < 0) {
      if (!skip_value(r)) return false;
      continue;
    }
    const Field<R>& field = schema.fields[static_cast<std::size_t>(index)];
    const std::uint64_t bit = std::uint64_t{1} << index;
    if (seen & bit) return r.fail(texts::duplicate_field(field.name));
    seen |= bit;
    if (!field.decode(r, record)) return false;
  }
  for (std::size_t i = 0; i < schema.fields.size(); ++i) {
    const Field<R>& field = schema.fields[i];
    if (seen & (std::uint64_t{1} << i)) continue;
    if (field.presence == Presence::Required) return r.fail(texts::missing_field(field.name));
    field.apply_default(record, field.default_value);
  }
  return true;
}

template <class R>
[[nodiscard]] bool decode_positional(Reader& r, const RecordSchema<R>& schema, std::uint64_t elements,
                       R& record) {
  const std::size_t count = schema.fields.size();
  for (std::size_t i = 0; i < count; ++i) {
    const Field<R>& field = schema.fields[i];
    if (i < elements) {
      r.next_element();
      if (!field.decode(r, record)) return false;
    } else if (field.presence == Presence::Required) {
      const std::string expected =
          "struct " + std::string(schema.name) + " with " + std::to_string(count) + " elements";
      return r.fail(texts::invalid_length(i, expected));
    } else {
      field.apply_default(record, field.default_value);
    }
  }
  if (elements > count) {
    return r.fail("array had incorrect length, expected " + std::to_string(count));
  }
  return true;
}

// Decodes one record from the start of bytes; bytes after it are ignored.
template <class R>
Expected<R> decode_record(std::string_view bytes, const RecordSchema<R>& schema) {
  Reader r(bytes);
  R record;
  Head head;
  bool ok = r.read_head(head);
  if (ok && (head.family == Family::Map || head.family == Family::Array)) {
    ok = r.enter();
    r.begin_elements(head.length, 1);
    if (ok) {
      ok = head.family == Family::Map ? decode_keyed(r, schema, head.length, record)
                                      : decode_positional(r, schema, head.length, record);
    }
  } else if (ok) {
    ok = reject(r, head, "struct " + std::string(schema.name));
  }
  if (!ok) return make_error(r.error());
  return record;
}

}  // namespace tarvo::msgpack
