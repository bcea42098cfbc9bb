// run_stack: lowercase and features, four vectorizers, scaled base-model
// inputs, base pairs, meta-feature rows, meta pairs.
//
// Every per-text value depends on that text alone, so a text gets the same
// pairs in any batch. Which of three ways a call takes depends on what the
// load-time probes (fault_probe.h) found:
// - quiet ensemble, several texts: text by text on the pool, every step of a
//   text on one thread (text_by_text_stack.h); nothing can be written;
// - faultless ensemble whose trees may warn: sub-batches of a few megabytes,
//   each run whole; the warnings come out in row order all the same;
// - otherwise, and for a single text (the traced call): one whole run, step
//   by step, so that the fault reported and the lines before it are those of
//   the described order.
// In a whole run lowercasing, the features and the four scalings of one text
// are fused into a single pass on the pool; the vectorizers run as four
// parallel jobs that spread their texts over the pool again; scoring, the
// meta rows and the trace stay on the calling thread.
#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "ensemble/ensemble.h"
#include "ensemble/feature_scaling.h"
#include "ensemble/stack_matrices.h"
#include "ensemble/stack_trace.h"
#include "ensemble/text_by_text_stack.h"
#include "features/custom_features.h"
#include "text/lowercase.h"
#include "util/diagnostics.h"
#include "util/worker_pool.h"

namespace tarvo {

namespace {

// An internal fault names the model file whose record broke the limit.
Error fault_in(std::string_view file, const std::string& message) {
  return make_error(std::string(file) + ": " + message);
}

struct PerTextInputs {
  std::vector<std::string> lowered;
  std::vector<FeatureVector> features;
  std::array<std::vector<FeatureVector>, kBaseSlots> scaled;  // per slot
};

PerTextInputs prepare_texts(const Ensemble& ensemble, std::span<const std::string_view> texts,
                            const std::array<bool, kBaseSlots>& scalable) {
  const std::size_t n = texts.size();
  PerTextInputs inputs;
  inputs.lowered.resize(n);
  inputs.features.resize(n);
  for (auto& slot : inputs.scaled) slot.resize(n);
  parallel_for(n, [&](std::size_t i) {
    inputs.lowered[i] = to_lowercase(texts[i]);
    inputs.features[i] = compute_features(texts[i], inputs.lowered[i]);
    for (std::size_t k = 0; k < kBaseSlots; ++k) {
      if (!scalable[k]) continue;  // the call fails; nothing may be read
      scale_features(ensemble.slots[k].scaler, inputs.features[i].data(),
                     inputs.scaled[k][i].data(), kFeatureCount);
    }
  });
  return inputs;
}

std::array<std::optional<Expected<CsrMatrix>>, kBaseSlots> vectorize(
    const Ensemble& ensemble, const std::vector<std::string>& lowered) {
  std::array<std::optional<Expected<CsrMatrix>>, kBaseSlots> matrices;
  parallel_for(kBaseSlots, [&](std::size_t k) {
    matrices[k].emplace(transform(ensemble.slots[k].vectorizer, lowered));
  });
  return matrices;
}

Expected<ProbabilityPairs> score_slot(const BaseModelSlot& slot, const CsrMatrix& tfidf,
                                      const std::vector<FeatureVector>& scaled) {
  const CsrMatrix matrix = append_feature_columns(tfidf, scaled);
  return std::visit([&](const auto& classifier) { return predict_proba(classifier, matrix); },
                    slot.classifier);
}

// Pair count must match the row count; the meta rows index pairs by text.
Expected<ProbabilityPairs> checked_pairs(Expected<ProbabilityPairs> pairs, std::size_t rows,
                                         std::string_view file) {
  if (!pairs) return fault_in(file, pairs.error());
  if (pairs->size() != rows) {
    return fault_in(file, "scoring gave " + std::to_string(pairs->size()) + " pairs for " +
                              std::to_string(rows) + " rows");
  }
  return pairs;
}

std::vector<std::vector<double>> meta_feature_rows(
    const std::array<ProbabilityPairs, kBaseSlots>& base,
    const std::vector<FeatureVector>& features, bool trace) {
  std::vector<std::vector<double>> rows(features.size());
  for (std::size_t i = 0; i < features.size(); ++i) {
    std::array<ProbabilityPair, kBaseSlots> pairs;
    for (std::size_t k = 0; k < kBaseSlots; ++k) pairs[k] = base[k][i];
    const MetaFeatureRow row = meta_feature_row(pairs, features[i]);
    rows[i].assign(row.begin(), row.end());
    if (!trace) continue;
    for (std::size_t k = 0; k < kBaseSlots; ++k) {
      write_diagnostic_line(model_trace_line(k + 1, base[k][i]));
    }
    write_diagnostic_line(custom_features_trace_line(features[i].data(), features[i].size()));
    write_diagnostic_line(meta_features_trace_line(rows[i].data(), rows[i].size()));
  }
  return rows;
}

// The stack over the whole of `texts` in one go.
Expected<StackResult> run_whole(const Ensemble& ensemble, std::span<const std::string_view> texts,
                                bool trace) {
  const std::size_t n = texts.size();
  std::array<std::optional<std::string>, kBaseSlots> scaler_faults;
  std::array<bool, kBaseSlots> scalable{};
  for (std::size_t k = 0; k < kBaseSlots; ++k) {
    if (n > 0) scaler_faults[k] = scaler_limit_fault(ensemble.slots[k].scaler, kFeatureCount);
    scalable[k] = !scaler_faults[k];
  }

  PerTextInputs inputs = prepare_texts(ensemble, texts, scalable);
  auto tfidf = vectorize(ensemble, inputs.lowered);
  inputs.lowered = {};
  for (std::size_t k = 0; k < kBaseSlots; ++k) {
    if (!*tfidf[k]) return fault_in(kTfidfFiles[k], tfidf[k]->error());
  }
  for (std::size_t k = 0; k < kBaseSlots; ++k) {
    if (scaler_faults[k]) return fault_in(kTfidfFiles[k], *scaler_faults[k]);
  }

  StackResult result;
  for (std::size_t k = 0; k < kBaseSlots; ++k) {
    Expected<ProbabilityPairs> pairs =
        checked_pairs(score_slot(ensemble.slots[k], **tfidf[k], inputs.scaled[k]), n,
                      kClassifierFiles[k]);
    if (!pairs) return std::move(pairs).take_error();
    result.base[k] = std::move(*pairs);
    tfidf[k].reset();  // this slot's matrices are done with
    inputs.scaled[k] = {};
  }

  const std::vector<std::vector<double>> rows =
      meta_feature_rows(result.base, inputs.features, trace);
  Expected<CsrMatrix> meta_matrix = dense_rows_to_matrix(rows);
  if (!meta_matrix) return fault_in(kMetaFile, meta_matrix.error());
  Expected<ProbabilityPairs> meta = checked_pairs(
      predict_proba(ensemble.meta_classifier, *meta_matrix), n, kMetaFile);
  if (!meta) return std::move(meta).take_error();
  result.meta = std::move(*meta);
  return result;
}

// Text per sub-batch: enough to keep every pool thread busy for tens of
// milliseconds, while the intermediate matrices (some fifteen times the text
// for a model with a character-trigram slot) stay small.
std::size_t sub_batch_bytes() {
  return std::max<std::size_t>(std::size_t{2} << 20, (pool_worker_count() + 1) * (512u << 10));
}

template <class Pairs>
void append_pairs(Pairs& to, Pairs&& from) {
  to.insert(to.end(), from.begin(), from.end());
}

}  // namespace

Expected<StackResult> run_stack(const Ensemble& ensemble,
                                std::span<const std::string_view> texts, bool trace) {
  // A call that can fault runs whole: which fault it reports, and whether tree
  // warnings come before it, then follow the order of one run.
  if (trace || texts.size() <= 1 || !ensemble.faultless) return run_whole(ensemble, texts, trace);
  if (ensemble.quiet) {
    if (auto result = run_text_by_text(ensemble, texts)) return std::move(*result);
    return run_whole(ensemble, texts, false);
  }
  const std::size_t limit = sub_batch_bytes();
  StackResult result;
  std::size_t begin = 0;
  while (begin < texts.size()) {
    std::size_t end = begin;
    std::size_t bytes = 0;
    do {
      bytes += texts[end].size();
      ++end;
    } while (end < texts.size() && bytes < limit);
    if (begin == 0 && end == texts.size()) return run_whole(ensemble, texts, false);
    Expected<StackResult> part = run_whole(ensemble, texts.subspan(begin, end - begin), false);
    if (!part) return part;
    for (std::size_t k = 0; k < kBaseSlots; ++k) {
      append_pairs(result.base[k], std::move(part->base[k]));
    }
    append_pairs(result.meta, std::move(part->meta));
    begin = end;
  }
  return result;
}

}  // namespace tarvo
