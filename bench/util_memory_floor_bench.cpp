// What this machine's memory allows, as a floor for the stacked prediction.
//
//   taskset -c 0 util_memory_floor_bench
//
// Streaming read: the rate at which one core reads a large buffer once (a
// text is read from memory once; its further passes hit the caches).
// Probes: the time per lookup of independent random 4-byte entries of a
// table of each size, the pattern of a vocabulary lookup whose key is known
// (addresses computed ahead, misses overlapped by the processor), with and
// without a counter increment at a second random address (the tally). A
// vectorizer needs at least one such probe per token. Medians of 7 runs.
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "bench_support.h"

namespace {

volatile std::uint64_t g_sink;

void streaming_read() {
  std::vector<std::uint64_t> buffer((std::size_t{256} << 20) / 8, 1);
  const double seconds = tarvo::bench::median_wall_seconds(7, [&] {
    std::uint64_t sum = 0;
    for (std::uint64_t v : buffer) sum += v;
    g_sink = sum;
  });
  std::printf("streaming read: %.1f GB/s\n", buffer.size() * 8 / seconds / 1e9);
}

void probes(std::size_t table_bytes) {
  const std::size_t entries = table_bytes / 4;
  std::vector<std::uint32_t> table(entries, 1);
  std::vector<std::uint64_t> counts(entries / 2, 0);
  std::mt19937_64 random(1);
  std::vector<std::uint32_t> keys(std::size_t{1} << 22);
  for (std::uint32_t& k : keys) k = static_cast<std::uint32_t>(random() % entries);
  const double lookup = tarvo::bench::median_wall_seconds(7, [&] {
    std::uint64_t sum = 0;
    for (std::uint32_t k : keys) sum += table[k];
    g_sink = sum;
  });
  const std::size_t mask = counts.size() - 1;  // sizes are powers of two
  const double counted = tarvo::bench::median_wall_seconds(7, [&] {
    for (std::uint32_t k : keys) ++counts[(table[k] + k) & mask];
    g_sink = counts[0];
  });
  std::printf("table %6zu KiB: %5.2f ns a probe, %5.2f ns a probe and a count\n",
              table_bytes >> 10, lookup / keys.size() * 1e9, counted / keys.size() * 1e9);
}

}  // namespace

int main() {
  streaming_read();
  for (std::size_t kib : {256, 1024, 4096, 32768}) probes(kib << 10);
  return 0;
}
