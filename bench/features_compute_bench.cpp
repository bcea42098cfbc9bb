// Throughput of the custom features on one thread.
//
//   features_compute_bench <corpus dir or files ...>
//
// A directory is searched recursively for *.eml files. Every text is first
// made valid UTF-8 (each invalid byte becomes U+FFFD), as the module only
// ever sees Python strings. Prints, as medians of repeated runs, the rate of
// lowercasing plus compute_features (what extract_features does per text)
// and of compute_features alone.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "driver_io.h"
#include "features/custom_features.h"
#include "text/lowercase.h"
#include "text/utf8.h"

namespace {

struct Timing {
  double wall;  // seconds
  double cpu;   // seconds of this thread's processor time
};

double thread_cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Medians of wall and processor time over repeated runs. On a shared machine
// the processor time is the steadier figure: it leaves out the time the
// thread waited for a core.
template <typename Body>
Timing median_timing(int runs, Body body) {
  std::vector<double> walls;
  std::vector<double> cpus;
  for (int i = 0; i < runs; ++i) {
    const double cpu_start = thread_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    body();
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    cpus.push_back(thread_cpu_seconds() - cpu_start);
    walls.push_back(elapsed.count());
  }
  std::sort(walls.begin(), walls.end());
  std::sort(cpus.begin(), cpus.end());
  return {walls[walls.size() / 2], cpus[cpus.size() / 2]};
}

void print_rate(const char* what, const Timing& timing, std::size_t bytes) {
  std::printf("%-30s median wall %.1f ms (%.0f MB/s), cpu %.1f ms (%.0f MB/s)\n", what,
              timing.wall * 1e3, bytes / 1e6 / timing.wall, timing.cpu * 1e3,
              bytes / 1e6 / timing.cpu);
}

std::string valid_utf8(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const char *p = bytes.data(), *end = p + bytes.size(); p < end;) {
    tarvo::utf8::append(out, tarvo::utf8::decode(p, end));
  }
  return out;
}

std::vector<std::string> input_paths(int argc, char** argv) {
  namespace fs = std::filesystem;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    if (!fs::is_directory(argv[i])) {
      paths.push_back(argv[i]);
      continue;
    }
    for (const auto& entry : fs::recursive_directory_iterator(argv[i])) {
      if (entry.is_regular_file() && entry.path().extension() == ".eml") {
        paths.push_back(entry.path().string());
      }
    }
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> texts;
  for (const auto& path : input_paths(argc, argv)) {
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
  const Timing both = median_timing(9, [&] {
    for (const auto& t : texts) {
      buffer.clear();
      tarvo::append_lowercase(buffer, t);
      sink += tarvo::compute_features(t, buffer)[7];
    }
  });
  const Timing features_only = median_timing(9, [&] {
    for (std::size_t i = 0; i < texts.size(); ++i) {
      sink += tarvo::compute_features(texts[i], lowered[i])[7];
    }
  });
  std::printf("%zu texts, %.1f MB, one thread\n", texts.size(), bytes / 1e6);
  print_rate("lowercase + compute_features:", both, bytes);
  print_rate("compute_features alone:", features_only, bytes);
  return sink < 0 ? 1 : 0;
}
