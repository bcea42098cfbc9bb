// What the C++ benchmarks share: the median timing of repeated runs, the
// printed rate, and the corpus they read (*.eml files as the module sees them).
#pragma once

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "text/utf8.h"

namespace tarvo::bench {

struct Timing {
  double wall;  // seconds
  double cpu;   // seconds of processor time (of the clock the run was given)
};

// CLOCK_THREAD_CPUTIME_ID for a one-thread figure, CLOCK_PROCESS_CPUTIME_ID
// when pool workers take part.
inline double cpu_seconds(clockid_t clock) {
  timespec ts;
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Medians of wall and processor time over repeated runs. On a shared machine
// the processor time is the steadier figure: it leaves out the time the
// threads waited for a core.
template <typename Body>
Timing median_timing(int runs, clockid_t cpu_clock, Body&& body) {
  std::vector<double> walls;
  std::vector<double> cpus;
  for (int i = 0; i < runs; ++i) {
    const double cpu_start = cpu_seconds(cpu_clock);
    const auto start = std::chrono::steady_clock::now();
    body();
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    cpus.push_back(cpu_seconds(cpu_clock) - cpu_start);
    walls.push_back(elapsed.count());
  }
  std::sort(walls.begin(), walls.end());
  std::sort(cpus.begin(), cpus.end());
  return {walls[walls.size() / 2], cpus[cpus.size() / 2]};
}

// The median wall time of repeated runs, for a figure that needs no
// processor time.
template <typename Body>
double median_wall_seconds(int runs, Body&& body) {
  std::vector<double> walls;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    body();
    walls.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(walls.begin(), walls.end());
  return walls[walls.size() / 2];
}

// One line: the label padded to `width`, then the medians and their rates.
inline void print_rate(const char* what, int width, const Timing& timing, std::size_t bytes) {
  std::printf("%-*s median wall %.1f ms (%.0f MB/s), cpu %.1f ms (%.0f MB/s)\n", width, what,
              timing.wall * 1e3, bytes / 1e6 / timing.wall, timing.cpu * 1e3,
              bytes / 1e6 / timing.cpu);
}

// The text as the module would get it from a Python string: each invalid
// byte becomes U+FFFD.
inline std::string valid_utf8(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const char *p = bytes.data(), *end = p + bytes.size(); p < end;) {
    utf8::append(out, utf8::decode(p, end));
  }
  return out;
}

// A file as given, or the *.eml files under a directory (recursively).
inline void add_corpus_paths(const char* arg, std::vector<std::string>& paths) {
  namespace fs = std::filesystem;
  if (!fs::is_directory(arg)) {
    paths.push_back(arg);
    return;
  }
  for (const auto& entry : fs::recursive_directory_iterator(arg)) {
    if (entry.is_regular_file() && entry.path().extension() == ".eml") {
      paths.push_back(entry.path().string());
    }
  }
}

// The paths of every argument, sorted.
inline std::vector<std::string> corpus_paths(int argc, char** argv) {
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) add_corpus_paths(argv[i], paths);
  std::sort(paths.begin(), paths.end());
  return paths;
}

}  // namespace tarvo::bench
