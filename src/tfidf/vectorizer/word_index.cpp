/*
 * Builds one lookup index over several vocabularies in two phases. The first walks the distinct
 * keys, gives words and word pairs their ids and notes which counter goes with which id. The
 * second builds the tables and slot rows, which have to wait because their size depends on the
 * final number of ids and lanes. word_token_slot reads the same rows for a single token.
 */
#include "tfidf/vectorizer/word_index.h"

#include <algorithm>
#include <bit>
#include <stdexcept>

#include "tfidf/vectorizer/intern_table.h"

namespace tarvo {

namespace {

// Ids stop at 0xFFFFFFFE, so adding 1 to a position never wraps to 0, the id kept for misses.
constexpr std::size_t kMaxIds = 0xFFFFFFFFu;

struct PairHash {
  // The low bits of the product depend only on the key's low bits, which belong to the second
  // word; the shift drops the 20 weakest.
  std::uint64_t operator()(std::uint64_t key) const { return word_pair_hash(key) >> 20; }
};

// Hands out ids from 1 in first-seen order.
template <class Key, class Hash>
class IdMap {
 public:
  std::uint32_t id(const Key& key) {
    const std::size_t position = table_.intern(key).first;
    if (position >= kMaxIds - 1) throw std::length_error("word vocabulary too large");
    return static_cast<std::uint32_t>(position + 1);
  }
  const std::vector<Key>& keys() const { return table_.keys(); }  // keys()[i] has id i + 1

 private:
  InternTable<Key, Hash> table_;
};

// The two words of a key with exactly one space and a word on either side.
bool split_bigram(std::string_view key, std::string_view& first, std::string_view& second) {
  // "a b" splits at 1, while " b", "a " and "a b c" are refused. The parts are views into key,
  // left unset on refusal.
  const std::size_t space = key.find(' ');
  if (space == std::string_view::npos || space == 0 || space + 1 == key.size()) return false;
  if (key.find(' ', space + 1) != std::string_view::npos) return false;
  first = key.substr(0, space);
  second = key.substr(space + 1);
  return true;
}

struct Assignment {
  std::size_t member;
  std::uint32_t id;  // word id or bigram id
  CountSlot slot;
};

// Slots of the rows 0..ids of `lanes` lanes: the unknown-term counters of
// each lane's member, then every assignment.
std::vector<CountSlot> slot_rows(const WordIndex& index, std::size_t ids, std::size_t lanes,
                                 std::size_t WordIndex::Member::*lane_of,
                                 const std::vector<Assignment>& assignments) {
  std::vector<CountSlot> rows((ids + 1) * lanes);
  for (const WordIndex::Member& member : index.members) {
    const std::size_t lane = member.*lane_of;
    if (lane == kNoLane) continue;
    // Filling the lane for every id, not just 0, covers words that only another member or a bigram
    // key brought in. With 2 lanes, id 3 in lane 1 is slot 7.
    for (std::size_t id = 0; id <= ids; ++id) rows[id * lanes + lane] = unknown_term_slot(member.columns);
  }
  for (const Assignment& a : assignments) {
    // Has to follow the fill, which would overwrite it. Only members that have the lane produce
    // assignments, so kNoLane is never an index here.
    rows[a.id * lanes + index.members[a.member].*lane_of] = a.slot;
  }
  return rows;
}

}  // namespace

WordIndex build_word_index(std::span<const WordVocabulary> vocabularies) {
  if (vocabularies.size() > kMaxWordMembers) throw std::length_error("too many word vocabularies");
  WordIndex index;
  // Holds views that are read again after the loop, so the key bytes must outlive each round's
  // `terms`.
  IdMap<std::string_view, TermHash> words;
  IdMap<std::uint64_t, PairHash> bigrams;
  std::vector<Assignment> unigram_slots;
  std::vector<Assignment> bigram_slots;
  for (const WordVocabulary& source : vocabularies) {
    const std::size_t m = index.members.size();
    WordIndex::Member& member = index.members.emplace_back();
    member.mode = source.mode;
    member.idf_length = source.idf_length;
    if (has_unigrams(source.mode)) member.unigram_lane = index.unigram_lanes++;
    if (has_bigrams(source.mode)) member.bigram_lane = index.bigram_lanes++;
    const auto terms = distinct_terms(*source.vocabulary);
    if (terms.size() > kMaxColumns) throw std::length_error("word vocabulary too large");
    member.columns = terms.size();
    const std::size_t limit = std::min(member.columns, source.idf_length);
    for (const auto& [key, column] : terms) {
      std::string_view first;
      std::string_view second;
      if (key.find(' ') == std::string_view::npos) {
        if (member.unigram_lane == kNoLane) continue;  // no token of this member
        unigram_slots.push_back(
            {m, words.id(key), term_slot(key, column, member.columns, limit, member.broken)});
      } else if (member.bigram_lane != kNoLane && split_bigram(key, first, second)) {
        // Both words get ids even if no member counts them as unigrams, since lookups form the
        // pair from them. Ids 1 and 2 give 0x100000002.
        const std::uint64_t pair = word_pair_key(words.id(first), words.id(second));
        bigram_slots.push_back(
            {m, bigrams.id(pair), term_slot(key, column, member.columns, limit, member.broken)});
      }
    }
    std::sort(member.broken.begin(), member.broken.end(),
              [](const BrokenTerm& x, const BrokenTerm& y) { return x.term < y.term; });
  }

  std::vector<std::pair<std::string_view, std::uint32_t>> entries;
  entries.reserve(words.keys().size());
  for (std::size_t i = 0; i < words.keys().size(); ++i) {
    entries.emplace_back(words.keys()[i], static_cast<std::uint32_t>(i + 1));
  }
  index.words = build_term_table(entries);
  index.unigram_slots = slot_rows(index, words.keys().size(), index.unigram_lanes,
                                  &WordIndex::Member::unigram_lane, unigram_slots);

  // At most three quarters full; the tags keep the probes of misses short.
  const std::size_t capacity =
      std::bit_ceil(std::max<std::size_t>(16, bigrams.keys().size() / 3 * 4 + 4));
  // Some tag must stay 0, as that is what ends the probe for a missing pair. 12 pairs ask for 20
  // entries and get 32; no pairs still get 16.
  index.pair_tags.assign(capacity, 0);
  index.pairs.assign(capacity, {0, 0});
  index.pairs_mask = capacity - 1;
  // Leaves just enough top bits to index the table: 32 entries give a shift of 59 and homes 0 to
  // 31.
  index.pairs_shift = 64 - static_cast<unsigned>(std::countr_zero(capacity));
  for (std::size_t i = 0; i < bigrams.keys().size(); ++i) {
    const std::uint64_t key = bigrams.keys()[i];
    const std::uint64_t hash = word_pair_hash(key);
    // The keys are distinct, so the probe only seeks a free entry, wrapping at the end, and
    // compares no keys.
    std::size_t at = word_pair_home(hash, index.pairs_shift);
    while (index.pair_tags[at] != 0) at = (at + 1) & (capacity - 1);
    index.pair_tags[at] = word_pair_tag(hash, index.pairs_shift);
    index.pairs[at] = {key, static_cast<std::uint32_t>(i + 1)};
  }
  index.bigram_slots = slot_rows(index, bigrams.keys().size(), index.bigram_lanes,
                                 &WordIndex::Member::bigram_lane, bigram_slots);
  return index;
}

CountSlot word_token_slot(const WordIndex& index, std::size_t member, std::string_view token) {
  const WordIndex::Member& m = index.members[member];
  const std::size_t space = token.find(' ');
  if (space == std::string_view::npos) {
    if (m.unigram_lane == kNoLane) return unknown_term_slot(m.columns);
    const std::uint32_t id = find_term(index.words, token);
    return index.unigram_slots[id * index.unigram_lanes + m.unigram_lane];
  }
  if (m.bigram_lane == kNoLane) return unknown_term_slot(m.columns);
  const std::uint32_t first = find_term(index.words, token.substr(0, space));
  // Takes everything after the first space; a further space makes this a miss, because no indexed
  // word contains one.
  const std::uint32_t second = find_term(index.words, token.substr(space + 1));
  const std::uint32_t bigram =
      first != 0 && second != 0 ? find_word_pair(index, word_pair_key(first, second)) : 0;
  return index.bigram_slots[bigram * index.bigram_lanes + m.bigram_lane];
}

}  // namespace tarvo
