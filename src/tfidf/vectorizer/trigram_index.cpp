/*
 * Builds the two lookup structures that trigram_slot reads: blocks of counters addressed directly
 * by ASCII characters, and a hash table for the other trigrams. build_trigram_index takes the
 * distinct terms, packs each key and checks its column against the limits. ASCII slots are written
 * at once; the others are collected first, because their table is sized once from their number and
 * never grows.
 */
#include "tfidf/vectorizer/trigram_index.h"

#include <algorithm>
#include <bit>
#include <stdexcept>

#include "text/utf8.h"

namespace tarvo {

namespace {

constexpr std::size_t kBlockSize = 128;

// The packed form of a key that is exactly three well-formed code points.
bool packed_trigram(std::string_view key, std::uint64_t& packed) {
  char32_t cps[3];
  std::size_t count = 0;
  std::string reencoded;
  for (const char* p = key.data(); p < key.data() + key.size();) {
    if (count == 3) return false;
    cps[count] = utf8::decode(p, key.data() + key.size());
    utf8::append(reencoded, cps[count]);
    ++count;
  }
  // Comparing the re-encoded bytes rejects a key that does not survive the round trip, so two
  // distinct keys never pack to the same value and insert_other needs no check for an equal key.
  if (count != 3 || reencoded != key) return false;
  packed = pack_trigram(cps[0], cps[1], cps[2]);
  return true;
}

void insert_ascii(TrigramIndex& index, unsigned a, unsigned b, unsigned c, CountSlot slot) {
  std::uint32_t& block = index.block_of[(a << 7) | b];
  // Offset 0 is the shared unknown block, so it also means that this pair has no block yet.
  // Writing into block 0 would give the slot to every pair without a block. The first pair to need
  // one gets offset 128.
  if (block == 0) {
    block = static_cast<std::uint32_t>(index.blocks.size());
    index.blocks.resize(index.blocks.size() + kBlockSize, unknown_term_slot(index.columns));
  }
  index.blocks[block + c] = slot;
}

void insert_other(TrigramIndex& index, std::uint64_t key, CountSlot slot) {
  const std::size_t mask = index.others.size() - 1;
  for (std::size_t i = other_trigram_home(key, index.others_shift);; i = (i + 1) & mask) {
    if (index.others[i].key == kNoTrigramKey) {
      index.others[i] = {key, slot};
      return;
    }
  }
}

}  // namespace

TrigramIndex build_trigram_index(
    const std::vector<std::pair<std::string, std::uint64_t>>& vocabulary,
    std::size_t idf_length) {
  const auto terms = distinct_terms(vocabulary);
  if (terms.size() > kMaxColumns) throw std::length_error("trigram vocabulary too large");
  TrigramIndex index;
  index.columns = terms.size();
  index.idf_length = idf_length;
  const std::size_t limit = std::min(index.columns, idf_length);

  std::vector<std::pair<std::uint64_t, CountSlot>> others;
  index.block_of.assign(kBlockSize * kBlockSize, 0);
  index.blocks.assign(kBlockSize, unknown_term_slot(index.columns));
  for (const auto& [key, column] : terms) {
    std::uint64_t packed;
    if (!packed_trigram(key, packed)) continue;  // no text ever holds it
    const CountSlot slot = term_slot(key, column, index.columns, limit, index.broken);
    const auto [a, b, c] = unpack_trigram(packed);
    if ((a | b | c) < 0x80) {
      insert_ascii(index, a, b, c, slot);
    } else {
      others.emplace_back(packed, slot);
    }
  }
  // At most half full, so a lookup of an unknown trigram ends after a probe
  // or two.
  const std::size_t capacity = std::bit_ceil(std::max<std::size_t>(16, 2 * others.size()));
  index.others.assign(capacity, {kNoTrigramKey, unknown_term_slot(index.columns)});
  // With 100 such keys the capacity is 256 and the shift 56, which keeps the top 8 bits of the
  // product: homes 0 to 255.
  index.others_shift = 64 - static_cast<unsigned>(std::countr_zero(capacity));
  for (const auto& [packed, slot] : others) insert_other(index, packed, slot);
  std::sort(index.broken.begin(), index.broken.end(),
            [](const BrokenTerm& x, const BrokenTerm& y) { return x.term < y.term; });
  return index;
}

}  // namespace tarvo
