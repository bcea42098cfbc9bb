// The wording of decoding errors, shared by the MessagePack record decoder
// and the tree-document conversion so that both speak alike.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarvo::texts {

// The four fixed phrases: each is used everywhere its situation arises.
inline constexpr std::string_view kNilPhrase = "null";
inline constexpr std::string_view kExtensionPhrase = "extension value";
inline constexpr std::string_view kFloatKind = "f64";
inline constexpr std::string_view kUnsignedKind = "u64";

// "found" descriptions of a value met where something else was expected.
std::string found_boolean(bool value);            // boolean `true`
std::string found_integer(std::int64_t value);    // integer `-1`
std::string found_unsigned(std::uint64_t value);  // integer `18446744073709551615`
std::string found_float(double value);            // floating point `1.0`
std::string found_string(std::string_view utf8);  // string "a\"b"
inline std::string found_byte_array() { return "byte array"; }
inline std::string found_sequence() { return "sequence"; }
inline std::string found_map() { return "map"; }
inline std::string found_nil() { return std::string(kNilPhrase); }
inline std::string found_extension() { return std::string(kExtensionPhrase); }

// The five message forms.
std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::uint64_t count, std::string_view expected);
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);

// A string in double quotes with quotes, backslashes and control characters
// escaped (\" \\ \n \r \t \0, other controls as \u{1b}).
std::string quoted(std::string_view utf8);

}  // namespace tarvo::texts
