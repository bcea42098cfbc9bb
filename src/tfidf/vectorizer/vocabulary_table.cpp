/*
 * Builds the tables that find_hashed_term and find_trigram probe. insert_keys first stores each
 * key with its position in a list of distinct terms, because the limit on a column depends on how
 * many distinct terms there are, which is known only after the last key. build_vocabulary_table
 * then turns each term's index into a column or a broken mark and writes that over the position.
 * The trigram table, if asked for, is filled from the same results.
 */
#include "tfidf/vectorizer/vocabulary_table.h"

#include <algorithm>
#include <bit>

#include "tfidf/tokenizer/char_trigrams.h"
#include "text/utf8.h"

namespace tarvo {

namespace {

constexpr std::size_t kMinimumSlots = 16;

// Room for `count` keys at a load of at most three quarters (tagged table)
// or one half (trigram table, probed without tags).
std::size_t slot_count_for(std::size_t count, std::size_t numerator, std::size_t denominator) {
  // The division rounds down and the added denominator makes up for it, so there are always more
  // slots than keys and a probe reaches an empty one. At 3 and 4, 11 keys give 3 * 4 + 4 = 16
  // slots, and 12 keys give 20, rounded up to 32.
  return std::bit_ceil(std::max(kMinimumSlots, count / numerator * denominator + denominator));
}

struct Term {
  // Points into the caller's vocabulary, which must outlive the list.
  const std::string* key;
  std::uint64_t index;
};

VocabularyTable::Slot make_slot(VocabularyTable& table, std::uint64_t hash, const std::string& key,
                                std::uint32_t term) {
  VocabularyTable::Slot slot;
  slot.hash = hash;
  slot.key_length = static_cast<std::uint32_t>(key.size());
  slot.result = term;
  if (key.size() <= kInlineKeyBytes) {
    std::memcpy(slot.key, key.data(), key.size());
  } else {
    // An offset stays valid when the arena reallocates, as a pointer would not.
    const std::uint64_t offset = table.key_bytes.size();
    std::memcpy(slot.key, &offset, sizeof offset);
    table.key_bytes.append(key);
  }
  return slot;
}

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
      if (table.tags[i] == 0) {
        table.tags[i] = term_tag(hash);
        table.slots[i] = make_slot(table, hash, key, static_cast<std::uint32_t>(terms.size()));
        terms.push_back({&key, index});
        break;
      }
      if (table.slots[i].hash == hash && slot_holds(table, table.slots[i], key)) {
        // Here result is still a position in terms. The entries a:5, b:1, a:0 leave two terms, a
        // with index 0 and b with 1.
        terms[table.slots[i].result].index = index;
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
  table.slots.resize(slot_count_for(vocabulary.size(), 3, 4));
  table.tags.resize(table.slots.size());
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
      // The low bits number the broken terms: the third becomes 0x80000002. With five distinct
      // terms and four idf weights the limit is 4, so a term with index 4 is broken.
      results[t] = kBrokenTerm | static_cast<std::uint32_t>(table.broken_terms.size());
      table.broken_terms.push_back({*terms[t].key, terms[t].index});
    }
  }
  for (std::size_t i = 0; i < table.slots.size(); ++i) {
    // Empty slots are skipped because their result is kUnknownTerm, not a position.
    if (table.tags[i] != 0) table.slots[i].result = results[table.slots[i].result];
  }

  std::vector<std::pair<std::uint64_t, std::uint32_t>> trigrams;
  if (with_trigram_index) {
    for (std::size_t t = 0; t < terms.size(); ++t) {
      std::uint64_t packed;
      if (trigram_key(*terms[t].key, packed)) trigrams.emplace_back(packed, results[t]);
    }
  }
  // Without trigrams this still makes 16 empty slots, so find_trigram has a valid mask and returns
  // kUnknownTerm.
  table.trigram_slots.resize(slot_count_for(trigrams.size(), 1, 2));
  table.trigram_shift = 64 - static_cast<unsigned>(std::countr_zero(table.trigram_slots.size()));
  for (const auto& [packed, result] : trigrams) insert_trigram(table, packed, result);
  return table;
}

}  // namespace tarvo
