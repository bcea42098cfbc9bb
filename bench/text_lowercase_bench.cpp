// Throughput of lowercasing and of the property lookup.
//
//   text_lowercase_bench [file ...]
//
// With files (e.g. the corpus mails) it lowercases each of them; without, a
// synthetic mix of ASCII, Latin-1, Greek and CJK text. Prints the median of
// repeated runs.
#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.h"
#include "driver_io.h"
#include "text/lowercase.h"
#include "text/unicode_properties.h"

namespace {

std::vector<std::string> synthetic_texts() {
  const std::string pieces[] = {"Subject: HELLO World, this is plain ASCII text.\n",
                                "Ünïcödé Çàfé RÉSUMÉ naïve. ", "ΟΔΥΣΣΕΥΣ ΚΑΙ ΣΙΣΥΦΟΣ. ",
                                "日本語のテキスト。"};
  std::vector<std::string> texts;
  for (const auto& piece : pieces) {
    std::string text;
    while (text.size() < (1u << 20)) text += piece;
    texts.push_back(text);
  }
  return texts;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> texts;
  for (int i = 1; i < argc; ++i) texts.push_back(tarvo::driver::read_file(argv[i]));
  if (texts.empty()) texts = synthetic_texts();
  std::size_t bytes = 0;
  for (const auto& t : texts) bytes += t.size();

  std::string out;
  const double lower = tarvo::bench::median_wall_seconds(11, [&] {
    for (const auto& t : texts) {
      out.clear();
      tarvo::append_lowercase(out, t);
    }
  });
  std::printf("lowercase: %zu texts, %.1f MB, median %.2f ms, %.0f MB/s\n", texts.size(),
              bytes / 1e6, lower * 1e3, bytes / 1e6 / lower);

  unsigned sink = 0;
  const double props = tarvo::bench::median_wall_seconds(11, [&] {
    for (char32_t cp = 0; cp < 0x110000; ++cp) sink += tarvo::unicode::is_word_char(cp);
  });
  std::printf("is_word_char over all code points: median %.2f ns per lookup (%u)\n",
              props * 1e9 / 0x110000, sink);
  return 0;
}
