// Throughput of TF-IDF transform per token mode.
//
//   taskset -c 0 tfidf_transform_bench <corpus dir or files ...>
//
// A directory is searched recursively for *.eml files; every text is made
// valid UTF-8 (each invalid byte becomes U+FFFD) and lowercased, as the
// ensemble hands the vectorizers. Each mode gets a realistic vocabulary built
// from the corpus itself: its 50,000 terms of highest document frequency
// among those seen in at least two texts, columns in first-seen order, l2
// norm. Prints, as medians of repeated runs, the rate over the lowercase
// bytes. transform runs its texts on the worker pool, which sizes itself from
// the affinity mask: pin the process to one core for the one-thread figure.
// Processor time is that of the whole process, pool workers included.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "bench_support.h"
#include "driver_io.h"
#include "text/lowercase.h"
#include "tfidf/vectorizer/tfidf_vectorizer.h"
#include "util/worker_pool.h"

using tarvo::bench::corpus_paths;
using tarvo::bench::median_timing;
using tarvo::bench::print_rate;
using tarvo::bench::Timing;
using tarvo::bench::valid_utf8;

namespace {

// The corpus's own vocabulary for `mode`, as a trained model would hold it.
tarvo::TfidfModel corpus_model(const std::vector<std::string>& texts, tarvo::TokenMode mode) {
  std::unordered_map<std::string, std::size_t> document_frequency;
  std::vector<std::string> first_seen;
  for (const auto& text : texts) {
    std::unordered_set<std::string> terms;
    tarvo::for_each_token(tarvo::Tokenizer{mode}, text,
                          [&](std::string_view token) { terms.emplace(token); });
    for (const auto& term : terms) {
      if (document_frequency[term]++ == 0) first_seen.push_back(term);
    }
  }
  std::vector<std::string> kept;
  for (const auto& term : first_seen) {
    if (document_frequency[term] >= 2) kept.push_back(term);
  }
  std::stable_sort(kept.begin(), kept.end(), [&](const std::string& a, const std::string& b) {
    return document_frequency[a] > document_frequency[b];
  });
  kept.resize(std::min<std::size_t>(kept.size(), 50000));

  tarvo::TfidfModel model;
  for (const auto& term : kept) {
    model.vocabulary.emplace_back(term, model.vocabulary.size());
    model.idf.push_back(1.0 + std::log(static_cast<double>(texts.size()) /
                                       static_cast<double>(document_frequency[term])));
  }
  model.max_features = kept.size();
  return model;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> lowered;
  for (const auto& path : corpus_paths(argc, argv)) {
    lowered.push_back(tarvo::to_lowercase(valid_utf8(tarvo::driver::read_file(path))));
  }
  if (lowered.empty()) {
    std::fprintf(stderr, "usage: tfidf_transform_bench <corpus dir or .eml files ...>\n");
    return 2;
  }
  std::size_t bytes = 0;
  for (const auto& t : lowered) bytes += t.size();
  std::printf("%zu texts, %.1f MB lowercase, %zu pool worker(s)\n", lowered.size(), bytes / 1e6,
              tarvo::pool_worker_count());

  const struct {
    tarvo::TokenMode mode;
    const char* name;
  } modes[] = {{tarvo::TokenMode::WordUnigrams, "word unigrams:"},
               {tarvo::TokenMode::WordBigrams, "word bigrams:"},
               {tarvo::TokenMode::CharTrigrams, "character trigrams:"},
               {tarvo::TokenMode::WordUnigramsAndBigrams, "unigrams and bigrams:"}};
  std::size_t sink = 0;
  for (const auto& [mode, name] : modes) {
    const tarvo::TfidfVectorizer vectorizer =
        tarvo::make_vectorizer(corpus_model(lowered, mode), mode);
    const Timing timing = median_timing(7, CLOCK_PROCESS_CPUTIME_ID, [&] {
      sink += tarvo::stored_entries(tarvo::transform(vectorizer, lowered).value());
    });
    print_rate(name, 26, timing, bytes);
    std::printf("%-26s %zu terms\n", "", vectorizer.vocabulary_size);
  }
  return sink == 0 ? 1 : 0;
}
