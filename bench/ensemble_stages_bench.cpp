// Time of each stage of the stacked prediction on a loaded model directory.
//
//   ensemble_stages_bench MODEL_DIR <corpus dir or .eml files ...> [--runs N] [--json]
//
// A directory is searched recursively for *.eml files; every text is made
// valid UTF-8 (each invalid byte becomes U+FFFD), as the module only ever sees
// Python strings. The stages are those a text goes through in run_stack, each
// run on its own over the whole batch so each gets its own figure, with the
// calls run_stack makes: lowercase, the custom features, each vectorizer
// alone (counting and weighing one text's row), the three word slots counted
// together (one lookup of a word serves all three, as in run_stack), the four
// feature scalings, each base model and the meta-classifier (timed call by
// call inside a pass that makes the rows, see time_models); then run_stack
// itself. Prints medians of wall and
// process processor time (pool workers included) and the rate over the UTF-8
// bytes of the texts. The pool sizes itself from the affinity mask: pin the
// process to one core for the one-thread figures.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "bench_support.h"
#include "driver_io.h"
#include "ensemble/ensemble.h"
#include "ensemble/feature_scaling.h"
#include "ensemble/stack_matrices.h"
#include "features/custom_features.h"
#include "text/lowercase.h"
#include "tfidf/vectorizer/column_tally.h"
#include "util/worker_pool.h"

using tarvo::bench::add_corpus_paths;
using tarvo::bench::Timing;
using tarvo::bench::valid_utf8;

constexpr std::size_t kSlots = tarvo::kBaseSlots;

namespace {

// The pool's workers take part: processor time of the whole process.
template <class Body>
Timing process_timing(int runs, Body&& body) {
  return tarvo::bench::median_timing(runs, CLOCK_PROCESS_CPUTIME_ID, body);
}

}  // namespace

namespace {

template <class T>
T checked(tarvo::Expected<T> value, const char* what) {
  if (!value) {
    std::fprintf(stderr, "ensemble_stages_bench: %s: %s\n", what, value.error().c_str());
    std::exit(1);
  }
  return std::move(value).value();
}

struct Stage {
  std::string name;
  Timing timing;
};

// Per-thread scratch of the stages, as run_stack keeps it per pool task.
struct Scratch {
  explicit Scratch(const tarvo::Ensemble& e)
      : tallies([&]<std::size_t... k>(std::index_sequence<k...>) {
          return std::array<tarvo::ColumnTally, kSlots>{
              tarvo::ColumnTally(e.slots[k].vectorizer.vocabulary_size)...};
        }(std::make_index_sequence<kSlots>())) {}
  std::string lowered;
  std::array<tarvo::ColumnTally, kSlots> tallies;
  tarvo::TfidfRow row;
  std::vector<double> tree_row;
};

// body(i, scratch) for every text on the pool, texts dealt to a few tasks per
// thread round-robin, each task with scratch of its own.
void for_each_text(const tarvo::Ensemble& e, std::size_t n,
                   const std::function<void(std::size_t, Scratch&)>& body) {
  const std::size_t tasks = std::min(n, 4 * (tarvo::pool_worker_count() + 1));
  tarvo::parallel_for(tasks, [&](std::size_t task) {
    Scratch scratch(e);
    for (std::size_t i = task; i < n; i += tasks) body(i, scratch);
  });
}

std::array<const tarvo::TfidfVectorizer*, kSlots> vectorizers_of(const tarvo::Ensemble& e) {
  std::array<const tarvo::TfidfVectorizer*, kSlots> vectorizers;
  for (std::size_t k = 0; k < kSlots; ++k) vectorizers[k] = &e.slots[k].vectorizer;
  return vectorizers;
}

std::array<const tarvo::FeatureScaler*, kSlots> scalers_of(const tarvo::Ensemble& e) {
  std::array<const tarvo::FeatureScaler*, kSlots> scalers;
  for (std::size_t k = 0; k < kSlots; ++k) scalers[k] = &e.slots[k].scaler;
  return scalers;
}

// Counts one text for the vectorizers `slots` together and weighs each row;
// the rows go to take(slot, row) when given.
void vectorize(const tarvo::Ensemble& e, std::string_view lowered, std::span<const std::size_t> slots,
               Scratch& scratch,
               const std::function<void(std::size_t, const tarvo::TfidfRow&)>& take = nullptr) {
  const auto all = vectorizers_of(e);
  const tarvo::TfidfVectorizer* vectorizers[kSlots];
  tarvo::ColumnTally* tallies[kSlots];
  for (std::size_t j = 0; j < slots.size(); ++j) {
    vectorizers[j] = all[slots[j]];
    tallies[j] = &scratch.tallies[slots[j]];
  }
  std::size_t tokens[kSlots];
  tarvo::count_text({vectorizers, slots.size()}, lowered, {tallies, slots.size()},
                    {tokens, slots.size()});
  for (std::size_t j = 0; j < slots.size(); ++j) {
    if (tarvo::weigh_row(*vectorizers[j], lowered, *tallies[j], tokens[j], scratch.row)) {
      std::fprintf(stderr, "ensemble_stages_bench: a text breaks a vocabulary limit\n");
      std::exit(1);
    }
    if (take) take(slots[j], scratch.row);
  }
}

tarvo::RowView view(const tarvo::TfidfRow& row) {
  return {row.columns.data(), row.values.data(), row.columns.size()};
}

tarvo::ProbabilityPair score(const tarvo::Ensemble& e, std::size_t k, const tarvo::TfidfRow& row,
                             Scratch& scratch) {
  const std::size_t width = vectorizers_of(e)[k]->vocabulary_size + tarvo::kFeatureCount;
  const char* const model = tarvo::kClassifierFiles[k].data();  // a literal: NUL-terminated
  return std::visit(
      [&](const auto& classifier) {
        if constexpr (std::is_same_v<std::decay_t<decltype(classifier)>,
                                     tarvo::PreparedXGBoostModel>) {
          return checked(predict_row(classifier, view(row), width, scratch.tree_row), model);
        } else {
          return checked(predict_row(classifier, view(row), width), model);
        }
      },
      e.slots[k].classifier);
}

// The five models score in run_stack right after a text's rows are made,
// from rows still in cache; scored apart, from rows of the whole batch kept
// in memory, they would mostly wait for those rows. So they are timed inside
// one pass that makes every text's rows as run_stack does and clocks each
// scoring call: the figure is the threads' time in the calls, and its wall
// share is that time spread over the threads the pass ran on.
std::vector<Stage> time_models(const tarvo::Ensemble& e, const std::vector<std::string>& texts,
                               const std::vector<std::string>& lowered,
                               const std::vector<tarvo::FeatureVector>& features, int runs) {
  using Clock = std::chrono::steady_clock;
  const std::size_t n = texts.size();
  const auto scalers = scalers_of(e);
  const auto all = vectorizers_of(e);
  // The pool has a worker per processor of the affinity mask, and the
  // calling thread helps; at most that many processors run at once.
  const std::size_t threads = std::max<std::size_t>(1, std::min(n, tarvo::pool_worker_count()));
  // Per model, the four base models and then the meta-classifier.
  std::array<std::vector<double>, kSlots + 1> seconds;
  for (int run = 0; run < runs; ++run) {
    std::array<std::atomic<std::int64_t>, kSlots + 1> nanoseconds{};
    const std::size_t slots[] = {0, 1, 2, 3};
    for_each_text(e, n, [&](std::size_t i, Scratch& scratch) {
      std::array<tarvo::TfidfRow, kSlots> rows;
      vectorize(e, lowered[i], slots, scratch, [&](std::size_t k, const tarvo::TfidfRow& row) {
        rows[k] = row;
        tarvo::FeatureVector scaled;
        tarvo::scale_features(*scalers[k], features[i].data(), scaled.data(),
                              tarvo::kFeatureCount);
        tarvo::append_feature_entries(all[k]->vocabulary_size, scaled, rows[k].columns,
                                      rows[k].values);
      });
      std::array<tarvo::ProbabilityPair, kSlots> base;
      for (std::size_t k = 0; k < kSlots; ++k) {
        const auto start = Clock::now();
        base[k] = score(e, k, rows[k], scratch);
        nanoseconds[k] += std::chrono::nanoseconds(Clock::now() - start).count();
      }
      const auto start = Clock::now();
      const tarvo::MetaFeatureRow row = tarvo::meta_feature_row(base, features[i]);
      scratch.row.columns.clear();
      scratch.row.values.clear();
      tarvo::append_nonzero_entries(row.data(), row.size(), scratch.row.columns,
                                    scratch.row.values);
      checked(predict_row(e.meta_classifier, view(scratch.row), tarvo::kMetaWidth), "meta");
      nanoseconds[kSlots] += std::chrono::nanoseconds(Clock::now() - start).count();
    });
    for (std::size_t m = 0; m <= kSlots; ++m) seconds[m].push_back(nanoseconds[m] * 1e-9);
  }
  std::vector<Stage> stages;
  for (std::size_t m = 0; m <= kSlots; ++m) {
    std::sort(seconds[m].begin(), seconds[m].end());
    const double cpu = seconds[m][seconds[m].size() / 2];
    stages.push_back({m < kSlots ? "model" + std::to_string(m + 1) : "meta",
                      {cpu / static_cast<double>(threads), cpu}});
  }
  return stages;
}

std::vector<Stage> time_stages(const tarvo::Ensemble& e, const std::vector<std::string>& texts,
                               int runs) {
  const std::size_t n = texts.size();
  std::vector<std::string> lowered(n);
  std::vector<tarvo::FeatureVector> features(n);
  for_each_text(e, n, [&](std::size_t i, Scratch&) {
    lowered[i] = tarvo::to_lowercase(texts[i]);
    features[i] = tarvo::compute_features(texts[i], lowered[i]);
  });
  std::vector<Stage> stages;
  const auto stage = [&](std::string name, const std::function<void(std::size_t, Scratch&)>& body) {
    stages.push_back({std::move(name), process_timing(runs, [&] { for_each_text(e, n, body); })});
  };
  stage("lowercase", [&](std::size_t i, Scratch& s) {
    s.lowered.clear();
    tarvo::append_lowercase(s.lowered, texts[i]);
  });
  stage("features", [&](std::size_t i, Scratch&) {
    features[i] = tarvo::compute_features(texts[i], lowered[i]);
  });
  for (std::size_t k = 0; k < kSlots; ++k) {
    const std::size_t slot[] = {k};
    stage("vectorizer" + std::to_string(k + 1),
          [&](std::size_t i, Scratch& s) { vectorize(e, lowered[i], slot, s); });
  }
  const std::size_t word_slots[] = {0, 1, 3};
  stage("word_slots", [&](std::size_t i, Scratch& s) { vectorize(e, lowered[i], word_slots, s); });
  const auto scalers = scalers_of(e);
  std::vector<std::array<tarvo::FeatureVector, kSlots>> scaled(n);
  stage("scale", [&](std::size_t i, Scratch&) {
    for (std::size_t k = 0; k < kSlots; ++k) {
      tarvo::scale_features(*scalers[k], features[i].data(), scaled[i][k].data(),
                            tarvo::kFeatureCount);
    }
  });
  for (Stage& model : time_models(e, texts, lowered, features, runs)) stages.push_back(model);
  return stages;
}

void print_table(const std::vector<Stage>& stages, const Timing& whole, std::size_t texts,
                 std::size_t bytes) {
  std::printf("%zu texts, %.2f MB, %zu pool worker(s); medians\n", texts, bytes / 1e6,
              tarvo::pool_worker_count());
  std::printf("%-12s %10s %10s %10s %10s\n", "stage", "wall ms", "cpu ms", "MB/s wall",
              "MB/s cpu");
  for (const Stage& s : stages) {
    std::printf("%-12s %10.2f %10.2f %10.1f %10.1f\n", s.name.c_str(), s.timing.wall * 1e3,
                s.timing.cpu * 1e3, bytes / 1e6 / s.timing.wall, bytes / 1e6 / s.timing.cpu);
  }
  std::printf("%-12s %10.2f %10.2f %10.1f %10.1f\n", "run_stack", whole.wall * 1e3,
              whole.cpu * 1e3, bytes / 1e6 / whole.wall, bytes / 1e6 / whole.cpu);
}

void print_json(const std::vector<Stage>& stages, const Timing& whole, double load_s,
                std::size_t texts, std::size_t bytes) {
  std::printf("{\"texts\": %zu, \"bytes\": %zu, \"workers\": %zu, \"load_s\": %.9f, \"stages\": {",
              texts, bytes, tarvo::pool_worker_count(), load_s);
  for (std::size_t i = 0; i < stages.size(); ++i) {
    std::printf("%s\"%s\": {\"wall_s\": %.9f, \"cpu_s\": %.9f}", i ? ", " : "",
                stages[i].name.c_str(), stages[i].timing.wall, stages[i].timing.cpu);
  }
  std::printf("}, \"run_stack\": {\"wall_s\": %.9f, \"cpu_s\": %.9f}}\n", whole.wall, whole.cpu);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  bool json = false;
  const char* model_dir = nullptr;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--json") == 0) {
      json = true;
    } else if (model_dir == nullptr) {
      model_dir = argv[i];
    } else {
      add_corpus_paths(argv[i], paths);
    }
  }
  std::sort(paths.begin(), paths.end());
  if (model_dir == nullptr || paths.empty()) {
    std::fprintf(stderr,
                 "usage: ensemble_stages_bench MODEL_DIR <corpus dir or .eml files ...> "
                 "[--runs N] [--json]\n");
    return 2;
  }

  const auto load_start = std::chrono::steady_clock::now();
  const tarvo::Ensemble ensemble = checked(tarvo::load_ensemble(model_dir), "load");
  const std::chrono::duration<double> load_s = std::chrono::steady_clock::now() - load_start;
  if (!ensemble.quiet) {
    std::fprintf(stderr, "ensemble_stages_bench: the model can fault or warn; run_stack would "
                         "not take the text-by-text path these stages time\n");
    return 1;
  }

  std::vector<std::string> texts;
  std::size_t bytes = 0;
  for (const std::string& path : paths) {
    texts.push_back(valid_utf8(tarvo::driver::read_file(path)));
    bytes += texts.back().size();
  }
  const std::vector<std::string_view> views(texts.begin(), texts.end());
  checked(tarvo::run_stack(ensemble, views, false), "run_stack");  // warm-up
  const std::vector<Stage> stages = time_stages(ensemble, texts, runs);
  const Timing whole = process_timing(
      runs, [&] { checked(tarvo::run_stack(ensemble, views, false), "run_stack"); });
  if (json) {
    print_json(stages, whole, load_s.count(), texts.size(), bytes);
  } else {
    print_table(stages, whole, texts.size(), bytes);
  }
  return 0;
}
