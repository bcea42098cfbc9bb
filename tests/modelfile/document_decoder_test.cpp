/*
 * Decodes MessagePack bytes into a Document tree and compares it as one string, either the
 * rendered tree or the error text. Each table row holds the bytes and that string, so
 * decode_document, render and a single comparison serve accepted values and failures alike. The Mp
 * writer lets a row choose the exact wire form. The last test goes in through decode_xgboost_model
 * instead, to check a tree carried by a whole record.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "modelfile/field_values.h"
#include "record_test_support.h"

namespace tarvo {
namespace {

using testing::Mp;
using Kind = Document::Kind;

Expected<Document> decode_document(std::string_view bytes) {
  msgpack::Reader r(bytes);
  Document d;
  // decode_value reports failure by its bool and leaves the text in the reader, so the error has
  // to be fetched from r.
  if (!msgpack::decode_value(r, d)) return make_error(r.error());
  return d;
}

// A compact rendering to compare whole documents in one line:
// n, b:true, u:5, i:-3, f:1.5, s:"x", [..], {k=..}
std::string render(const Document& d) {
  switch (d.kind) {
    case Kind::Null: return "n";
    case Kind::Boolean: return d.boolean ? "b:true" : "b:false";
    case Kind::Unsigned: return "u:" + std::to_string(d.unsigned_value);
    case Kind::Signed: return "i:" + std::to_string(d.signed_value);
    case Kind::Float: {
      // 17 significant digits tell any two doubles apart, so a widened float 32 shows up as
      // 0.10000000149011612 and not 0.1. The longest output, such as f:-1.2345678901234567e-308,
      // is 26 characters and fits with its terminator.
      char buf[32];
      std::snprintf(buf, sizeof buf, "f:%.17g", d.float_value);
      return buf;
    }
    case Kind::String: return "s:\"" + d.string + "\"";
    case Kind::Array: {
      std::string s = "[";
      for (std::size_t i = 0; i < d.array.size(); ++i) s += (i ? "," : "") + render(d.array[i]);
      return s + "]";
    }
    case Kind::Object: {
      std::string s = "{";
      // Members are printed in stored order with no sorting here, so the expected strings also
      // check the order the decoder left them in.
      for (std::size_t i = 0; i < d.object.size(); ++i) {
        s += (i ? "," : "") + d.object[i].first + "=" + render(d.object[i].second);
      }
      return s + "}";
    }
  }
  return "?";
}

struct DocCase {
  const char* why;
  std::string bytes;
  std::string expected;  // the rendering, or the error text
};

// gtest prints a parameter through this operator, so a failing row shows its reason instead of raw
// bytes.
std::ostream& operator<<(std::ostream& os, const DocCase& c) { return os << c.why; }

class DocumentTest : public ::testing::TestWithParam<DocCase> {};

TEST_P(DocumentTest, Decodes) {
  const auto doc = decode_document(GetParam().bytes);
  EXPECT_EQ(doc ? render(*doc) : doc.error(), GetParam().expected);
}

// In the map of four entries, yes is given as 1 and later as 3, so three members remain and yes
// holds 3. The bin key leaf passes only because a str key came first; the Failures table has the
// same key refused in front.
INSTANTIATE_TEST_SUITE_P(
    Values, DocumentTest,
    ::testing::Values(
        DocCase{"nil", Mp().nil().bytes(), "n"},
        DocCase{"boolean", Mp().boolean(false).bytes(), "b:false"},
        DocCase{"uint 64", Mp().u64(~0ull).bytes(), "u:18446744073709551615"},
        DocCase{"int 8 holding 5 is unsigned", Mp().i8(5).bytes(), "u:5"},
        DocCase{"negative", Mp().i64(INT64_MIN).bytes(), "i:-9223372036854775808"},
        DocCase{"float 32 widened", Mp().f32(0.1f).bytes(), "f:0.10000000149011612"},
        DocCase{"NaN is null", Mp().f64(std::nan("")).bytes(), "n"},
        DocCase{"infinity is null", Mp().f32(-INFINITY).bytes(), "n"},
        DocCase{"string", Mp().str("split").bytes(), "s:\"split\""},
        DocCase{"nested", Mp().array(3).array(0).map(0).array(1).uint(1).bytes(), "[[],{},[u:1]]"},
        DocCase{"keys sorted, later value wins",
                Mp().map(4).str("yes").uint(1).str("b").uint(2).str("yes").uint(3).str("a").nil()
                    .bytes(),
                "{a=n,b=u:2,yes=u:3}"},
        DocCase{"bin key after the first taken as its text",
                Mp().map(2).str("nodeid").uint(0).bin("leaf").f64(0.5).bytes(),
                "{leaf=f:0.5,nodeid=u:0}"}));

// The wording for a bad key depends on its place: integer 1 is refused with "a string key" when
// first and "a string" when later. The byte \xc0 cannot start a UTF-8 sequence, so it is invalid;
// \xe2\x82 begins a three-byte one and stops early, so it is incomplete.
INSTANTIATE_TEST_SUITE_P(
    Failures, DocumentTest,
    ::testing::Values(
        DocCase{"bin value", Mp().bin("x").bytes(),
                "invalid type: byte array, expected any valid JSON value"},
        DocCase{"extension value", Mp().array(1).ext(5, "ab").bytes(),
                "invalid type: extension value, expected any valid JSON value"},
        DocCase{"string not UTF-8", Mp().str("a\xc0").bytes(),
                "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 1"},
        DocCase{"bin as the first key", Mp().map(1).bin("leaf").f64(0.5).bytes(),
                "invalid type: byte array, expected a string key"},
        DocCase{"integer as the first key", Mp().map(1).uint(1).nil().bytes(),
                "invalid type: integer `1`, expected a string key"},
        DocCase{"integer as a later key", Mp().map(2).str("a").nil().uint(1).nil().bytes(),
                "invalid type: integer `1`, expected a string"},
        DocCase{"nil as a later key", Mp().map(2).str("a").nil().nil().nil().bytes(),
                "invalid type: null, expected a string"},
        DocCase{"bin not UTF-8 as a later key", Mp().map(2).str("a").nil().bin("\xff").nil().bytes(),
                "invalid value: byte array, expected a string"},
        DocCase{"str key not UTF-8", Mp().map(1).str("\xe2\x82").nil().bytes(),
                "string found to be invalid utf8: incomplete utf-8 byte sequence from index 0"},
        DocCase{"reserved byte", Mp().array(1).raw({0xc1}).bytes(), "wrong msgpack marker Reserved"},
        DocCase{"cut short", Mp().map(1).str("a").bytes(),
                "IO error while reading marker: failed to fill whole buffer"}));

// Trees reach the record as documents, in order, through XGBoostModel.
TEST(DocumentTest, TreesOfAnXGBoostModel) {
  const auto fields = testing::sample_fields(testing::Rec::XGBoost);
  const auto model = decode_xgboost_model(testing::keyed(fields));
  ASSERT_TRUE(model) << model.error();
  // An ASSERT, because trees[0] below would be out of range on an empty list.
  ASSERT_EQ(model->trees.size(), 1u);
  EXPECT_EQ(render(model->trees[0]),
            "{children=[{leaf=f:0.25,nodeid=u:1},{leaf=f:-0.75,nodeid=u:2}],"
            "nodeid=u:0,split=s:\"f1\"}");
}

}  // namespace
}  // namespace tarvo
