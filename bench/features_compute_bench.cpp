// Throughput of the custom features on one thread.
//
//   features_compute_bench <corpus dir or files ...>
//
// A directory is searched recursively for *.eml files. Every text is first
// made valid UTF-8 (each invalid byte becomes U+FFFD), as the module only
// ever sees Python strings. Prints, as medians of repeated runs, the rate of
// lowercasing plus compute_features (what extract_features does per text)
// and of compute_features alone.
#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.h"
#include "driver_io.h"
#include "features/custom_features.h"
#include "text/lowercase.h"

using tarvo::bench::corpus_paths;
using tarvo::bench::median_timing;
using tarvo::bench::print_rate;
using tarvo::bench::Timing;
using tarvo::bench::valid_utf8;

int main(int argc, char** argv) {
  std::vector<std::string> texts;
  for (const auto& path : corpus_paths(argc, argv)) {
    texts.push_back(valid_utf8(tarvo::driver::read_file(path)));
  }
  if (texts.empty()) {
    std::fprintf(stderr, "usage: features_compute_bench <corpus dir or .eml files ...>\n");
    return 2;
  }
  std::size_t bytes = 0;
  for (const auto& t : texts) bytes += t.size();

  std::vector<std::string> lowered(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) lowered[i] = tarvo::to_lowercase(texts[i]);

  double sink = 0;
  std::string buffer;
  const Timing both = median_timing(9, CLOCK_THREAD_CPUTIME_ID, [&] {
    for (const auto& t : texts) {
      buffer.clear();
      tarvo::append_lowercase(buffer, t);
      sink += tarvo::compute_features(t, buffer)[7];
    }
  });
  const Timing features_only = median_timing(9, CLOCK_THREAD_CPUTIME_ID, [&] {
    for (std::size_t i = 0; i < texts.size(); ++i) {
      sink += tarvo::compute_features(texts[i], lowered[i])[7];
    }
  });
  std::printf("%zu texts, %.1f MB, one thread\n", texts.size(), bytes / 1e6);
  print_rate("lowercase + compute_features:", 30, both, bytes);
  print_rate("compute_features alone:", 30, features_only, bytes);
  return sink < 0 ? 1 : 0;
}
