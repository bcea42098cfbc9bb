#include "tfidf/vectorizer/vocabulary_table.h"

#include <algorithm>
#include <bit>

#include "tfidf/tokenizer/char_trigrams.h"
#include "text/utf8.h"

namespace tarvo {

namespace {

constexpr std::size_t kMinimumSlots = 16;

// Room for `count` keys at a load of at most one half.
std::size_t slot_count_for(std::size_t count) {
  return std::bit_ceil(std::max(kMinimumSlots, count * 2));
}

struct Term {
  std::uint64_t key_offset;
  std::uint32_t key_length;
  std::uint64_t index;
};

// Inserts every key once, the later index replacing the earlier; returns the
// distinct terms with their final index and leaves each slot's `result` as
// the term's position in that list.
std::vector<Term> insert_keys(VocabularyTable& table,
                              const std::vector<std::pair<std::string, std::uint64_t>>& vocabulary) {
  std::vector<Term> terms;
  terms.reserve(vocabulary.size());
  const std::size_t mask = table.slots.size() - 1;
  for (const auto& [key, index] : vocabulary) {
    const std::uint64_t hash = hash_term(key.data(), key.size());
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      VocabularyTable::Slot& slot = table.slots[i];
      if (slot.result == kUnknownTerm) {
        slot = {hash, table.key_bytes.size(), static_cast<std::uint32_t>(key.size()),
                static_cast<std::uint32_t>(terms.size())};
        terms.push_back({table.key_bytes.size(), static_cast<std::uint32_t>(key.size()), index});
        table.key_bytes.append(key);
        break;
      }
      if (slot.hash == hash && slot.key_length == key.size() &&
          table.key_bytes.compare(slot.key_offset, slot.key_length, key) == 0) {
        terms[slot.result].index = index;
        break;
      }
    }
  }
  return terms;
}

// The three code points of a key that is exactly one well-formed trigram.
bool trigram_key(std::string_view key, std::uint64_t& packed) {
  char32_t cps[3];
  std::size_t count = 0;
  std::string reencoded;
  for (const char* p = key.data(); p < key.data() + key.size();) {
    if (count == 3) return false;
    cps[count] = utf8::decode(p, key.data() + key.size());
    utf8::append(reencoded, cps[count]);
    ++count;
  }
  if (count != 3 || reencoded != key) return false;
  packed = pack_trigram(cps[0], cps[1], cps[2]);
  return true;
}

void insert_trigram(VocabularyTable& table, std::uint64_t key, std::uint32_t result) {
  const std::size_t mask = table.trigram_slots.size() - 1;
  for (std::size_t i = trigram_home(key, table.trigram_shift);; i = (i + 1) & mask) {
    VocabularyTable::TrigramSlot& slot = table.trigram_slots[i];
    if (slot.key == kNoTrigram) {
      slot = {key, result};
      return;
    }
  }
}

}  // namespace

VocabularyTable build_vocabulary_table(
    const std::vector<std::pair<std::string, std::uint64_t>>& vocabulary,
    std::size_t idf_length, bool with_trigram_index) {
  VocabularyTable table;
  table.slots.resize(slot_count_for(vocabulary.size()));
  const std::vector<Term> terms = insert_keys(table, vocabulary);
  table.size = terms.size();
  table.idf_length = idf_length;

  // A column must index both the idf weights and the V columns of the matrix.
  const std::uint64_t limit = std::min<std::uint64_t>(table.size, idf_length);
  std::vector<std::uint32_t> results(terms.size());
  for (std::size_t t = 0; t < terms.size(); ++t) {
    if (terms[t].index < limit) {
      results[t] = static_cast<std::uint32_t>(terms[t].index);
    } else {
      results[t] = kBrokenTerm | static_cast<std::uint32_t>(table.broken_terms.size());
      table.broken_terms.push_back(
          {table.key_bytes.substr(terms[t].key_offset, terms[t].key_length), terms[t].index});
    }
  }
  for (VocabularyTable::Slot& slot : table.slots) {
    if (slot.result != kUnknownTerm) slot.result = results[slot.result];
  }

  std::size_t trigram_count = 0;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> trigrams;
  if (with_trigram_index) {
    for (std::size_t t = 0; t < terms.size(); ++t) {
      std::uint64_t packed;
      const std::string_view key(table.key_bytes.data() + terms[t].key_offset, terms[t].key_length);
      if (trigram_key(key, packed)) trigrams.emplace_back(packed, results[t]);
    }
    trigram_count = trigrams.size();
  }
  table.trigram_slots.resize(slot_count_for(trigram_count));
  table.trigram_shift = 64 - static_cast<unsigned>(std::countr_zero(table.trigram_slots.size()));
  for (const auto& [packed, result] : trigrams) insert_trigram(table, packed, result);
  return table;
}

}  // namespace tarvo
