#include "tfidf/vectorizer/term_counting.h"

#include <array>
#include <stdexcept>

#include "tfidf/tokenizer/char_trigrams.h"
#include "tfidf/tokenizer/word_matches.h"

namespace tarvo {

namespace {

constexpr std::size_t kLookupBatch = 64;


// One counted lane: the slots of word id or bigram id i are at
// slots[i * stride]. A member that counts unigrams and bigrams has two lanes
// and one tally.
struct Lane {
  const CountSlot* slots;
  TallyCursor* tally;
};

class WordCounter {
 public:
  WordCounter(const WordIndex& index, std::span<ColumnTally* const> member_tallies)
      : index_(index) {
    if (member_tallies.size() > kMaxWordMembers) throw std::length_error("too many word vectorizers");
    for (std::size_t m = 0; m < index.members.size() && m < member_tallies.size(); ++m) {
      ColumnTally* tally = member_tallies[m];
      if (tally == nullptr) continue;
      const WordIndex::Member& member = index.members[m];
      TallyCursor* const cursor = &cursors_[cursor_count_++];
      *cursor = TallyCursor(*tally);
      if (member.unigram_lane != kNoLane) {
        unigrams_[unigram_count_++] = {index.unigram_slots.data() + member.unigram_lane, cursor};
      }
      if (member.bigram_lane != kNoLane) {
        bigrams_[bigram_count_++] = {index.bigram_slots.data() + member.bigram_lane, cursor};
      }
    }
  }

  // A word of `text`, which may be read to its end: short words are loaded
  // whole, with the bytes after them masked off.
  void add(std::string_view word, const char* text_end) {
    Pending& pending = pending_[pending_count_++];
    pending.word = word;
    if (word.size() <= kShortTermBytes) {
      pending.key = short_term(word.data(), word.size(),
                               static_cast<std::size_t>(text_end - word.data()));
      pending.hash = hash_short_term(pending.key, word.size());
    } else {
      pending.hash = hash_term(word.data(), word.size());
    }
    prefetch_term(index_.words, pending.hash);
    if (pending_count_ == kLookupBatch) flush();
  }

  // Looks the batch up in passes, the first two starting the fetches the
  // next ones need (a word's entry leads to its row of counter slots and to
  // its bigram with the word before, which leads to the bigram's row), so
  // each pass finds its memory mostly arrived instead of every word waiting
  // for a chain of misses in turn. Then each lane counts the whole batch in a
  // tight loop of its own; the order in which a tally is counted into does
  // not matter.
  void flush() {
    const std::size_t n = pending_count_;
    const std::size_t unigram_stride = index_.unigram_lanes;
    const std::size_t bigram_stride = index_.bigram_lanes;
    std::uint32_t ids[kLookupBatch];
    std::uint64_t keys[kLookupBatch];
    for (std::size_t i = 0; i < n; ++i) {
      const Pending& word = pending_[i];
      ids[i] = word.word.size() <= kShortTermBytes
                   ? find_short_term(index_.words, word.hash, word.key, word.word.size())
                   : find_hashed_term(index_.words, word.hash, word.word);
      __builtin_prefetch(index_.unigram_slots.data() + ids[i] * unigram_stride);
      keys[i] = word_pair_key(previous_id_, ids[i]);
      previous_id_ = ids[i];
      prefetch_word_pair(index_, keys[i]);
    }
    std::uint32_t bigrams[kLookupBatch];
    if (bigram_count_ > 0) {
      for (std::size_t i = 0; i < n; ++i) {
        bigrams[i] = find_word_pair(index_, keys[i]);
        __builtin_prefetch(index_.bigram_slots.data() + bigrams[i] * bigram_stride);
      }
    }
    for (std::size_t l = 0; l < unigram_count_; ++l) {
      count_lane(unigrams_[l], ids, 0, n, unigram_stride);
    }
    // The first word of a text has no word before it, hence no bigram.
    const std::size_t first_bigram = words_ == 0 ? 1 : 0;
    for (std::size_t l = 0; l < bigram_count_; ++l) {
      count_lane(bigrams_[l], bigrams, first_bigram, n, bigram_stride);
    }
    words_ += n;
    pending_count_ = 0;
  }

  // Flushes and hands the counts back to the tallies; returns the number of
  // words.
  std::size_t finish() {
    flush();
    for (std::size_t c = 0; c < cursor_count_; ++c) cursors_[c].close();
    return words_;
  }

 private:
  static void count_lane(const Lane& lane, const std::uint32_t* ids, std::size_t begin,
                         std::size_t end, std::size_t stride) {
    TallyCursor tally = *lane.tally;  // a local copy stays in registers
    for (std::size_t i = begin; i < end; ++i) tally.add(lane.slots[ids[i] * stride]);
    *lane.tally = tally;
  }

  struct Pending {
    std::string_view word;
    ShortTerm key;  // for a short word
    std::uint64_t hash;
  };

  const WordIndex& index_;
  std::array<TallyCursor, kMaxWordMembers> cursors_{};
  std::size_t cursor_count_ = 0;
  std::array<Lane, kMaxWordMembers> unigrams_{};
  std::array<Lane, kMaxWordMembers> bigrams_{};
  std::size_t unigram_count_ = 0;
  std::size_t bigram_count_ = 0;
  Pending pending_[kLookupBatch];
  std::size_t pending_count_ = 0;
  std::size_t words_ = 0;
  std::uint32_t previous_id_ = 0;
};

}  // namespace

std::size_t count_words(const WordIndex& index, std::string_view text,
                        std::span<ColumnTally* const> member_tallies) {
  WordCounter counter(index, member_tallies);
  const char* const end = text.data() + text.size();
  for_each_word_match(text, [&](std::string_view word) { counter.add(word, end); });
  return counter.finish();
}

std::size_t word_token_count(TokenMode mode, std::size_t word_matches) {
  const std::size_t bigrams = word_matches > 0 ? word_matches - 1 : 0;
  switch (mode) {
    case TokenMode::WordUnigrams: return word_matches;
    case TokenMode::WordBigrams: return bigrams;
    case TokenMode::WordUnigramsAndBigrams: return word_matches + bigrams;
    case TokenMode::CharTrigrams: break;
  }
  return 0;
}

std::size_t count_trigrams(const TrigramIndex& index, std::string_view text, ColumnTally& tally) {
  TallyCursor t(tally);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* const end = p + text.size();
  std::uint64_t window = 0;  // the last code points, packed as a trigram
  std::size_t seen = 0;      // code points so far
  std::size_t ascii_run = 0;  // of which the last this many are ASCII
  while (p < end) {
    if (*p < 0x80 && ascii_run >= 2) {
      // The two code points before p are the bytes before p: look the ASCII
      // trigrams up by their bytes until the run ends.
      const std::uint32_t* const block_of = index.block_of.data();
      const CountSlot* const blocks = index.blocks.data();
      const unsigned char* q = p;
      do {
        t.add(blocks[block_of[(unsigned{q[-2]} << 7) | q[-1]] + q[0]]);
        ++q;
      } while (q < end && *q < 0x80);
      const std::size_t run = static_cast<std::size_t>(q - p);
      seen += run;
      ascii_run += run;
      window = pack_trigram(q[-3], q[-2], q[-1]);
      p = q;
      continue;
    }
    const char* at = reinterpret_cast<const char*>(p);
    const char32_t cp = utf8::decode(at, reinterpret_cast<const char*>(end));
    p = reinterpret_cast<const unsigned char*>(at);
    ascii_run = cp < 0x80 ? ascii_run + 1 : 0;
    window = ((window << kTrigramBitsPerCodePoint) | cp) & kTrigramKeyMask;
    if (++seen >= 3) t.add(trigram_slot(index, window));
  }
  t.close();
  return seen >= 2 ? seen - 2 : 0;
}

}  // namespace tarvo
