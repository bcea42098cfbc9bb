// Reads 64-bit floats, one a line as 16 hex digits of their bits, and writes
// for each a line "plain<TAB>with_point<TAB>debug<TAB>fixed6".
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "util/number_format.h"

int main() {
  char line[64];
  while (std::fgets(line, sizeof line, stdin)) {
    std::uint64_t bits = 0;
    if (std::sscanf(line, "%" SCNx64, &bits) != 1) continue;
    double v;
    std::memcpy(&v, &bits, sizeof v);
    const std::string out = tarvo::format_shortest_plain(v) + '\t' +
                            tarvo::format_shortest_with_point(v) + '\t' +
                            tarvo::format_shortest_debug(v) + '\t' + tarvo::format_fixed6(v) + '\n';
    std::fwrite(out.data(), 1, out.size(), stdout);
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
