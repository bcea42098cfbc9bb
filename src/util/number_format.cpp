#include "util/number_format.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace tarvo {

namespace {

const char* non_finite_text(double v) {
  if (std::isnan(v)) return "NaN";
  return v < 0 ? "-inf" : "inf";
}

// The shortest round-trip digits of a finite value, as 0.d1d2...dn x 10^point.
// They come from the scientific form on purpose: in fixed form to_chars
// breaks a tie in length by the smaller error, and so writes a large value's
// exact integer (12345678901234567168) where the shortest digits padded with
// zeros (12345678901234567000) read back just as well.
struct ShortestDigits {
  bool negative = false;
  std::string digits;  // no leading zero unless the value is zero ("0")
  int point = 0;       // digits before the decimal point; may be <= 0 or > digits.size()
};

ShortestDigits shortest_digits(double v) {
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  (void)ec;  // 64 bytes hold any double's "-d.ddddddddddddddddde-308"
  ShortestDigits d;
  const char* p = buf;
  if (*p == '-') {
    d.negative = true;
    ++p;
  }
  for (; p != end && *p != 'e'; ++p) {
    if (*p != '.') d.digits.push_back(*p);
  }
  ++p;  // past the 'e'
  if (*p == '+') ++p;
  int exponent = 0;
  std::from_chars(p, end, exponent);
  d.point = exponent + 1;
  return d;
}

}  // namespace

std::string format_fixed6(double v) {
  if (!std::isfinite(v)) return non_finite_text(v);
  char buf[512];
  const int n = std::snprintf(buf, sizeof buf, "%.6f", v);
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string format_shortest_plain(double v) {
  if (!std::isfinite(v)) return non_finite_text(v);
  const ShortestDigits d = shortest_digits(v);
  const int count = static_cast<int>(d.digits.size());
  std::string s = d.negative ? "-" : "";
  if (d.point <= 0) {
    s += "0.";
    s.append(static_cast<std::size_t>(-d.point), '0');
    s += d.digits;
  } else if (d.point >= count) {
    s += d.digits;
    s.append(static_cast<std::size_t>(d.point - count), '0');
  } else {
    s.append(d.digits, 0, static_cast<std::size_t>(d.point));
    s += '.';
    s.append(d.digits, static_cast<std::size_t>(d.point));
  }
  return s;
}

std::string format_shortest_with_point(double v) {
  std::string s = format_shortest_plain(v);
  if (std::isfinite(v) && s.find('.') == std::string::npos) s += ".0";
  return s;
}

std::string format_shortest_debug(double v) {
  if (!std::isfinite(v)) return non_finite_text(v);
  const double mag = std::fabs(v);
  if (mag != 0.0 && (mag >= 1e16 || mag < 1e-4)) {
    const ShortestDigits d = shortest_digits(v);
    std::string s = d.negative ? "-" : "";
    s += d.digits[0];
    if (d.digits.size() > 1) s.append(".").append(d.digits, 1);
    return s + "e" + std::to_string(d.point - 1);
  }
  return format_shortest_with_point(v);
}

}  // namespace tarvo
