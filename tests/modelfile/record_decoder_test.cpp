/*
 * Runs the decoders of five record kinds and compares either the decoded members or the exact
 * error text. The first group runs once per kind: it rearranges the bytes of sample_fields and
 * expects the same record as from the plain positional form. The later groups are tables that pair
 * bytes with a text or a value, many of them built by tfidf_with, which sets one value under test
 * among valid required fields. There, outcome turns a decode into "ok" or its error text, so rows
 * that succeed and rows that fail share one comparison.
 */
#include "modelfile/record_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "record_test_support.h"

namespace tarvo {
namespace {

using testing::keyed;
using testing::members;
using testing::Mp;
using testing::outcome;
using testing::positional;
using testing::Rec;
using testing::sample_fields;
using testing::SampleField;

// These are the parameters of EachRecordTest. A kind added here also needs a case in
// expect_same_record, because the switch there has no default and a kind without a case would pass
// with nothing compared.
constexpr Rec kAllRecords[] = {Rec::Tfidf, Rec::NaiveBayes, Rec::Logistic, Rec::Svm,
                               Rec::XGBoost};

// Decodes both byte strings as the same record kind and expects equal records.
void expect_same_record(Rec rec, const std::string& a, const std::string& b) {
  switch (rec) {
    case Rec::Tfidf: {
      auto x = decode_tfidf_model(a), y = decode_tfidf_model(b);
      // ASSERT_TRUE returns from this function only, not from the calling test. That is enough as
      // long as the call stays the last statement of each test that uses it. On failure, outcome
      // decodes both inputs again to print their results.
      ASSERT_TRUE(x && y) << outcome(rec, a) << " / " << outcome(rec, b);
      EXPECT_EQ(members(*x), members(*y));
      break;
    }
    case Rec::NaiveBayes: {
      auto x = decode_naive_bayes_model(a), y = decode_naive_bayes_model(b);
      ASSERT_TRUE(x && y) << outcome(rec, a) << " / " << outcome(rec, b);
      EXPECT_EQ(members(*x), members(*y));
      break;
    }
    case Rec::Logistic: {
      auto x = decode_logistic_regression_model(a), y = decode_logistic_regression_model(b);
      ASSERT_TRUE(x && y) << outcome(rec, a) << " / " << outcome(rec, b);
      EXPECT_EQ(members(*x), members(*y));
      break;
    }
    case Rec::Svm: {
      auto x = decode_linear_svm_model(a), y = decode_linear_svm_model(b);
      ASSERT_TRUE(x && y) << outcome(rec, a) << " / " << outcome(rec, b);
      EXPECT_EQ(members(*x), members(*y));
      break;
    }
    case Rec::XGBoost: {
      auto x = decode_xgboost_model(a), y = decode_xgboost_model(b);
      ASSERT_TRUE(x && y) << outcome(rec, a) << " / " << outcome(rec, b);
      EXPECT_TRUE(testing::same(*x, *y));
      break;
    }
  }
}

// Unknown entries of every kind, which a keyed record must skip.
std::string unknown_entries(int& count) {
  Mp mp;
  // The value here is a map: "a" holds [nil, extension, {}] and the bin key "b" holds a str that
  // is not UTF-8. To reach the next entry the decoder has to follow the nesting and leave the text
  // unchecked.
  mp.str("unknown").map(2).str("a").array(3).nil().ext(1, "xy").map(0).bin("b").str("\xff");
  mp.str("Vocabulary").array(1).array(1).array(0);  // differs from a name in case only
  mp.str("\xff\xfe").ext(-1, std::string(20, 'e'));  // str key that is not UTF-8
  mp.uint(99).f64(1.0);                             // position beyond the last field
  // 300 bytes exceed the 255 that bin 8 can describe, so this value is written in the bin 16 form.
  mp.u64(std::numeric_limits<std::uint64_t>::max()).bin(std::string(300, '\xff'));
  mp.bin("bin key").str(std::string(40, 'x'));
  // Must equal the number of top-level entries written above, since the caller adds it to the
  // count of its map. One too many and the decoder would look for an entry past the end; one too
  // few and the last real field would stay unread.
  count = 6;
  return mp.bytes();
}

class EachRecordTest : public ::testing::TestWithParam<Rec> {};

TEST_P(EachRecordTest, KeyedAndPositionalShapesDecodeAlike) {
  const auto fields = sample_fields(GetParam());
  expect_same_record(GetParam(), keyed(fields), positional(fields));
}

TEST_P(EachRecordTest, KeyedEntriesInAnyOrderAmongUnknownKeys) {
  auto fields = sample_fields(GetParam());
  std::reverse(fields.begin(), fields.end());
  int unknown = 0;
  const std::string extra = unknown_entries(unknown);
  Mp mp;
  // The unknown entries come before the fields, so a skip that ends on the wrong byte also spoils
  // the fields that follow.
  mp.map(fields.size() + static_cast<std::size_t>(unknown)).raw(extra);
  for (const auto& [name, bytes] : fields) mp.str(name).raw(bytes);
  // Takes a fresh copy of the sample because the local one is reversed, and the positional form
  // depends on the declared order.
  expect_same_record(GetParam(), mp.bytes(), positional(sample_fields(GetParam())));
}

TEST_P(EachRecordTest, KeysMayNameFieldsByPositionOrAsBin) {
  const auto fields = sample_fields(GetParam());
  Mp mp;
  mp.map(fields.size());
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // The key form rotates with i: field 0 is named by the one-byte integer 0, field 1 by a
    // nine-byte uint 64, field 2 by its name as bin, and field 3 by an integer again. Three fields
    // are enough to use each form once.
    if (i % 3 == 0) mp.uint(i);
    else if (i % 3 == 1) mp.u64(i);  // a wide uint still names a position
    else mp.bin(fields[i].first);
    mp.raw(fields[i].second);
  }
  expect_same_record(GetParam(), mp.bytes(), positional(fields));
}

TEST_P(EachRecordTest, TrailingBytesAreIgnored) {
  const std::string bytes = positional(sample_fields(GetParam()));
  // The byte right after the record is the reserved marker 0xc1, which is an error wherever a
  // value is read. Equal records therefore show that decoding stops at the last field.
  expect_same_record(GetParam(), bytes + "\xc1\xff garbage", bytes);
}

// A file cut short anywhere inside a record fails with an input-ends text.
TEST_P(EachRecordTest, EveryTruncationIsAnInputError) {
  const auto fields = sample_fields(GetParam());
  for (const std::string& whole : {keyed(fields), positional(fields)}) {
    // The uncut bytes must decode first; otherwise the cuts below could fail for a reason that has
    // nothing to do with their length.
    ASSERT_EQ(outcome(GetParam(), whole), "ok");
    // Starts at 0, the empty input, and stops one short of the full size, which is the only length
    // that succeeds.
    for (std::size_t n = 0; n < whole.size(); ++n) {
      const std::string result = outcome(GetParam(), std::string_view(whole).substr(0, n));
      // rfind with position 0 can match only at the start, so a result of 0 means the text has
      // this prefix. What follows the prefix varies with the cut: "marker" when it falls between
      // values, "data" when it falls inside one.
      EXPECT_EQ(result.rfind("IO error while reading ", 0), 0u) << "cut at " << n << ": " << result;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AllRecords, EachRecordTest, ::testing::ValuesIn(kAllRecords));

TEST(RecordDecoderTest, TfidfSampleValues) {
  const auto model = decode_tfidf_model(keyed(sample_fields(Rec::Tfidf)));
  ASSERT_TRUE(model) << model.error();
  const std::vector<std::pair<std::string, std::uint64_t>> vocabulary = {
      {"free", 0}, {"money", 1}, {"free", 2}};  // stored order, repeats kept
  EXPECT_EQ(model->vocabulary, vocabulary);
  EXPECT_EQ(model->idf, (std::vector<double>{2.0, 1.0, 0.5}));
  EXPECT_EQ(model->max_features, 5000u);
  EXPECT_TRUE(model->sublinear_tf);
  EXPECT_EQ(model->norm, "l1");
  EXPECT_EQ(model->scaler_type, "standard");
  EXPECT_EQ(model->scaler_mean, (std::vector<double>{0.25, -1.0}));
  // An optional compares equal to a vector only when it holds one, so this checks that an empty
  // array counts as present. The line below checks the other state, no value at all.
  EXPECT_EQ(model->scaler_scale, std::vector<double>{});
  EXPECT_FALSE(model->scaler_min.has_value());
}

// Fields left out take their defaults or are absent, in both shapes.
TEST(RecordDecoderTest, LeftOutFieldsTakeDefaults) {
  auto fields = sample_fields(Rec::Tfidf);
  // Keeps the three required fields. In the positional shape this makes an array of three, which
  // is accepted although the full record has nine elements.
  fields.resize(3);
  for (const std::string& bytes : {keyed(fields), positional(fields)}) {
    const auto model = decode_tfidf_model(bytes);
    ASSERT_TRUE(model) << model.error();
    // The full sample holds true and "l1" for these two fields, so false and "l2" can only come
    // from the defaults.
    EXPECT_FALSE(model->sublinear_tf);
    EXPECT_EQ(model->norm, "l2");
    EXPECT_FALSE(model->scaler_type || model->scaler_mean || model->scaler_scale ||
                 model->scaler_min);
  }
  auto lr = sample_fields(Rec::Logistic);
  // Cuts between the two optional fields: scaler_mean at position 3 stays and scaler_scale at
  // position 4 goes. This shows that an array may end after any optional field, not just before
  // the first.
  lr.resize(4);
  const auto model = decode_logistic_regression_model(positional(lr));
  ASSERT_TRUE(model) << model.error();
  EXPECT_EQ(model->scaler_mean, std::vector<double>{0.5});
  EXPECT_FALSE(model->scaler_scale.has_value());
}

// A keyed TfidfModel with valid required fields where `name` holds `value`
// (added when it is not one of the three).
std::string tfidf_with(const std::string& name, const Mp& value) {
  // Each of these values is valid by itself, so an error from the finished record comes from the
  // value under test. A call for "idf" replaces the second entry, while a call for "norm" adds a
  // fourth.
  std::vector<SampleField> fields = {{"vocabulary", Mp().map(1).str("a").uint(0).bytes()},
                                     {"idf", Mp().array(1).f64(1.0).bytes()},
                                     {"max_features", Mp().uint(10).bytes()}};
  bool replaced = false;
  for (auto& field : fields) {
    if (field.first == name) {
      field.second = value.bytes();
      replaced = true;
    }
  }
  // Appending a name that is already in the list would produce a "duplicate field" error in place
  // of the one the row is after, hence the flag.
  if (!replaced) fields.emplace_back(name, value.bytes());
  return keyed(fields);
}

// Writes one byte 0x91 per level and a closing nil, so the result is depth + 1 bytes long. Callers
// that take substr(0, depth) cut off the nil and leave the innermost array waiting for whatever
// they append.
std::string nested_arrays(int depth) {
  Mp mp;
  for (int i = 0; i < depth; ++i) mp.array(1);
  return mp.nil().bytes();
}

struct ErrorCase {
  const char* why;
  Rec rec;
  std::string bytes;
  // The complete text that outcome returns, which is "ok" for the rows that must decode.
  std::string expected;
};

std::ostream& operator<<(std::ostream& os, const ErrorCase& c) { return os << c.why; }

class RecordErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(RecordErrorTest, GivesTheText) {
  EXPECT_EQ(outcome(GetParam().rec, GetParam().bytes), GetParam().expected);
}

// \xe2 opens a three-byte sequence and \x82 is a valid second byte, so the text breaks off inside
// a character that starts at index 2, right after "ok".
const std::string kBadUtf8 = "ok\xe2\x82";

// The text tells where the input ended. A number, length field or extension header that is cut
// short says "failed to fill whole buffer", as {0xdd, 0, 0} does with two of its four length
// bytes. A payload cut short says "unexpected end of file", as {0xd9, 5, 'a', 'b'} does with two
// of five bytes. A misplaced str is checked for UTF-8 before its type is reported, while a bin is
// reported by type alone. The huge map fails at its first absent key, not because of its count.
INSTANTIATE_TEST_SUITE_P(
    TopLevel, RecordErrorTest,
    ::testing::Values(
        ErrorCase{"empty file", Rec::Tfidf, "",
                  "IO error while reading marker: failed to fill whole buffer"},
        ErrorCase{"reserved byte", Rec::Tfidf, "\xc1", "wrong msgpack marker Reserved"},
        ErrorCase{"nil", Rec::Tfidf, Mp().nil().bytes(),
                  "invalid type: null, expected struct TfidfModel"},
        ErrorCase{"boolean", Rec::NaiveBayes, Mp().boolean(true).bytes(),
                  "invalid type: boolean `true`, expected struct NaiveBayesModel"},
        ErrorCase{"integer", Rec::Logistic, Mp().fixneg(-3).bytes(),
                  "invalid type: integer `-3`, expected struct LogisticRegressionModel"},
        ErrorCase{"float", Rec::Svm, Mp().f64(2.0).bytes(),
                  "invalid type: floating point `2.0`, expected struct LinearSVMModel"},
        ErrorCase{"string, escaped", Rec::XGBoost, Mp().str("a\"b\\\n").bytes(),
                  "invalid type: string \"a\\\"b\\\\\\n\", expected struct XGBoostModel"},
        ErrorCase{"string not UTF-8", Rec::Tfidf, Mp().str(kBadUtf8).bytes(),
                  "string found to be invalid utf8: incomplete utf-8 byte sequence from index 2"},
        ErrorCase{"bin", Rec::Tfidf, Mp().bin("\xff").bytes(),
                  "invalid type: byte array, expected struct TfidfModel"},
        ErrorCase{"extension", Rec::Tfidf, Mp().ext(3, "abcd").bytes(),
                  "invalid type: extension value, expected struct TfidfModel"},
        ErrorCase{"number cut short", Rec::Tfidf, Mp().raw({0xcd, 0x01}).bytes(),
                  "IO error while reading data: failed to fill whole buffer"},
        ErrorCase{"length field cut short", Rec::Tfidf, Mp().raw({0xdd, 0, 0}).bytes(),
                  "IO error while reading data: failed to fill whole buffer"},
        ErrorCase{"extension header cut short", Rec::Tfidf, Mp().raw({0xc7, 0x05}).bytes(),
                  "IO error while reading data: failed to fill whole buffer"},
        ErrorCase{"string payload cut short", Rec::Tfidf, Mp().raw({0xd9, 5, 'a', 'b'}).bytes(),
                  "IO error while reading data: unexpected end of file"},
        ErrorCase{"bin payload cut short", Rec::Tfidf, Mp().raw({0xc5, 0, 9, 'a'}).bytes(),
                  "IO error while reading data: unexpected end of file"},
        ErrorCase{"huge map count", Rec::Tfidf, Mp().map32(0xffffffffu).bytes(),
                  "IO error while reading marker: failed to fill whole buffer"}));

// A key's wire form matters as well as its value: int 8 holding 1 is refused, although an unsigned
// 1 would name the second field. As a field value, the same signed form is accepted by
// UnsignedFieldTest. Having an unknown key does not excuse a broken value, because skipping still
// reads through it: a reserved marker inside it is an error, and 0xd6 announces four payload bytes
// of which only one is there.
INSTANTIATE_TEST_SUITE_P(
    Keys, RecordErrorTest,
    ::testing::Values(
        ErrorCase{"nil key", Rec::Tfidf, Mp().map(1).nil().uint(1).bytes(),
                  "invalid type: null, expected field identifier"},
        ErrorCase{"int 8 key holding 1", Rec::Tfidf, Mp().map(1).i8(1).uint(1).bytes(),
                  "invalid type: integer `1`, expected field identifier"},
        ErrorCase{"negative key", Rec::Tfidf, Mp().map(1).fixneg(-1).uint(1).bytes(),
                  "invalid type: integer `-1`, expected field identifier"},
        ErrorCase{"float key", Rec::Tfidf, Mp().map(1).f32(1.5f).uint(1).bytes(),
                  "invalid type: floating point `1.5`, expected field identifier"},
        ErrorCase{"boolean key", Rec::Tfidf, Mp().map(1).boolean(false).uint(1).bytes(),
                  "invalid type: boolean `false`, expected field identifier"},
        ErrorCase{"array key", Rec::Tfidf, Mp().map(1).array(1).uint(1).bytes(),
                  "invalid type: sequence, expected field identifier"},
        ErrorCase{"map key", Rec::Tfidf, Mp().map(1).map(0).uint(1).bytes(),
                  "invalid type: map, expected field identifier"},
        ErrorCase{"extension key", Rec::Tfidf, Mp().map(1).ext(1, "a").uint(1).bytes(),
                  "invalid type: extension value, expected field identifier"},
        ErrorCase{"key cut short", Rec::Tfidf, Mp().map(1).raw({0xa5, 'i', 'd'}).bytes(),
                  "IO error while reading data: unexpected end of file"},
        ErrorCase{"entries run out", Rec::Tfidf, Mp().map(2).str("idf").array(0).bytes(),
                  "IO error while reading marker: failed to fill whole buffer"},
        ErrorCase{"reserved byte inside an unknown value", Rec::Tfidf,
                  Mp().map(1).str("x").array(2).nil().raw({0xc1}).bytes(),
                  "wrong msgpack marker Reserved"},
        ErrorCase{"unknown value cut short", Rec::Tfidf,
                  Mp().map(1).str("x").raw({0xd6, 1, 'a'}).bytes(),
                  "IO error while reading data: unexpected end of file"}));

// Missing fields are looked for in declared order, whatever order the map used, and a duplicate is
// reported at its key, before the value is read. A name and a position count as the same field:
// "intercept" followed by 1 is a duplicate. The replace calls overwrite the one-byte array header,
// so \x96 declares six elements over five written ones and \x9f declares fifteen over three.
// Neither input has the extra elements, yet the error is about the length and not about input that
// ends too soon.
INSTANTIATE_TEST_SUITE_P(
    FieldsAndShapes, RecordErrorTest,
    ::testing::Values(
        ErrorCase{"empty map", Rec::Tfidf, Mp().map(0).bytes(), "missing field `vocabulary`"},
        ErrorCase{"first missing in declared order", Rec::Tfidf,
                  Mp().map(1).str("max_features").uint(1).bytes(), "missing field `vocabulary`"},
        ErrorCase{"key differing in case", Rec::Tfidf,
                  Mp().map(3).str("vocabulary").map(0).str("IDF").array(0).str("max_features")
                      .uint(1).bytes(),
                  "missing field `idf`"},
        ErrorCase{"all required of three missing", Rec::Svm, Mp().map(0).bytes(),
                  "missing field `coef`"},
        ErrorCase{"duplicate by name", Rec::Svm,
                  Mp().map(2).str("coef").array(0).str("coef").array(0).bytes(),
                  "duplicate field `coef`"},
        ErrorCase{"duplicate by name and position", Rec::Svm,
                  Mp().map(2).str("intercept").array(0).uint(1).array(0).bytes(),
                  "duplicate field `intercept`"},
        ErrorCase{"duplicate after a nil optional", Rec::Logistic,
                  Mp().map(2).str("scaler_mean").nil().uint(3).nil().bytes(),
                  "duplicate field `scaler_mean`"},
        ErrorCase{"duplicate checked before its value is read", Rec::Svm,
                  Mp().map(2).str("coef").array(0).str("coef").bytes(),
                  "duplicate field `coef`"},
        ErrorCase{"empty array", Rec::Tfidf, Mp().array(0).bytes(),
                  "invalid length 0, expected struct TfidfModel with 9 elements"},
        ErrorCase{"array stops before a required field", Rec::NaiveBayes,
                  Mp().array(2).array(0).array(0).bytes(),
                  "invalid length 2, expected struct NaiveBayesModel with 3 elements"},
        ErrorCase{"array with 2 of 5", Rec::XGBoost, Mp().array(2).array(0).uint(1).bytes(),
                  "invalid length 2, expected struct XGBoostModel with 5 elements"},
        ErrorCase{"array one too long", Rec::Logistic,
                  positional(sample_fields(Rec::Logistic)).replace(0, 1, "\x96"),
                  "array had incorrect length, expected 5"},
        ErrorCase{"array too long, extra element never read", Rec::Svm,
                  positional(sample_fields(Rec::Svm)).replace(0, 1, "\x9f"),
                  "array had incorrect length, expected 3"},
        ErrorCase{"array too long for tf-idf", Rec::Tfidf,
                  positional(sample_fields(Rec::Tfidf)).replace(0, 1, "\x9a") + "\xc0",
                  "array had incorrect length, expected 9"}));

// For numbers and booleans the marker byte alone decides: a lone 0xd9 gives the wrong-marker text,
// not a cut-short one, as its length is not read. A default stands in only for a field that is
// left out, so an explicit nil is refused for sublinear_tf and norm. A negative integer for an
// unsigned is an invalid value, a float an invalid type even when it is whole, like 5.0. A bin is
// checked as UTF-8 where a string is wanted, but where an array is wanted its bytes do not matter.
INSTANTIATE_TEST_SUITE_P(
    FieldValues, RecordErrorTest,
    ::testing::Values(
        // Numbers and booleans: a str, bin, container or extension is a wrong marker.
        ErrorCase{"str for an unsigned", Rec::Tfidf, tfidf_with("max_features", Mp().str("abc")),
                  "wrong msgpack marker FixStr(3)"},
        ErrorCase{"str 8 for an unsigned, length not read", Rec::Tfidf,
                  tfidf_with("max_features", Mp().raw({0xd9})), "wrong msgpack marker Str8"},
        ErrorCase{"bin for an unsigned", Rec::Tfidf, tfidf_with("max_features", Mp().bin("1")),
                  "wrong msgpack marker Bin8"},
        ErrorCase{"array for an unsigned", Rec::Tfidf,
                  tfidf_with("max_features", Mp().array(0)), "wrong msgpack marker FixArray(0)"},
        ErrorCase{"map 16 for a boolean", Rec::Tfidf,
                  tfidf_with("sublinear_tf", Mp().raw({0xde, 0, 0})), "wrong msgpack marker Map16"},
        ErrorCase{"extension for a float", Rec::Tfidf,
                  tfidf_with("idf", Mp().array(1).ext(1, "abcd")),
                  "wrong msgpack marker FixExt4"},
        ErrorCase{"str for a float", Rec::XGBoost,
                  positional({sample_fields(Rec::XGBoost)[0], {"", Mp().uint(1).bytes()},
                              {"", Mp().str("0.3").bytes()}}),
                  "wrong msgpack marker FixStr(3)"},
        // ... anything else is an invalid type or value.
        ErrorCase{"float for an unsigned", Rec::Tfidf, tfidf_with("max_features", Mp().f64(5.0)),
                  "invalid type: floating point `5.0`, expected u64"},
        ErrorCase{"large float for an unsigned: shortest digits padded, not the exact value",
                  Rec::Tfidf, tfidf_with("max_features", Mp().f64(1.2345678901234567e19)),
                  "invalid type: floating point `12345678901234567000.0`, expected u64"},
        ErrorCase{"tiny float for an unsigned: positional, no exponent", Rec::Tfidf,
                  tfidf_with("max_features", Mp().f64(1.5e-10)),
                  "invalid type: floating point `0.00000000015`, expected u64"},
        ErrorCase{"float 32 for an unsigned, widened", Rec::Tfidf,
                  tfidf_with("max_features", Mp().f32(0.1f)),
                  "invalid type: floating point `0.10000000149011612`, expected u64"},
        ErrorCase{"negative for an unsigned", Rec::Tfidf,
                  tfidf_with("max_features", Mp().i64(-1)),
                  "invalid value: integer `-1`, expected u64"},
        ErrorCase{"negative vocabulary index", Rec::Tfidf,
                  tfidf_with("vocabulary", Mp().map(1).str("a").fixneg(-1)),
                  "invalid value: integer `-1`, expected u64"},
        ErrorCase{"nil for a required unsigned", Rec::Tfidf, tfidf_with("max_features", Mp().nil()),
                  "invalid type: null, expected u64"},
        ErrorCase{"nil for a defaulted boolean", Rec::Tfidf, tfidf_with("sublinear_tf", Mp().nil()),
                  "invalid type: null, expected a boolean"},
        ErrorCase{"nil for a defaulted string", Rec::Tfidf, tfidf_with("norm", Mp().nil()),
                  "invalid type: null, expected a string"},
        ErrorCase{"integer for a boolean", Rec::Tfidf, tfidf_with("sublinear_tf", Mp().uint(1)),
                  "invalid type: integer `1`, expected a boolean"},
        ErrorCase{"boolean for a float", Rec::Tfidf, tfidf_with("idf", Mp().array(1).boolean(true)),
                  "invalid type: boolean `true`, expected f64"},
        ErrorCase{"nil for a float", Rec::Tfidf, tfidf_with("idf", Mp().array(2).f64(1).nil()),
                  "invalid type: null, expected f64"},
        ErrorCase{"nil for an array", Rec::Tfidf, tfidf_with("idf", Mp().nil()),
                  "invalid type: null, expected a sequence"},
        ErrorCase{"map for an array", Rec::Tfidf, tfidf_with("idf", Mp().map(0)),
                  "invalid type: map, expected a sequence"},
        ErrorCase{"str for an array", Rec::Tfidf, tfidf_with("idf", Mp().str("x")),
                  "invalid type: string \"x\", expected a sequence"},
        ErrorCase{"bin for an array", Rec::Tfidf, tfidf_with("idf", Mp().bin("\xff")),
                  "invalid type: byte array, expected a sequence"},
        ErrorCase{"str not UTF-8 for an array", Rec::Tfidf, tfidf_with("idf", Mp().str("\xff")),
                  "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
        ErrorCase{"array for a map", Rec::Tfidf, tfidf_with("vocabulary", Mp().array(0)),
                  "invalid type: sequence, expected a map"},
        ErrorCase{"str not UTF-8 for a map", Rec::Tfidf,
                  tfidf_with("vocabulary", Mp().str(kBadUtf8)),
                  "string found to be invalid utf8: incomplete utf-8 byte sequence from index 2"},
        ErrorCase{"integer vocabulary key", Rec::Tfidf,
                  tfidf_with("vocabulary", Mp().map(1).uint(1).uint(1)),
                  "invalid type: integer `1`, expected a string"},
        ErrorCase{"integer for a string", Rec::Tfidf, tfidf_with("norm", Mp().uint(5)),
                  "invalid type: integer `5`, expected a string"},
        ErrorCase{"array for a string", Rec::Tfidf, tfidf_with("norm", Mp().array(0)),
                  "invalid type: sequence, expected a string"},
        ErrorCase{"extension for an optional string", Rec::Tfidf,
                  tfidf_with("scaler_type", Mp().ext(0, "x")),
                  "invalid type: extension value, expected a string"},
        ErrorCase{"str not UTF-8 for a string", Rec::Tfidf,
                  tfidf_with("norm", Mp().str("l\xc3(")),
                  "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 1"},
        ErrorCase{"bin not UTF-8 for a string", Rec::NaiveBayes,
                  positional({{"", Mp().array(0).bytes()}, {"", Mp().array(0).bytes()},
                              {"", Mp().array(1).bin("\xc3").bytes()}}),
                  "invalid value: byte array, expected a string"},
        ErrorCase{"str for an optional array", Rec::Logistic,
                  positional({{"", Mp().array(0).bytes()}, {"", Mp().array(0).bytes()},
                              {"", Mp().array(0).bytes()}, {"", Mp().str("").bytes()}}),
                  "invalid type: string \"\", expected a sequence"}));

// The level refused is the 1024th open at once. The extension row reaches it with the map, 1022
// arrays and the extension itself. The misplaced array reaches it with the record, the list of
// trees, 1020 arrays, a map and the array used as its key; with 1019 arrays the total is 1023 and
// the type error appears instead. For the tree documents, the record and the list of trees already
// take two levels, so 1021 further arrays fit and 1022 do not.
INSTANTIATE_TEST_SUITE_P(
    Nesting, RecordErrorTest,
    ::testing::Values(
        // With the record's own map, 1022 nested arrays keep 1023 open: allowed.
        ErrorCase{"1022 nested arrays in an unknown value", Rec::Svm,
                  Mp().map(4).str("x").raw(nested_arrays(1022)).str("coef").array(0)
                      .str("intercept").array(0).str("classes").array(0).bytes(),
                  "ok"},
        ErrorCase{"1023 nested arrays in an unknown value", Rec::Svm,
                  Mp().map(4).str("x").raw(nested_arrays(1023)).str("coef").array(0)
                      .str("intercept").array(0).str("classes").array(0).bytes(),
                  "depth limit exceeded"},
        ErrorCase{"an extension value is a level too", Rec::Svm,
                  Mp().map(1).str("x").raw(nested_arrays(1022).substr(0, 1022)).ext(1, "a").bytes(),
                  "depth limit exceeded"},
        ErrorCase{"checked before a misplaced array is reported", Rec::XGBoost,
                  Mp().array(1).array(1).raw(nested_arrays(1020).substr(0, 1020))
                      .map(1).array(0).bytes(),
                  "depth limit exceeded"},
        ErrorCase{"a level less reports the misplaced array", Rec::XGBoost,
                  Mp().array(1).array(1).raw(nested_arrays(1019).substr(0, 1019))
                      .map(1).array(0).bytes(),
                  "invalid type: sequence, expected a string key"},
        ErrorCase{"nested tree documents count too", Rec::XGBoost,
                  Mp().array(5).array(1).raw(nested_arrays(1022)).uint(1).f64(0.1).f64(0.5)
                      .array(0).bytes(),
                  "depth limit exceeded"},
        ErrorCase{"one level less decodes", Rec::XGBoost,
                  Mp().array(5).array(1).raw(nested_arrays(1021)).uint(1).f64(0.1).f64(0.5)
                      .array(0).bytes(),
                  "ok"}));

struct FloatCase {
  const char* why;
  std::string bytes;
  double expected;
};

class FloatFieldTest : public ::testing::TestWithParam<FloatCase> {};

TEST_P(FloatFieldTest, ConvertsToTheNearestDouble) {
  // raw puts the row's bytes in as the single element of idf, whatever number form they have.
  const auto model = decode_tfidf_model(tfidf_with("idf", Mp().array(1).raw(GetParam().bytes)));
  ASSERT_TRUE(model) << model.error();
  ASSERT_EQ(model->idf.size(), 1u);
  const double got = model->idf[0];
  // NaN compares unequal to everything, itself included, so it needs its own check.
  if (std::isnan(GetParam().expected)) {
    EXPECT_TRUE(std::isnan(got));
  } else {
    EXPECT_EQ(got, GetParam().expected);
    // -0.0 == 0.0 holds, so the equality above would miss a lost sign.
    EXPECT_EQ(std::signbit(got), std::signbit(GetParam().expected));
  }
}

// Doubles are two apart just above 2^53, so 2^53 + 1 lies midway between 2^53 and 2^53 + 2 and
// goes down to the even 9007199254740992. 2^53 + 3 lies midway between + 2 and + 4 and goes up to
// 9007199254740996. The first is written as uint 64 and the second as int 64, so both conversions
// are covered. The largest uint 64, 2^64 - 1, has no exact double and becomes 2^64.
INSTANTIATE_TEST_SUITE_P(
    Table, FloatFieldTest,
    ::testing::Values(
        FloatCase{"positive fixint", Mp().uint(1).bytes(), 1.0},
        FloatCase{"negative fixint", Mp().fixneg(-32).bytes(), -32.0},
        FloatCase{"int 8", Mp().i8(-128).bytes(), -128.0},
        FloatCase{"int 16", Mp().i16(-300).bytes(), -300.0},
        FloatCase{"uint 16", Mp().u16(65535).bytes(), 65535.0},
        FloatCase{"int 64 minimum", Mp().i64(std::numeric_limits<std::int64_t>::min()).bytes(),
                  -9223372036854775808.0},
        FloatCase{"uint 64 maximum rounds up", Mp().u64(~0ull).bytes(), 18446744073709551616.0},
        FloatCase{"2^53 + 1 ties to even", Mp().u64((1ull << 53) + 1).bytes(), 9007199254740992.0},
        FloatCase{"2^53 + 3 ties to even", Mp().i64((1ll << 53) + 3).bytes(), 9007199254740996.0},
        FloatCase{"float 32 widened exactly", Mp().f32(0.1f).bytes(), static_cast<double>(0.1f)},
        FloatCase{"float 32 NaN", Mp().f32(std::numeric_limits<float>::quiet_NaN()).bytes(),
                  std::numeric_limits<double>::quiet_NaN()},
        FloatCase{"float 64 negative zero", Mp().f64(-0.0).bytes(), -0.0},
        FloatCase{"float 64 infinity", Mp().f64(-INFINITY).bytes(), -INFINITY}));

class UnsignedFieldTest : public ::testing::TestWithParam<std::pair<std::string, std::uint64_t>> {};

TEST_P(UnsignedFieldTest, AcceptsEveryNonNegativeInteger) {
  const auto model = decode_tfidf_model(tfidf_with("max_features", Mp().raw(GetParam().first)));
  ASSERT_TRUE(model) << model.error();
  EXPECT_EQ(model->max_features, GetParam().second);
}

// A signed form is fine as long as its value is not negative. The last row lies above INT64_MAX,
// so it would come out wrong if the value passed through a signed 64-bit integer on the way.
INSTANTIATE_TEST_SUITE_P(
    Table, UnsignedFieldTest,
    ::testing::Values(std::pair{Mp().i8(5).bytes(), std::uint64_t{5}},
                      std::pair{Mp().i64(0).bytes(), std::uint64_t{0}},
                      std::pair{Mp().i64(INT64_MAX).bytes(), std::uint64_t{INT64_MAX}},
                      std::pair{Mp().u8(200).bytes(), std::uint64_t{200}},
                      std::pair{Mp().u64(~0ull).bytes(), ~std::uint64_t{0}}));

TEST(RecordDecoderTest, BinValuesHoldingUtf8AreStrings) {
  // The names are empty because array elements are told apart by place alone. Two empty arrays
  // fill the places before classes, whose first entry is a bin holding a two-byte UTF-8 character.
  const auto model = decode_naive_bayes_model(
      positional({{"", Mp().array(0).bytes()}, {"", Mp().array(0).bytes()},
                  {"", Mp().array(2).bin("cl\xc3\xa9").str("sp").bytes()}}));
  ASSERT_TRUE(model) << model.error();
  EXPECT_EQ(model->classes, (std::vector<std::string>{"cl\xc3\xa9", "sp"}));
}

TEST(RecordDecoderTest, StringsKeepNulCharacters) {
  // The length is given explicitly because construction from the bare literal would stop at the
  // NUL and hold just "a".
  const std::string with_nul("a\0b", 3);
  const auto model = decode_tfidf_model(tfidf_with("vocabulary", Mp().map(1).str(with_nul).uint(7)));
  ASSERT_TRUE(model) << model.error();
  // Stops here if nothing was stored, since the next line reads the first entry.
  ASSERT_EQ(model->vocabulary.size(), 1u);
  EXPECT_EQ(model->vocabulary[0].first, with_nul);
}

}  // namespace
}  // namespace tarvo
