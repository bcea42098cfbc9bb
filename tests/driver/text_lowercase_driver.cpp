// Reads bytes from standard input and writes their lowercase form.
#include <cstdio>

#include "driver_io.h"
#include "text/lowercase.h"

int main() {
  const std::string lowered = tarvo::to_lowercase(tarvo::driver::read_all_stdin());
  std::fwrite(lowered.data(), 1, lowered.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
