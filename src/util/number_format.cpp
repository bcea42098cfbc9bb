#include "util/number_format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace tarvo {

namespace {

const char* non_finite_text(double v) {
  if (std::isnan(v)) return "NaN";
  return v < 0 ? "-inf" : "inf";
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
  char buf[512];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  (void)ec;
  return std::string(buf, end);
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
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    (void)ec;
    std::string s(buf, end);  // e.g. "1.5e-07" or "1e+16"
    const std::size_t e = s.find('e');
    std::string mantissa = s.substr(0, e);
    const int exponent = std::atoi(s.c_str() + e + 1);
    return mantissa + "e" + std::to_string(exponent);
  }
  return format_shortest_with_point(v);
}

}  // namespace tarvo
