// Time per message of native "mime-1" preparation, without the interpreter.
//
//   mime_prepare_bench FILE_OR_DIRECTORY ...
//
// Reads the given messages (*.eml under a directory, e.g. the corpus) into memory, then prepares all
// of them, repeatedly. Prints the median time per message, the share the
// native reading takes, and the time of the taken and the left messages
// apart.
#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.h"
#include "driver_io.h"
#include "mime/prepared_text.h"

int main(int argc, char** argv) {
  std::vector<std::string> messages;
  for (const auto& path : tarvo::bench::corpus_paths(argc, argv)) {
    messages.push_back(tarvo::driver::read_file(path.c_str()));
  }
  if (messages.empty()) {
    std::fprintf(stderr, "usage: mime_prepare_bench FILE_OR_DIRECTORY ...\n");
    return 2;
  }
  std::size_t bytes = 0, taken = 0;
  std::vector<const std::string*> taken_messages, left_messages;
  for (const auto& m : messages) {
    bytes += m.size();
    const bool took = tarvo::mime::prepare_mime(m).has_value();
    taken += took;
    (took ? taken_messages : left_messages).push_back(&m);
  }
  std::size_t kept = 0;  // printed, so the work cannot be optimised away
  auto run = [](const std::vector<const std::string*>& set) {
    std::size_t sink = 0;
    for (const std::string* m : set) {
      const auto prepared = tarvo::mime::prepare_mime(*m);
      sink += prepared ? prepared->text.size() : 1;
    }
    return sink;
  };
  std::vector<const std::string*> all;
  for (const auto& m : messages) all.push_back(&m);
  std::printf("%zu messages, %.0f bytes on average, %.1f%% taken natively\n", messages.size(),
              static_cast<double>(bytes) / messages.size(), 100.0 * taken / messages.size());
  const struct {
    const char* name;
    const std::vector<const std::string*>* set;
  } sets[] = {{"all", &all}, {"taken", &taken_messages}, {"left to Python", &left_messages}};
  for (const auto& s : sets) {
    if (s.set->empty()) continue;
    const tarvo::bench::Timing t = tarvo::bench::median_timing(
        9, CLOCK_THREAD_CPUTIME_ID, [&] { kept += run(*s.set); });
    std::printf("%-15s median %.2f us per message wall, %.2f us cpu\n", s.name,
                t.wall * 1e6 / s.set->size(), t.cpu * 1e6 / s.set->size());
  }
  std::printf("(%zu bytes prepared)\n", kept);
  return 0;
}
