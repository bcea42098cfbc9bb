#include "tfidf/vectorizer/tfidf_vectorizer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

#include "tfidf/vectorizer/column_tally.h"
#include "tfidf/vectorizer/term_counting.h"
#include "tfidf/vectorizer/trigram_index.h"
#include "tfidf/vectorizer/word_index.h"
#include "util/worker_pool.h"

namespace tarvo {

namespace {

bool built(const TfidfVectorizer& vectorizer) {
  return vectorizer.words != nullptr || vectorizer.trigrams != nullptr;
}

// The idf length the vectorizer's counters were checked against.
std::size_t checked_idf_length(const TfidfVectorizer& vectorizer) {
  if (vectorizer.trigrams) return vectorizer.trigrams->idf_length;
  return vectorizer.words->members[vectorizer.word_member].idf_length;
}

const std::vector<BrokenTerm>& broken_terms(const TfidfVectorizer& vectorizer) {
  if (vectorizer.trigrams) return vectorizer.trigrams->broken;
  return vectorizer.words->members[vectorizer.word_member].broken;
}

// The counter of one token from its bytes (the plain path).
CountSlot token_slot(const TfidfVectorizer& vectorizer, std::string_view token) {
  if (vectorizer.words) return word_token_slot(*vectorizer.words, vectorizer.word_member, token);
  char32_t cps[3];
  const char* p = token.data();
  for (char32_t& cp : cps) cp = utf8::decode(p, token.data() + token.size());
  return trigram_slot(*vectorizer.trigrams, pack_trigram(cps[0], cps[1], cps[2]));
}

// The message for the first token of `text`, in token order, whose term
// breaks a limit; the text is known to hold one.
std::string broken_term_message(const TfidfVectorizer& vectorizer, std::string_view text) {
  const BrokenTerm* first = nullptr;
  const CountSlot broken = broken_term_slot(vectorizer.vocabulary_size);
  for_each_token(vectorizer.tokenizer, text, [&](std::string_view token) {
    if (first == nullptr && token_slot(vectorizer, token) == broken) {
      first = find_broken_term(broken_terms(vectorizer), token);
    }
  });
  if (first == nullptr) return "TF-IDF vectorizer: a vocabulary index breaks a limit";
  const std::size_t idf_length = checked_idf_length(vectorizer);
  std::string message = "TF-IDF vectorizer: vocabulary index " + std::to_string(first->index) +
                        " of term '" + first->term + "' is not below the ";
  if (first->index >= idf_length) {
    message += "idf length " + std::to_string(idf_length);
  } else {
    message += "vocabulary size " + std::to_string(vectorizer.vocabulary_size);
  }
  return message;
}

// Divides the row by its l2 or l1 norm, summed in ascending column order;
// a zero or NaN sum leaves the row as it is, and so does any other norm name.
void normalise(std::vector<double>& values, const std::string& norm) {
  double sum = 0.0;
  if (norm == "l2") {
    for (double v : values) sum += v * v;
    if (!(sum > 0.0)) return;
    const double length = std::sqrt(sum);
    for (double& v : values) v /= length;
  } else if (norm == "l1") {
    for (double v : values) sum += std::fabs(v);
    if (!(sum > 0.0)) return;
    for (double& v : values) v /= sum;
  }
}

// 1 + ln k. Nearly every term of a text is counted a few times at most, so
// the small counts come from a table filled with the same expression when the
// library is loaded (before any thread could be inside its initialisation).
const std::array<double, 64> kSmallCountTf = [] {
  std::array<double, 64> table{};
  for (std::size_t k = 1; k < table.size(); ++k) {
    table[k] = 1.0 + std::log(static_cast<double>(k));
  }
  return table;
}();

double sublinear_tf(std::uint64_t count) {
  if (count < kSmallCountTf.size()) return kSmallCountTf[count];
  return 1.0 + std::log(static_cast<double>(count));
}

struct TextRow {
  TfidfRow row;
  std::optional<std::string> fault;  // a broken term that stops the call
};

// Texts are dealt to chunks round-robin, so sizes that drift along the batch
// spread evenly; a few chunks per thread let idle threads take over work.
std::size_t chunk_count(std::size_t texts) {
  return std::min(texts, 4 * (pool_worker_count() + 1));
}

// The idf array must cover every column the index hands out.
std::optional<std::string> idf_length_fault(const TfidfVectorizer& vectorizer) {
  const std::size_t needed = checked_idf_length(vectorizer);
  if (vectorizer.idf.size() >= needed) return std::nullopt;
  return "TF-IDF vectorizer: the idf length " + std::to_string(vectorizer.idf.size()) +
         " is below the " + std::to_string(needed) + " its vocabulary was built for";
}

TfidfVectorizer vectorizer_without_index(TfidfModel& model, TokenMode mode) {
  TfidfVectorizer vectorizer;
  vectorizer.idf = std::move(model.idf);
  vectorizer.norm = std::move(model.norm);
  vectorizer.sublinear_tf = model.sublinear_tf;
  vectorizer.tokenizer = Tokenizer{mode};
  return vectorizer;
}

}  // namespace

TfidfVectorizer make_vectorizer(TfidfModel model, TokenMode mode) {
  std::vector<TfidfModel> models;
  models.push_back(std::move(model));
  return std::move(make_vectorizers(std::move(models), std::span<const TokenMode>(&mode, 1))[0]);
}

std::vector<TfidfVectorizer> make_vectorizers(std::vector<TfidfModel> models,
                                              std::span<const TokenMode> modes) {
  std::vector<TfidfVectorizer> vectorizers(models.size());
  std::vector<WordVocabulary> word_vocabularies;
  std::vector<std::size_t> word_vectorizers;
  const auto build_shared_words = [&] {
    if (word_vocabularies.empty()) return;
    auto index = std::make_shared<const WordIndex>(build_word_index(word_vocabularies));
    for (std::size_t m = 0; m < word_vectorizers.size(); ++m) {
      TfidfVectorizer& vectorizer = vectorizers[word_vectorizers[m]];
      vectorizer.words = index;
      vectorizer.word_member = m;
      vectorizer.vocabulary_size = index->members[m].columns;
    }
    word_vocabularies.clear();
    word_vectorizers.clear();
  };
  for (std::size_t k = 0; k < models.size(); ++k) {
    if (modes[k] == TokenMode::CharTrigrams) {
      auto index = std::make_shared<const TrigramIndex>(
          build_trigram_index(models[k].vocabulary, models[k].idf.size()));
      vectorizers[k].trigrams = index;
      vectorizers[k].vocabulary_size = index->columns;
    } else {
      word_vocabularies.push_back({&models[k].vocabulary, modes[k], models[k].idf.size()});
      word_vectorizers.push_back(k);
      if (word_vocabularies.size() == kMaxWordMembers) build_shared_words();
    }
  }
  build_shared_words();
  for (std::size_t k = 0; k < models.size(); ++k) {
    TfidfVectorizer indexed = std::move(vectorizers[k]);
    vectorizers[k] = vectorizer_without_index(models[k], modes[k]);
    vectorizers[k].words = std::move(indexed.words);
    vectorizers[k].word_member = indexed.word_member;
    vectorizers[k].trigrams = std::move(indexed.trigrams);
    vectorizers[k].vocabulary_size = indexed.vocabulary_size;
  }
  return vectorizers;
}

void count_text(std::span<const TfidfVectorizer* const> vectorizers, std::string_view lowered,
                std::span<ColumnTally* const> tallies, std::span<std::size_t> tokens) {
  for (std::size_t k = 0; k < vectorizers.size(); ++k) {
    const TfidfVectorizer& v = *vectorizers[k];
    tokens[k] = 0;
    if (v.trigrams) tokens[k] = count_trigrams(*v.trigrams, lowered, *tallies[k]);
  }
  // Each word index once, for all the vectorizers here that share it.
  for (std::size_t k = 0; k < vectorizers.size(); ++k) {
    const WordIndex* index = vectorizers[k]->words.get();
    if (index == nullptr) continue;
    bool counted_before = false;
    for (std::size_t j = 0; j < k; ++j) counted_before |= vectorizers[j]->words.get() == index;
    if (counted_before) continue;
    std::array<ColumnTally*, kMaxWordMembers> member_tallies{};
    for (std::size_t j = k; j < vectorizers.size(); ++j) {
      if (vectorizers[j]->words.get() == index) member_tallies[vectorizers[j]->word_member] = tallies[j];
    }
    const std::size_t words = count_words(
        *index, lowered, std::span<ColumnTally* const>(member_tallies.data(), index->members.size()));
    for (std::size_t j = k; j < vectorizers.size(); ++j) {
      if (vectorizers[j]->words.get() == index) {
        tokens[j] = word_token_count(vectorizers[j]->tokenizer.mode, words);
      }
    }
  }
}

std::optional<std::string> weigh_row(const TfidfVectorizer& vectorizer, std::string_view lowered,
                                     ColumnTally& tally, std::size_t tokens, TfidfRow& row) {
  row.columns.clear();
  row.values.clear();
  if (broken_term_count(tally) > 0) {
    clear_tally(tally);
    return broken_term_message(vectorizer, lowered);
  }
  // The idf weights of a text's columns are scattered over an array larger
  // than the nearer caches: their fetches start before the drain needs them.
  const double* const idf = vectorizer.idf.data();
  for (std::size_t i = 0; i < tally.touched_count; ++i) {
    if (tally.touched[i] < tally.columns) __builtin_prefetch(idf + tally.touched[i]);
  }
  row.columns.resize(tally.touched_count);
  row.values.resize(tally.touched_count);
  std::size_t* const columns = row.columns.data();
  double* const values = row.values.data();
  std::size_t stored = 0;
  if (vectorizer.sublinear_tf) {
    drain_in_column_order(tally, [&](CountSlot column, std::uint64_t count) {
      columns[stored] = column;
      values[stored++] = sublinear_tf(count) * idf[column];
    });
  } else {
    const double length = static_cast<double>(tokens);
    drain_in_column_order(tally, [&](CountSlot column, std::uint64_t count) {
      columns[stored] = column;
      values[stored++] = static_cast<double>(count) / length * idf[column];
    });
  }
  row.columns.resize(stored);
  row.values.resize(stored);
  normalise(row.values, vectorizer.norm);
  return std::nullopt;
}

Expected<CsrMatrix> transform(const TfidfVectorizer& vectorizer,
                              const std::vector<std::string>& texts) {
  CsrMatrix matrix;
  if (!built(vectorizer)) {  // no terms: empty rows
    for (std::size_t i = 0; i < texts.size(); ++i) csr_append_row(matrix, nullptr, nullptr, 0);
    return matrix;
  }
  // The index hands out only columns below the idf length it was built with;
  // an idf array shortened afterwards must still not be read past its end.
  if (auto fault = idf_length_fault(vectorizer)) return make_error(std::move(*fault));

  std::vector<TextRow> rows(texts.size());
  const std::size_t chunks = chunk_count(texts.size());
  const TfidfVectorizer* const one[] = {&vectorizer};
  parallel_for(chunks, [&](std::size_t chunk) {
    ColumnTally tally(vectorizer.vocabulary_size);
    ColumnTally* const tallies[] = {&tally};
    for (std::size_t i = chunk; i < texts.size(); i += chunks) {
      std::size_t tokens[1];
      count_text(one, texts[i], tallies, tokens);
      rows[i].fault = weigh_row(vectorizer, texts[i], tally, tokens[0], rows[i].row);
    }
  });

  std::size_t stored = 0;
  for (const TextRow& row : rows) {
    if (row.fault) return make_error(*row.fault);
    stored += row.row.columns.size();
  }
  matrix.cols = vectorizer.vocabulary_size;
  matrix.row_ptr.reserve(rows.size() + 1);
  matrix.col_index.reserve(stored);
  matrix.values.reserve(stored);
  for (const TextRow& text : rows) {
    csr_append_row(matrix, text.row.columns.data(), text.row.values.data(), text.row.columns.size());
  }
  return matrix;
}

bool within_limits(const TfidfVectorizer& vectorizer) {
  return !built(vectorizer) || (broken_terms(vectorizer).empty() && !idf_length_fault(vectorizer));
}

}  // namespace tarvo
