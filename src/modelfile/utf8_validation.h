// Strict UTF-8 validation with a precise description of the first fault.
//
// Model files must hold valid UTF-8 in every string the records keep, and a
// bad string is reported by where it goes wrong: how many bytes of the
// offending sequence are unusable, or that the text ends inside a sequence.
// The length of a bad sequence is the length of its longest prefix that could
// still begin a valid character (1 for a stray continuation byte or a byte
// that never begins a character), so the same fault always gets the same
// text whatever follows it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarvo {

struct Utf8Fault {
  std::size_t valid_up_to = 0;  // bytes before the bad sequence, all valid
  std::size_t error_len = 0;    // bytes of the bad sequence; 0: the text ends inside it
};

// The first fault of bytes, or nothing when they are valid UTF-8 (no
// overlong forms, no surrogates, nothing above U+10FFFF).
std::optional<Utf8Fault> find_utf8_fault(std::string_view bytes);

// "invalid utf-8 sequence of {n} bytes from index {i}" or
// "incomplete utf-8 byte sequence from index {i}".
std::string describe_utf8_fault(const Utf8Fault& fault);

}  // namespace tarvo
