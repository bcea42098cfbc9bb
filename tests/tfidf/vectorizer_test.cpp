/*
 * Checks the sparse TF-IDF rows made from texts. Most tests build a model with make_model, turn it
 * into a vectorizer for one token mode, run transform and read rows back as maps with row_of,
 * which also checks the layout of the matrix. Expected values come from hand calculation, from
 * tokenize as a reference, or from transforming a text alone. One test takes the lower path
 * instead, where count_text fills the tallies of several vectorizers at once and weigh_row turns
 * each tally into a row. The last tests cover vocabulary indices that break a limit, which make
 * the whole transform call fail.
 */
#include "tfidf/vectorizer/tfidf_vectorizer.h"

#include "tfidf/vectorizer/column_tally.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "testing/tfidf/tokenize.h"

namespace tarvo {
namespace {

using Vocabulary = std::vector<std::pair<std::string, std::uint64_t>>;
using Row = std::map<std::size_t, double>;

// The idf length is independent of the vocabulary size here, which lets the fault cases build
// models where the two disagree.
TfidfModel make_model(Vocabulary vocabulary, std::vector<double> idf, std::string norm = "l2",
                      bool sublinear_tf = false) {
  TfidfModel model;
  model.vocabulary = std::move(vocabulary);
  model.idf = std::move(idf);
  model.max_features = 1;  // recorded in files, never used
  model.norm = std::move(norm);
  model.sublinear_tf = sublinear_tf;
  return model;
}

// A failed transform is recorded as a test failure and gives a default matrix, so the caller keeps
// running. Assert the row count before reading rows where that matters.
CsrMatrix transform_ok(const TfidfVectorizer& v, const std::vector<std::string>& texts) {
  Expected<CsrMatrix> m = transform(v, texts);
  EXPECT_TRUE(m.ok()) << m.error();
  return m.ok() ? std::move(m).value() : CsrMatrix{};
}

// Checks the matrix invariants and returns row r as a map.
Row row_of(const CsrMatrix& m, std::size_t r) {
  // Row r lies between row_ptr[r] and row_ptr[r + 1], so the array needs one entry more than there
  // are rows.
  EXPECT_EQ(m.row_ptr.size(), m.rows + 1);
  const RowView view = row_view(m, r);
  Row row;
  for (std::size_t i = 0; i < view.size; ++i) {
    EXPECT_LT(view.cols[i], m.cols);
    // The map would silently merge a column stored twice and would sort columns that are out of
    // order, so both mistakes have to be caught here, before the order is lost.
    if (i > 0) {
      EXPECT_LT(view.cols[i - 1], view.cols[i]) << "columns not strictly ascending";
    }
    row[view.cols[i]] = view.values[i];
  }
  return row;
}

TEST(TransformTest, WorkedExampleToTheLastDigit) {
  const TfidfVectorizer v =
      make_vectorizer(make_model({{"free", 0}, {"money", 1}}, {2.0, 1.0}), TokenMode::WordUnigrams);
  const CsrMatrix m = transform_ok(v, {"free free money now"});
  ASSERT_EQ(m.rows, 1u);
  ASSERT_EQ(m.cols, 2u);
  // Four tokens, with "now" unknown but counted: free weighs 2/4 * 2 = 1 and money 1/4 * 1 = 0.25.
  // The l2 norm is sqrt(1.0625), about 1.0308, which gives 0.9701 and 0.2425. EXPECT_EQ on the
  // maps allows no rounding difference.
  EXPECT_EQ(row_of(m, 0), (Row{{0, 0.9701425001453319}, {1, 0.24253562503633297}}));
}

TEST(TransformTest, EmptyBatchIsZeroByV) {
  const TfidfVectorizer v = make_vectorizer(make_model({{"aa", 0}, {"bb", 1}, {"cc", 2}}, {1, 1, 1}),
                                            TokenMode::WordUnigrams);
  const CsrMatrix m = transform_ok(v, {});
  EXPECT_EQ(m.rows, 0u);
  EXPECT_EQ(m.cols, 3u);
  // With no rows, the leading 0 is still there, so the size rule rows + 1 holds for an empty batch
  // too.
  EXPECT_EQ(m.row_ptr, std::vector<std::size_t>{0});
  EXPECT_EQ(stored_entries(m), 0u);
}

// Rows stay in text order; texts with no (known) token give empty rows.
TEST(TransformTest, RowsInTextOrderWithEmptyRows) {
  for (TokenMode mode : {TokenMode::WordUnigrams, TokenMode::WordBigrams, TokenMode::CharTrigrams,
                         TokenMode::WordUnigramsAndBigrams}) {
    // One vocabulary serves the four modes, and each mode can reach only the keys shaped like its
    // own tokens. "a b" is reachable as a trigram but not as a bigram, because one-character words
    // are no word matches.
    const TfidfVectorizer v = make_vectorizer(
        make_model({{"aa", 0}, {"aa bb", 1}, {"a b", 2}, {"bb", 3}}, {1, 1, 1, 1}, "none"), mode);
    const CsrMatrix m = transform_ok(v, {"", "zz yy", "aa bb", "a b"});
    ASSERT_EQ(m.rows, 4u);
    EXPECT_TRUE(row_of(m, 0).empty());
    EXPECT_TRUE(row_of(m, 1).empty());
    const Row third = row_of(m, 2);
    // "aa bb" gives two unigrams, one bigram, three trigrams ("aa ", "a b", " bb") or three
    // combined tokens. With idf 1 and no norm, each stored value is 1 divided by that number.
    switch (mode) {
      case TokenMode::WordUnigrams: EXPECT_EQ(third, (Row{{0, 0.5}, {3, 0.5}})); break;
      case TokenMode::WordBigrams: EXPECT_EQ(third, (Row{{1, 1.0}})); break;
      case TokenMode::CharTrigrams: EXPECT_EQ(third, (Row{{2, 1.0 / 3}})); break;
      case TokenMode::WordUnigramsAndBigrams:
        EXPECT_EQ(third, (Row{{0, 1.0 / 3}, {1, 1.0 / 3}, {3, 1.0 / 3}}));
        break;
    }
    // "a b" is itself a single trigram, hence weight 1; in the word modes it has no token at all.
    EXPECT_EQ(row_of(m, 3), mode == TokenMode::CharTrigrams ? (Row{{2, 1.0}}) : Row{});
  }
}

struct WeightCase {
  const char* why;
  TokenMode mode;
  Vocabulary vocabulary;
  std::vector<double> idf;
  std::string norm;
  bool sublinear_tf;
  std::string text;
  Row expected;
};

void PrintTo(const WeightCase& c, std::ostream* os) { *os << c.why; }

class WeightTest : public ::testing::TestWithParam<WeightCase> {};

TEST_P(WeightTest, GivesTheRow) {
  const WeightCase& c = GetParam();
  const TfidfVectorizer v =
      make_vectorizer(make_model(c.vocabulary, c.idf, c.norm, c.sublinear_tf), c.mode);
  const CsrMatrix m = transform_ok(v, {c.text});
  ASSERT_EQ(m.rows, 1u);
  const Row row = row_of(m, 0);
  // With equal sizes, finding each expected column below also proves that no other column is
  // stored.
  ASSERT_EQ(row.size(), c.expected.size());
  for (const auto& [column, value] : c.expected) {
    ASSERT_TRUE(row.count(column)) << "column " << column << " not stored";
    // NaN compares unequal to itself, so it needs a test of its own.
    if (std::isnan(value)) {
      EXPECT_TRUE(std::isnan(row.at(column))) << "column " << column;
    } else {
      // Tolerates a few units in the last place, since expected values such as 3.0 / 7 may be
      // rounded along another path than the computed ones.
      EXPECT_DOUBLE_EQ(row.at(column), value) << "column " << column;
    }
  }
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Some cases traced: "aa bb bb bb" with idf 2.5 and 4 gives 1/4 * 2.5 = 0.625 and 3/4 * 4 = 3.
// Weights 3 and 4 have l2 norm 5 and l1 norm 7. In the repeated-key case aa moves to index 1,
// where bb already is, so both tokens count there: 2/2 * 1 = 1. A row whose norm is 0 must stay
// undivided, as 0/0 would turn its explicit zeros into NaN; likewise a NaN norm must not spread to
// the finite weight 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, WeightTest,
    ::testing::Values(
        WeightCase{"unknown tokens count in the document length", TokenMode::WordUnigrams,
                   {{"aa", 0}, {"bb", 1}}, {1, 1}, "none", false, "aa aa bb cc",
                   {{0, 0.5}, {1, 0.25}}},
        WeightCase{"combined mode: the length counts unigrams and bigrams (2k-1)",
                   TokenMode::WordUnigramsAndBigrams, {{"cat", 0}, {"cat the", 1}}, {1, 1},
                   "none", false, "cat the dog", {{0, 0.2}, {1, 0.2}}},
        WeightCase{"trigram length is n-2 over code points", TokenMode::CharTrigrams,
                   {{"\xC3\xA9t\xC3\xA9", 0}}, {1}, "none", false, "\xC3\xA9t\xC3\xA9t\xC3\xA9",
                   {{0, 2.0 / 3}}},
        WeightCase{"sublinear tf: 1 + ln k, independent of the length", TokenMode::WordUnigrams,
                   {{"aa", 0}, {"bb", 1}}, {1, 1}, "none", true, "aa bb bb bb cc dd ee",
                   {{0, 1.0}, {1, 1.0 + std::log(3.0)}}},
        WeightCase{"idf multiplies the term frequency", TokenMode::WordUnigrams,
                   {{"aa", 0}, {"bb", 1}}, {2.5, 4}, "none", false, "aa bb bb bb",
                   {{0, 0.625}, {1, 3.0}}},
        WeightCase{"l2 norm", TokenMode::WordUnigrams, {{"aa", 0}, {"bb", 1}}, {3, 4}, "l2", true,
                   "aa bb", {{0, 0.6}, {1, 0.8}}},
        WeightCase{"l1 norm", TokenMode::WordUnigrams, {{"aa", 0}, {"bb", 1}}, {3, 4}, "l1", true,
                   "aa bb", {{0, 3.0 / 7}, {1, 4.0 / 7}}},
        WeightCase{"l1 sums absolute values", TokenMode::WordUnigrams, {{"aa", 0}, {"bb", 1}},
                   {-3, 4}, "l1", true, "aa bb", {{0, -3.0 / 7}, {1, 4.0 / 7}}},
        WeightCase{"norm names are case-sensitive: 'L2' does not normalise",
                   TokenMode::WordUnigrams, {{"aa", 0}, {"bb", 1}}, {3, 4}, "L2", true, "aa bb",
                   {{0, 3.0}, {1, 4.0}}},
        WeightCase{"an empty norm name does not normalise", TokenMode::WordUnigrams,
                   {{"aa", 0}, {"bb", 1}}, {3, 4}, "", true, "aa bb", {{0, 3.0}, {1, 4.0}}},
        WeightCase{"zero idf: explicit zeros, row not normalised", TokenMode::WordUnigrams,
                   {{"aa", 0}, {"bb", 1}}, {0, 0}, "l2", false, "aa bb", {{0, 0.0}, {1, 0.0}}},
        WeightCase{"a zero weight beside others is still stored", TokenMode::WordUnigrams,
                   {{"aa", 0}, {"bb", 1}}, {0, 2}, "l1", true, "aa bb", {{0, 0.0}, {1, 1.0}}},
        WeightCase{"NaN idf propagates and leaves the row unnormalised", TokenMode::WordUnigrams,
                   {{"aa", 0}, {"bb", 1}}, {kNaN, 2}, "l2", true, "aa bb", {{0, kNaN}, {1, 2.0}}},
        WeightCase{"a repeated key: the later index replaces the earlier",
                   TokenMode::WordUnigrams, {{"aa", 0}, {"bb", 1}, {"aa", 1}}, {5, 1}, "none",
                   false, "aa bb", {{1, 1.0}}},
        WeightCase{"two terms sharing an index add their counts", TokenMode::WordUnigrams,
                   {{"aa", 0}, {"bb", 0}, {"cc", 1}}, {1, 1}, "none", false, "aa bb bb dd",
                   {{0, 0.75}}},
        WeightCase{"matching is exact and case-sensitive", TokenMode::WordUnigrams,
                   {{"Aa", 0}, {"aa", 1}, {"a", 2}, {"aaa", 3}}, {1, 1, 1, 1}, "none", false,
                   "aa", {{1, 1.0}}},
        WeightCase{"vocabulary keys that are not three code points never match a trigram",
                   TokenMode::CharTrigrams, {{"ab", 0}, {"abcd", 1}, {"abc", 2}}, {1, 1, 1},
                   "none", false, "abcd", {{2, 0.5}}}));

// Four entries hold three different keys, so V is 3. max_features is set to 1 to show that it does
// not limit the columns.
TEST(TransformTest, ColumnCountIsTheNumberOfDistinctKeys) {
  TfidfModel model = make_model({{"aa", 0}, {"bb", 1}, {"aa", 1}, {"cc", 2}}, {1, 1, 1});
  model.max_features = 1;
  const TfidfVectorizer v = make_vectorizer(std::move(model), TokenMode::WordUnigrams);
  EXPECT_EQ(v.vocabulary_size, 3u);
  EXPECT_EQ(transform_ok(v, {"aa"}).cols, 3u);
}

// Each token is unknown here, yet a row per text is still due; the matrix is 2 by 0 rather than 0
// by 0.
TEST(TransformTest, EmptyVocabularyGivesEmptyRows) {
  for (TokenMode mode : {TokenMode::WordUnigrams, TokenMode::CharTrigrams}) {
    const TfidfVectorizer v = make_vectorizer(make_model({}, {}), mode);
    const CsrMatrix m = transform_ok(v, {"some words here", ""});
    EXPECT_EQ(m.rows, 2u);
    EXPECT_EQ(m.cols, 0u);
    EXPECT_EQ(stored_entries(m), 0u);
  }
}

// Many distinct terms in one text: the per-text counts must survive growing.
TEST(TransformTest, CountsManyDistinctTermsInOneText) {
  Vocabulary vocabulary;
  std::string text;
  std::size_t length = 0;
  for (std::size_t i = 0; i < 3000; ++i) {
    // The words differ from each other because 100003 is prime and i stays below it. The leading w
    // makes even "w0" two characters long, enough for a word match.
    const std::string word = "w" + std::to_string(i * 7919 % 100003);
    // Indices run backwards, so the text meets its columns in descending order and the row must
    // still come out ascending.
    vocabulary.emplace_back(word, 2999 - i);
    // Word i occurs 1 to 4 times, which makes 750 * (1 + 2 + 3 + 4) = 7500 tokens. A count lost or
    // doubled while the tally grows changes a value.
    for (std::size_t k = 0; k < i % 4 + 1; ++k, ++length) text += word + " ";
  }
  const TfidfVectorizer v = make_vectorizer(
      make_model(vocabulary, std::vector<double>(3000, 1.0), "none"), TokenMode::WordUnigrams);
  const Row row = row_of(transform_ok(v, {text}), 0);
  ASSERT_EQ(row.size(), 3000u);
  for (std::size_t i = 0; i < 3000; ++i) {
    // With idf 1 and no norm the weight is just count / length, so exact equality is expected.
    EXPECT_EQ(row.at(2999 - i), static_cast<double>(i % 4 + 1) / length) << i;
  }
}

// The rows of a batch are those of each text alone, whatever the scheduling.
TEST(TransformTest, BatchOfOneEqualsBatchOfMany) {
  Vocabulary vocabulary;
  std::vector<double> idf;
  const std::vector<std::string> words = {"spam", "free", "offer", "meeting", "today", "zz",
                                          "\xC3\xBC" "ber", "f\xC3\xBC" "r"};
  for (const std::string& a : words) {
    // The index is the size before the entry is added, while the idf below uses the size after it:
    // "spam" gets index 0 and idf 1.37, "spam spam" index 1 and idf 1.22. Varied idf values make a
    // swapped column visible.
    vocabulary.emplace_back(a, vocabulary.size());
    idf.push_back(1.0 + 0.37 * vocabulary.size());
    for (const std::string& b : words) {
      vocabulary.emplace_back(a + " " + b, vocabulary.size());
      idf.push_back(1.0 + 0.11 * vocabulary.size());
    }
  }
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < 200; ++i) {
    std::string text;
    // Text i has i % 37 words, so texts 0, 37, 74 and so on are empty and sit between long ones.
    for (std::size_t j = 0; j < i % 37; ++j) text += words[(i * 31 + j * j) % words.size()] + " ";
    texts.push_back(text);
  }
  for (TokenMode mode : {TokenMode::WordBigrams, TokenMode::WordUnigramsAndBigrams}) {
    for (bool sublinear : {false, true}) {
      const TfidfVectorizer v = make_vectorizer(make_model(vocabulary, idf, "l2", sublinear), mode);
      const CsrMatrix batch = transform_ok(v, texts);
      ASSERT_EQ(batch.rows, texts.size());
      for (std::size_t i = 0; i < texts.size(); ++i) {
        const CsrMatrix alone = transform_ok(v, {texts[i]});
        // Rows are compared bit for bit in value, so even the order in which a norm is summed must
        // not depend on the rest of the batch.
        EXPECT_EQ(row_of(batch, i), row_of(alone, 0)) << "text " << i;
      }
    }
  }
}

// The vectorizer's own scanning (batched lookups, bigrams read in place or
// spilled, packed trigrams) must count exactly the tokens of the reference
// tokenize(): random texts over pieces that stress word boundaries and UTF-8
// decoding, long enough to cross lookup batches, with every third term
// missing from the vocabulary.
TEST(TransformTest, CountsTheTokensOfTokenize) {
  const std::vector<std::string> pieces = {
      "a", "b", "ab", " ", "  ", "\n", "-", std::string(1, '\0'), "\xC3\xA9", "\xCC\x81",
      "\xE2\x80\x8D", "\xFF", "\xE2\x82", "\xF0\x9F\x98\x80", "_", "7"};
  // The fixed seed makes the same texts on each run, so a failure can be repeated.
  std::mt19937 random(11);
  std::vector<std::string> texts;
  for (std::size_t t = 0; t < 60; ++t) {
    std::string text;
    for (std::size_t n = random() % 400; n > 0; --n) text += pieces[random() % pieces.size()];
    texts.push_back(text);
  }
  for (TokenMode mode : {TokenMode::WordUnigrams, TokenMode::WordBigrams, TokenMode::CharTrigrams,
                         TokenMode::WordUnigramsAndBigrams}) {
    std::map<std::string, std::size_t> columns;
    std::vector<std::string> dropped;
    // Splits the distinct tokens of this mode into known and dropped ones. Columns are numbered by
    // first appearance, without gaps.
    for (const std::string& text : texts) {
      for (const std::string& token : tokenize(Tokenizer{mode}, text)) {
        if (columns.count(token) || std::count(dropped.begin(), dropped.end(), token)) continue;
        // The third, sixth, ninth and later third new tokens are left out, so that unknown tokens
        // turn up among known ones in the texts.
        if ((columns.size() + dropped.size()) % 3 == 2) {
          dropped.push_back(token);
        } else {
          columns.emplace(token, columns.size());
        }
      }
    }
    // Guards against a comparison that passes because hardly any token is known.
    ASSERT_GT(columns.size(), 10u);
    const TfidfVectorizer v = make_vectorizer(
        make_model(Vocabulary(columns.begin(), columns.end()),
                   std::vector<double>(columns.size(), 1.0), "none"),
        mode);
    const CsrMatrix m = transform_ok(v, texts);
    for (std::size_t t = 0; t < texts.size(); ++t) {
      const std::vector<std::string> tokens = tokenize(Tokenizer{mode}, texts[t]);
      Row expected;
      for (const std::string& token : tokens) {
        // Dropped tokens get no column, but they stay in tokens.size(), the divisor below. A text
        // without tokens has an empty expected row, so nothing is divided by zero.
        if (columns.count(token)) expected[columns.at(token)] += 1.0;
      }
      for (auto& [column, count] : expected) count /= static_cast<double>(tokens.size());
      EXPECT_EQ(row_of(m, t), expected) << "mode " << static_cast<int>(mode) << ", text " << t;
    }
  }
}

// Vectorizers built together share one word index and are counted in one
// pass (count_text); each must still get exactly the row it gets alone, also
// when a text breaks another member's limit. Vocabularies overlap in words,
// bigrams and indices; the second unigram vocabulary has a broken term.
TEST(TransformTest, VectorizersCountedTogetherGiveTheRowsOfEachAlone) {
  const std::vector<std::string> words = {"aa", "bb", "cc", "dd", "\xC3\xA9t\xC3\xA9", "x_1",
                                          "zz"};
  std::mt19937 random(5);
  std::vector<std::string> texts = {"", "aa", "aa bb", "cc. dd\n\naa"};
  for (std::size_t t = 0; t < 40; ++t) {
    std::string text;
    for (std::size_t n = random() % 300; n > 0; --n) {
      // A comma after about one word in four puts punctuation between words, which bigrams have to
      // skip just as they skip a space.
      text += words[random() % words.size()];
      text += random() % 4 == 0 ? ", " : " ";
    }
    texts.push_back(text);
  }
  // Builds a vocabulary from tokens that really occur, keeping those whose hash modulo 5 is below
  // keep. A token gets the same verdict in each vocabulary, so a larger keep takes in what a
  // smaller one does and the members overlap. The check for duplicates keeps the indices free of
  // gaps, since a repeated key would replace its earlier index.
  const auto vocabulary = [&](TokenMode mode, std::size_t keep) {
    Vocabulary v;
    for (const std::string& text : texts) {
      for (const std::string& token : tokenize(Tokenizer{mode}, text)) {
        if (std::hash<std::string>{}(token) % 5 < keep &&
            std::none_of(v.begin(), v.end(), [&](const auto& e) { return e.first == token; })) {
          v.emplace_back(token, v.size());
        }
      }
    }
    return v;
  };
  const std::vector<TokenMode> modes = {TokenMode::WordUnigrams, TokenMode::WordBigrams,
                                        TokenMode::CharTrigrams,
                                        TokenMode::WordUnigramsAndBigrams, TokenMode::WordUnigrams};
  std::vector<TfidfModel> models;
  for (std::size_t k = 0; k < modes.size(); ++k) {
    // keep runs through 2, 3, 4, 2, 3 for the five members, so the two unigram vocabularies
    // differ.
    Vocabulary v = vocabulary(modes[k], 2 + k % 3);
    // Sized before the broken term is added. That term's index is therefore five past the idf
    // length, and also above V, which has grown by at most one.
    std::vector<double> idf(v.size());
    for (std::size_t c = 0; c < idf.size(); ++c) idf[c] = 1.0 + 0.01 * static_cast<double>(c % 17);
    if (k == 4) v.emplace_back("zz", v.size() + 5);  // broken: beyond V and the idf length
    // Member 1 uses l1 and the others l2; members 0, 2 and 4 use sublinear tf. Settings mixed up
    // between members would change the rows.
    models.push_back(make_model(v, idf, k == 1 ? "l1" : "l2", k % 2 == 0));
  }
  const std::vector<TfidfVectorizer> together = make_vectorizers(models, modes);
  // The unigram and the combined member must hold the same index; otherwise the joint pass over
  // shared words would not be what is tested.
  ASSERT_EQ(together[0].words, together[3].words);
  std::vector<const TfidfVectorizer*> pointers;
  std::vector<ColumnTally> tallies;
  for (const TfidfVectorizer& v : together) {
    pointers.push_back(&v);
    tallies.emplace_back(v.vocabulary_size);
  }
  std::vector<ColumnTally*> tally_pointers;
  // Addresses are taken in a second loop, once tallies has stopped growing, because emplace_back
  // may move the elements and leave earlier pointers dangling.
  for (ColumnTally& t : tallies) tally_pointers.push_back(&t);
  std::size_t faults = 0;
  for (std::size_t k = 0; k < modes.size(); ++k) {
    const TfidfVectorizer alone = make_vectorizer(models[k], modes[k]);
    for (std::size_t t = 0; t < texts.size(); ++t) {
      std::vector<std::size_t> tokens(modes.size());
      // One pass fills a tally and a token count for each member. The same tallies serve text
      // after text, so a count left behind would show in a later row.
      count_text(pointers, texts[t], tally_pointers, tokens);
      TfidfRow row;
      std::optional<std::string> fault;
      // Members other than k are weighed as well, since the same call filled their tallies. Only
      // the row and fault of member k are kept for the comparison.
      for (std::size_t j = 0; j < modes.size(); ++j) {
        TfidfRow other;
        const auto f = weigh_row(together[j], texts[t], tallies[j], tokens[j], other);
        if (j == k) {
          row = other;
          fault = f;
        }
      }
      const Expected<CsrMatrix> expected = transform(alone, {texts[t]});
      // A broken term of another member must not make this one fail, and its own must not go
      // unnoticed.
      ASSERT_EQ(fault.has_value(), !expected.ok()) << "vectorizer " << k << ", text " << t;
      // On a fault only the messages are compared, because the Expected holds an error and has no
      // matrix to look into.
      if (fault) {
        EXPECT_EQ(*fault, expected.error());
        ++faults;
        continue;
      }
      const RowView view = row_view(*expected, 0);
      // Columns and values are compared exactly, order included, so both paths must do the same
      // arithmetic.
      EXPECT_EQ(row.columns, std::vector<std::size_t>(view.cols, view.cols + view.size))
          << "vectorizer " << k << ", text " << t;
      EXPECT_EQ(row.values, std::vector<double>(view.values, view.values + view.size))
          << "vectorizer " << k << ", text " << t;
    }
  }
  // Only member 4 has a term beyond its limits. Without this check the test could pass with the
  // fault branch unused.
  EXPECT_GT(faults, 0u) << "no text met the broken term";
}

struct FaultCase {
  const char* why;
  TokenMode mode;
  Vocabulary vocabulary;
  std::size_t idf_length;
  std::vector<std::string> texts;
  std::string expected_error;  // empty: the call succeeds
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.why; }

class IndexFaultTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(IndexFaultTest, ReportsTheBrokenLimit) {
  const FaultCase& c = GetParam();
  // Building with a bad index succeeds; the limit is reported by transform, and only when a text
  // contains the term.
  const TfidfVectorizer v = make_vectorizer(
      make_model(c.vocabulary, std::vector<double>(c.idf_length, 1.0)), c.mode);
  const Expected<CsrMatrix> m = transform(v, c.texts);
  if (c.expected_error.empty()) {
    ASSERT_TRUE(m.ok()) << m.error();
    EXPECT_EQ(m->rows, c.texts.size());
  } else {
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error(), c.expected_error);
  }
}

// An index must be below both the idf length and the vocabulary size, and the idf length is named
// when both are broken: index 12 with idf length 10 and V = 2 reports the 10. Index 2 with idf
// length 5 and V = 2 reports the vocabulary size. The huge index is the largest 64-bit value,
// where adding 1 would wrap to 0. In "aa bb cc" the bigram comes earlier in the text, yet cc is
// reported, since unigrams are looked at first.
INSTANTIATE_TEST_SUITE_P(
    Cases, IndexFaultTest,
    ::testing::Values(
        FaultCase{"index beyond the idf length", TokenMode::WordUnigrams,
                  {{"foo", 12}, {"bar", 0}}, 10, {"bar foo"},
                  "TF-IDF vectorizer: vocabulary index 12 of term 'foo' is not below the idf "
                  "length 10"},
        FaultCase{"index below the idf length but not below V", TokenMode::WordUnigrams,
                  {{"foo", 0}, {"bar", 2}}, 5, {"bar"},
                  "TF-IDF vectorizer: vocabulary index 2 of term 'bar' is not below the "
                  "vocabulary size 2"},
        FaultCase{"index equal to the idf length", TokenMode::WordUnigrams,
                  {{"foo", 0}, {"bar", 1}, {"baz", 2}}, 2, {"baz"},
                  "TF-IDF vectorizer: vocabulary index 2 of term 'baz' is not below the idf "
                  "length 2"},
        FaultCase{"a huge index", TokenMode::WordUnigrams,
                  {{"foo", 0}, {"bar", 0xFFFFFFFFFFFFFFFFull}}, 1, {"bar"},
                  "TF-IDF vectorizer: vocabulary index 18446744073709551615 of term 'bar' is "
                  "not below the idf length 1"},
        FaultCase{"texts without the broken term are transformed", TokenMode::WordUnigrams,
                  {{"foo", 12}, {"bar", 0}}, 10, {"bar bar", "", "fo oo"}, ""},
        FaultCase{"a broken term in a later text stops the whole call", TokenMode::WordUnigrams,
                  {{"foo", 12}, {"bar", 0}}, 10, {"bar", "bar", "x foo"},
                  "TF-IDF vectorizer: vocabulary index 12 of term 'foo' is not below the idf "
                  "length 10"},
        FaultCase{"the first text with a broken term is reported", TokenMode::WordUnigrams,
                  {{"foo", 12}, {"bar", 11}, {"baz", 0}}, 10, {"baz", "bar foo", "foo"},
                  "TF-IDF vectorizer: vocabulary index 11 of term 'bar' is not below the idf "
                  "length 10"},
        FaultCase{"combined mode: a broken unigram comes before a broken bigram",
                  TokenMode::WordUnigramsAndBigrams, {{"aa bb", 7}, {"cc", 9}, {"aa", 0}}, 1,
                  {"aa bb cc"},
                  "TF-IDF vectorizer: vocabulary index 9 of term 'cc' is not below the idf "
                  "length 1"},
        FaultCase{"a broken bigram", TokenMode::WordBigrams, {{"aa bb", 7}, {"aa", 0}}, 1,
                  {"aa bb"},
                  "TF-IDF vectorizer: vocabulary index 7 of term 'aa bb' is not below the idf "
                  "length 1"},
        FaultCase{"a broken trigram", TokenMode::CharTrigrams, {{"a b", 3}, {"abc", 0}}, 5,
                  {"abc", "xa b"},
                  "TF-IDF vectorizer: vocabulary index 3 of term 'a b' is not below the "
                  "vocabulary size 2"},
        FaultCase{"an empty idf with a non-empty vocabulary", TokenMode::WordUnigrams,
                  {{"aa", 0}}, 0, {"aa"},
                  "TF-IDF vectorizer: vocabulary index 0 of term 'aa' is not below the idf "
                  "length 0"}));

// A vectorizer whose idf was cut after it was built must not be read past
// the end of the idf array.
TEST(TransformTest, IdfShortenedAfterBuildIsRejected) {
  TfidfVectorizer v =
      make_vectorizer(make_model({{"aa", 0}, {"bb", 1}}, {1.0, 1.0}), TokenMode::WordUnigrams);
  // Index 1 of bb was valid when the vectorizer was built, but one idf value is left now.
  // transform therefore has to compare against the current length and not rely on what was
  // established at build time.
  v.idf.pop_back();
  EXPECT_FALSE(transform(v, {"bb"}).ok());
}

}  // namespace
}  // namespace tarvo
