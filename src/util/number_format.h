// Text forms of 64-bit floats used in error messages and diagnostics.
//
// All are built on the shortest round-trip digits (std::to_chars), so a
// printed value always reads back as the same double.
#pragma once

#include <string>

namespace tarvo {

// Fixed point with exactly six decimals: 0.5 -> "0.500000"; NaN -> "NaN",
// infinities "inf"/"-inf"; negative zero keeps its sign ("-0.000000").
std::string format_fixed6(double v);

// Shortest round-trip digits in plain positional notation (never an
// exponent), with no trailing ".0": 0.5 -> "0.5", 1.0 -> "1",
// 1e-7 -> "0.0000001", 1e20 -> "100000000000000000000". Past 17 digits the
// shortest digits are padded with zeros, not replaced by the exact value:
// 1.2345678901234567e19 -> "12345678901234567000".
std::string format_shortest_plain(double v);

// As format_shortest_plain, but a finite value without a fractional part
// gets ".0" appended: 1.0 -> "1.0", 5e20 -> "500000000000000000000.0".
std::string format_shortest_with_point(double v);

// Shortest round-trip digits with at least one decimal ("1.0", "0.25"),
// switching to exponent form for |v| >= 1e16 or 0 < |v| < 1e-4 with the
// shortest mantissa and a bare exponent: 1e-5 -> "1e-5", 1.5e16 -> "1.5e16".
std::string format_shortest_debug(double v);

}  // namespace tarvo
