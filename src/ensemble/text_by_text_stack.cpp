#include "ensemble/text_by_text_stack.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ensemble/feature_scaling.h"
#include "ensemble/stack_matrices.h"
#include "features/custom_features.h"
#include "text/lowercase.h"
#include "tfidf/vectorizer/column_tally.h"
#include "util/worker_pool.h"

namespace tarvo {

namespace {

// A tally has no empty state, so the array is built in one expression.
std::array<ColumnTally, kBaseSlots> tallies_for(const Ensemble& e) {
  return [&]<std::size_t... k>(std::index_sequence<k...>) {
    return std::array<ColumnTally, kBaseSlots>{
        ColumnTally(e.slots[k].vectorizer.vocabulary_size)...};
  }(std::make_index_sequence<kBaseSlots>());
}

// Scratch of one pool chunk, reused by its texts: the lowercase form, a tally
// and a row per vectorizer, the trees' dense row and the meta row. After the
// first few texts nothing is allocated.
struct TextScratch {
  explicit TextScratch(const Ensemble& e) : tallies(tallies_for(e)) {}
  std::string lowered;
  std::array<ColumnTally, kBaseSlots> tallies;
  std::array<TfidfRow, kBaseSlots> rows;
  std::vector<double> tree_row;
  TfidfRow meta_row;
};

// A quiet ensemble's trees never warn, so nothing at all is written.
template <class Classifier>
Expected<ProbabilityPair> score_row(const Classifier& m, RowView row, std::size_t width,
                                    TextScratch&) {
  return predict_row(m, row, width);
}
Expected<ProbabilityPair> score_row(const PreparedXGBoostModel& m, RowView row,
                                    std::size_t width, TextScratch& scratch) {
  return predict_row(m, row, width, scratch.tree_row);
}

// The base pair of one counted text: its TF-IDF row with the slot's scaled
// features appended, scored by the slot's classifier; the same entries, in
// the same order, as the row of the whole-run matrices.
std::optional<ProbabilityPair> base_pair(const BaseModelSlot& slot,
                                         const FeatureVector& features, std::size_t k,
                                         std::size_t tokens, TextScratch& scratch) {
  TfidfRow& row = scratch.rows[k];
  if (weigh_row(slot.vectorizer, scratch.lowered, scratch.tallies[k], tokens, row)) {
    return std::nullopt;
  }
  FeatureVector scaled;
  scale_features(slot.scaler, features.data(), scaled.data(), kFeatureCount);
  const std::size_t columns = slot.vectorizer.vocabulary_size;
  append_feature_entries(columns, scaled, row.columns, row.values);
  const RowView view{row.columns.data(), row.values.data(), row.columns.size()};
  const Expected<ProbabilityPair> pair = std::visit(
      [&](const auto& classifier) {
        return score_row(classifier, view, columns + kFeatureCount, scratch);
      },
      slot.classifier);
  if (!pair) return std::nullopt;
  return *pair;
}

// Every pair of text i into `result`; false when a step failed.
bool stack_text(const Ensemble& e, std::string_view text, TextScratch& scratch, std::size_t i,
                StackResult& result) {
  // A text that failed half way (in this call or an earlier one, the scratch
  // being kept) may have left counts behind; clearing costs nothing otherwise.
  for (ColumnTally& tally : scratch.tallies) clear_tally(tally);
  scratch.lowered.clear();
  append_lowercase(scratch.lowered, text);
  const FeatureVector features = compute_features(text, scratch.lowered);
  const TfidfVectorizer* vectorizers[kBaseSlots];
  ColumnTally* tallies[kBaseSlots];
  for (std::size_t k = 0; k < kBaseSlots; ++k) {
    vectorizers[k] = &e.slots[k].vectorizer;
    tallies[k] = &scratch.tallies[k];
  }
  std::size_t tokens[kBaseSlots];
  count_text(vectorizers, scratch.lowered, tallies, tokens);
  // A failed slot leaves the later tallies filled; the next text clears them.
  std::array<ProbabilityPair, kBaseSlots> pairs;
  for (std::size_t k = 0; k < kBaseSlots; ++k) {
    const std::optional<ProbabilityPair> pair =
        base_pair(e.slots[k], features, k, tokens[k], scratch);
    if (!pair) return false;
    pairs[k] = result.base[k][i] = *pair;
  }
  const MetaFeatureRow meta_features = meta_feature_row(pairs, features);
  TfidfRow& meta_row = scratch.meta_row;
  meta_row.columns.clear();
  meta_row.values.clear();
  append_nonzero_entries(meta_features.data(), meta_features.size(), meta_row.columns,
                         meta_row.values);
  const Expected<ProbabilityPair> meta = predict_row(
      e.meta_classifier, {meta_row.columns.data(), meta_row.values.data(), meta_row.columns.size()},
      kMetaWidth);
  if (!meta) return false;
  result.meta[i] = *meta;
  return true;
}

}  // namespace

// At most this many scratches are kept: enough for the threads of a few
// cores, while a large machine does not hold a megabyte for each of its
// threads between calls.
constexpr std::size_t kCachedScratches = 8;

struct TextScratchCache {
  std::array<std::atomic<TextScratch*>, kCachedScratches> kept{};
  ~TextScratchCache() {
    for (auto& slot : kept) delete slot.load();
  }
};

std::shared_ptr<TextScratchCache> make_text_scratch_cache() {
  return std::make_shared<TextScratchCache>();
}

namespace {

// A scratch of the cache, or a new one; given back (or freed when the cache
// is full) when the task ends, also when a text throws (its next user clears
// what a text cut short left). A fork never leaves a scratch in use in the
// cache: a task holds its scratch outside it.
class CachedScratch {
 public:
  CachedScratch(const Ensemble& e) : cache_(e.scratch_cache.get()) {
    if (cache_ != nullptr) {
      for (auto& slot : cache_->kept) {
        if ((scratch_ = slot.exchange(nullptr, std::memory_order_acquire)) != nullptr) return;
      }
    }
    scratch_ = new TextScratch(e);
  }
  ~CachedScratch() {
    if (cache_ != nullptr) {
      for (auto& slot : cache_->kept) {
        TextScratch* empty = nullptr;
        if (slot.compare_exchange_strong(empty, scratch_, std::memory_order_release)) return;
      }
    }
    delete scratch_;
  }
  CachedScratch(const CachedScratch&) = delete;
  CachedScratch& operator=(const CachedScratch&) = delete;

  TextScratch& operator*() const { return *scratch_; }

 private:
  TextScratchCache* cache_;
  TextScratch* scratch_ = nullptr;
};

}  // namespace

std::optional<StackResult> run_text_by_text(const Ensemble& ensemble,
                                            std::span<const std::string_view> texts) {
  const std::size_t n = texts.size();
  StackResult result;
  for (ProbabilityPairs& pairs : result.base) pairs.resize(n);
  result.meta.resize(n);
  std::atomic<bool> failed{false};
  // Texts are dealt to chunks round-robin, a few chunks per thread, so sizes
  // that drift along the batch spread evenly and idle threads take over work;
  // each chunk takes one scratch for its texts.
  const std::size_t chunks = std::min(n, 4 * (pool_worker_count() + 1));
  // Running out of memory is thrown on to the caller by the pool; a whole
  // run would need more memory still.
  parallel_for(chunks, [&](std::size_t chunk) {
    const CachedScratch scratch(ensemble);
    for (std::size_t i = chunk; i < n && !failed.load(std::memory_order_relaxed); i += chunks) {
      if (!stack_text(ensemble, texts[i], *scratch, i, result)) failed = true;
    }
  });
  if (failed) return std::nullopt;
  return result;
}

}  // namespace tarvo
