// Time of each stage of the stacked prediction on a loaded model directory.
//
//   ensemble_stages_bench MODEL_DIR <corpus dir or .eml files ...> [--runs N] [--json]
//
// A directory is searched recursively for *.eml files; every text is made
// valid UTF-8 (each invalid byte becomes U+FFFD), as the module only ever sees
// Python strings. The stages are those of run_stack, run one after another on
// the whole batch so each gets its own figure: lowercase, custom features,
// each vectorizer, the four feature scalings, each base model (its matrix
// with the feature columns appended, then scoring), the meta rows and the
// meta prediction; then run_stack itself, which fuses lowercase, features and
// scaling into one pass and runs the four vectorizers side by side. Prints
// medians of wall and process processor time (pool workers included) and the
// rate over the UTF-8 bytes of the texts. The pool sizes itself from the
// affinity mask: pin the process to one core for the one-thread figures.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "driver_io.h"
#include "ensemble/ensemble.h"
#include "ensemble/feature_scaling.h"
#include "ensemble/stack_matrices.h"
#include "features/custom_features.h"
#include "text/lowercase.h"
#include "text/utf8.h"
#include "util/worker_pool.h"

namespace {

struct Timing {
  double wall;  // seconds
  double cpu;   // seconds of processor time of the process
};

double process_cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

Timing median_timing(int runs, const std::function<void()>& body) {
  std::vector<double> walls;
  std::vector<double> cpus;
  for (int i = 0; i < runs; ++i) {
    const double cpu_start = process_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    body();
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    cpus.push_back(process_cpu_seconds() - cpu_start);
    walls.push_back(elapsed.count());
  }
  std::sort(walls.begin(), walls.end());
  std::sort(cpus.begin(), cpus.end());
  return {walls[walls.size() / 2], cpus[cpus.size() / 2]};
}

std::string valid_utf8(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const char *p = bytes.data(), *end = p + bytes.size(); p < end;) {
    tarvo::utf8::append(out, tarvo::utf8::decode(p, end));
  }
  return out;
}

void add_paths(const char* arg, std::vector<std::string>& paths) {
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

struct Stage {
  std::string name;
  Timing timing;
};

// Everything a stage hands to the next, kept so each stage can be rerun alone.
struct Batch {
  std::vector<std::string> texts;
  std::vector<std::string> lowered;
  std::vector<tarvo::FeatureVector> features;
  std::array<tarvo::CsrMatrix, 4> tfidf;
  std::array<std::vector<tarvo::FeatureVector>, 4> scaled;
  std::array<tarvo::ProbabilityPairs, 4> base;
};

template <class T>
T checked(tarvo::Expected<T> value, const char* what) {
  if (!value) {
    std::fprintf(stderr, "ensemble_stages_bench: %s: %s\n", what, value.error().c_str());
    std::exit(1);
  }
  return std::move(value).value();
}

const tarvo::TfidfVectorizer& vectorizer_of(const tarvo::Ensemble& e, std::size_t k) {
  const tarvo::TfidfVectorizer* all[] = {&e.slot1.vectorizer, &e.slot2.vectorizer,
                                         &e.slot3.vectorizer, &e.slot4.vectorizer};
  return *all[k];
}

const tarvo::FeatureScaler& scaler_of(const tarvo::Ensemble& e, std::size_t k) {
  const tarvo::FeatureScaler* all[] = {&e.slot1.scaler, &e.slot2.scaler, &e.slot3.scaler,
                                       &e.slot4.scaler};
  return *all[k];
}

tarvo::ProbabilityPairs score_slot(const tarvo::Ensemble& e, std::size_t k, const Batch& b) {
  const tarvo::CsrMatrix m = tarvo::append_feature_columns(b.tfidf[k], b.scaled[k]);
  switch (k) {
    case 0: return checked(predict_proba(e.slot1.classifier, m), "model1");
    case 1: return checked(predict_proba(e.slot2.classifier, m), "model2");
    case 2: return checked(predict_proba(e.slot3.classifier, m), "model3");
    default: return checked(predict_proba(e.slot4.classifier, m), "model4");
  }
}

tarvo::ProbabilityPairs meta_pairs(const tarvo::Ensemble& e, const Batch& b) {
  std::vector<std::vector<double>> rows(b.texts.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    rows[i].reserve(8 + tarvo::kFeatureCount);
    for (std::size_t k = 0; k < 4; ++k) {
      rows[i].push_back(b.base[k][i].first);
      rows[i].push_back(b.base[k][i].second);
    }
    rows[i].insert(rows[i].end(), b.features[i].begin(), b.features[i].end());
  }
  const tarvo::CsrMatrix m = checked(tarvo::dense_rows_to_matrix(rows), "meta rows");
  return checked(predict_proba(e.meta_classifier, m), "meta");
}

std::vector<Stage> time_stages(const tarvo::Ensemble& e, Batch& b, int runs) {
  const std::size_t n = b.texts.size();
  std::vector<Stage> stages;
  b.lowered.resize(n);
  stages.push_back({"lowercase", median_timing(runs, [&] {
    tarvo::parallel_for(n, [&](std::size_t i) { b.lowered[i] = tarvo::to_lowercase(b.texts[i]); });
  })});
  b.features.resize(n);
  stages.push_back({"features", median_timing(runs, [&] {
    tarvo::parallel_for(n, [&](std::size_t i) {
      b.features[i] = tarvo::compute_features(b.texts[i], b.lowered[i]);
    });
  })});
  for (std::size_t k = 0; k < 4; ++k) {
    stages.push_back({"vectorizer" + std::to_string(k + 1), median_timing(runs, [&] {
      b.tfidf[k] = checked(transform(vectorizer_of(e, k), b.lowered), "transform");
    })});
  }
  stages.push_back({"scale", median_timing(runs, [&] {
    for (std::size_t k = 0; k < 4; ++k) {
      b.scaled[k].resize(n);
      tarvo::parallel_for(n, [&](std::size_t i) {
        tarvo::scale_features(scaler_of(e, k), b.features[i].data(), b.scaled[k][i].data(),
                              tarvo::kFeatureCount);
      });
    }
  })});
  for (std::size_t k = 0; k < 4; ++k) {
    stages.push_back({"model" + std::to_string(k + 1),
                      median_timing(runs, [&] { b.base[k] = score_slot(e, k, b); })});
  }
  stages.push_back({"meta", median_timing(runs, [&] { meta_pairs(e, b); })});
  return stages;
}

void print_table(const std::vector<Stage>& stages, const Timing& whole, std::size_t texts,
                 std::size_t bytes) {
  std::printf("%zu texts, %.2f MB, %zu pool worker(s); medians\n", texts, bytes / 1e6,
              tarvo::pool_worker_count());
  std::printf("%-12s %10s %10s %10s\n", "stage", "wall ms", "cpu ms", "MB/s wall");
  double sum = 0;
  for (const Stage& s : stages) {
    sum += s.timing.wall;
    std::printf("%-12s %10.2f %10.2f %10.1f\n", s.name.c_str(), s.timing.wall * 1e3,
                s.timing.cpu * 1e3, bytes / 1e6 / s.timing.wall);
  }
  std::printf("%-12s %10.2f\n", "sum", sum * 1e3);
  std::printf("%-12s %10.2f %10.2f %10.1f\n", "run_stack", whole.wall * 1e3, whole.cpu * 1e3,
              bytes / 1e6 / whole.wall);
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
      add_paths(argv[i], paths);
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

  Batch batch;
  std::size_t bytes = 0;
  for (const std::string& path : paths) {
    batch.texts.push_back(valid_utf8(tarvo::driver::read_file(path)));
    bytes += batch.texts.back().size();
  }
  const std::vector<std::string_view> views(batch.texts.begin(), batch.texts.end());
  checked(tarvo::run_stack(ensemble, views, false), "run_stack");  // warm-up
  const std::vector<Stage> stages = time_stages(ensemble, batch, runs);
  const Timing whole = median_timing(
      runs, [&] { checked(tarvo::run_stack(ensemble, views, false), "run_stack"); });
  if (json) {
    print_json(stages, whole, load_s.count(), batch.texts.size(), bytes);
  } else {
    print_table(stages, whole, batch.texts.size(), bytes);
  }
  return 0;
}
