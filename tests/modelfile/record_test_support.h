// Shared pieces of the record decoder tests: sample records written in both
// shapes, and a uniform way to decode any record kind to "ok" or its error.
#pragma once

#include <cmath>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "modelfile/record_decoder.h"
#include "msgpack_writer.h"

namespace tarvo::testing {

// Selects a record kind at run time. A new enumerator needs a case in both outcome and
// sample_fields, or it falls through to their empty results.
enum class Rec { Tfidf, NaiveBayes, Logistic, Svm, XGBoost };

// The generic lambda accepts whichever result type a decoder returns and keeps only the error text
// or "ok". The decoded model is dropped, so a check of field values has to call the decoder
// itself.
inline std::string outcome(Rec rec, std::string_view bytes) {
  auto text = [](const auto& result) { return result ? std::string("ok") : result.error(); };
  switch (rec) {
    case Rec::Tfidf: return text(decode_tfidf_model(bytes));
    case Rec::NaiveBayes: return text(decode_naive_bayes_model(bytes));
    case Rec::Logistic: return text(decode_logistic_regression_model(bytes));
    case Rec::Svm: return text(decode_linear_svm_model(bytes));
    case Rec::XGBoost: return text(decode_xgboost_model(bytes));
  }
  return "";
}

// One field of a sample record: its name and its encoded value.
using SampleField = std::pair<std::string, std::string>;

inline std::string value(const Mp& mp) { return mp.bytes(); }

// The list order is part of the sample: keyed writes the names, but positional drops them, so a
// value's place here becomes its index in the array shape. Values are already encoded, so one can
// be replaced without touching the others.
inline std::vector<SampleField> sample_fields(Rec rec) {
  const std::string classes = value(Mp().array(2).str("clean").str("spam"));
  const std::string rows = value(Mp().array(2).array(2).f64(-0.5).f64(1.25).array(1).f64(3.0));
  const std::string pair = value(Mp().array(2).f64(-0.7).f64(0.1));
  switch (rec) {
    case Rec::Tfidf:
      // The map header counts written pairs, not distinct keys: "free" occurs twice, with 0 and
      // then 2, and still makes 3. The scaler fields cover a filled array, an empty array and nil.
      return {{"vocabulary",
               value(Mp().map(3).str("free").uint(0).str("money").uint(1).str("free").uint(2))},
              {"idf", value(Mp().array(3).f64(2.0).f64(1.0).f64(0.5))},
              {"max_features", value(Mp().uint(5000))},
              {"sublinear_tf", value(Mp().boolean(true))},
              {"norm", value(Mp().str("l1"))},
              {"scaler_type", value(Mp().str("standard"))},
              {"scaler_mean", value(Mp().array(2).f64(0.25).f64(-1.0))},
              {"scaler_scale", value(Mp().array(0))},
              {"scaler_min", value(Mp().nil())}};
    case Rec::NaiveBayes:
      return {{"feature_log_prob", rows}, {"class_log_prior", pair}, {"classes", classes}};
    case Rec::Logistic:
      return {{"coef", rows}, {"intercept", pair}, {"classes", classes},
              {"scaler_mean", value(Mp().array(1).f64(0.5))}, {"scaler_scale", value(Mp().nil())}};
    case Rec::Svm:
      return {{"coef", rows}, {"intercept", pair}, {"classes", classes}};
    case Rec::XGBoost: {
      // A header must be followed by exactly what it announces: here 3 pairs, the last holding 2
      // child maps of 2 pairs each. One leaf is a 64-bit float and the other a 32-bit one; -0.75
      // is exact in both widths, so widening it loses nothing.
      Mp tree;
      tree.map(3).str("nodeid").uint(0).str("split").str("f1").str("children").array(2)
          .map(2).str("nodeid").uint(1).str("leaf").f64(0.25)
          .map(2).str("nodeid").uint(2).str("leaf").f32(-0.75f);
      return {{"trees", value(Mp().array(1).raw(tree.bytes()))},
              {"n_estimators", value(Mp().uint(100))},
              {"learning_rate", value(Mp().f64(0.3))},
              {"base_score", value(Mp().f64(0.5))},
              {"classes", classes}};
    }
  }
  return {};
}

inline std::string keyed(const std::vector<SampleField>& fields) {
  Mp mp;
  // The header takes its count from the list, so a list with a field added, dropped or repeated
  // still encodes as a well-formed map.
  mp.map(fields.size());
  for (const auto& [name, bytes] : fields) mp.str(name).raw(bytes);
  return mp.bytes();
}

inline std::string positional(const std::vector<SampleField>& fields) {
  Mp mp;
  mp.array(fields.size());
  for (const auto& field : fields) mp.raw(field.second);
  return mp.bytes();
}

// Structural equality of documents (NaN never occurs: it decodes to null).
inline bool same(const Document& a, const Document& b) {
  // The value members are compared whatever the kind, so a leftover in a member the kind does not
  // use also makes two documents differ. The size checks must come first, because the loops below
  // index b by a's length.
  if (a.kind != b.kind || a.boolean != b.boolean || a.unsigned_value != b.unsigned_value ||
      a.signed_value != b.signed_value || a.float_value != b.float_value ||
      a.string != b.string || a.array.size() != b.array.size() ||
      a.object.size() != b.object.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.array.size(); ++i) {
    if (!same(a.array[i], b.array[i])) return false;
  }
  // Entries are compared by position, so the same keys in another order count as different, and
  // repeated keys have to match one by one.
  for (std::size_t i = 0; i < a.object.size(); ++i) {
    if (a.object[i].first != b.object[i].first || !same(a.object[i].second, b.object[i].second)) {
      return false;
    }
  }
  return true;
}

// std::tie holds references, so the model must outlive the returned tuple. Comparing two such
// tuples compares the models field by field.
inline auto members(const TfidfModel& m) {
  return std::tie(m.vocabulary, m.idf, m.max_features, m.sublinear_tf, m.norm, m.scaler_type,
                  m.scaler_mean, m.scaler_scale, m.scaler_min);
}
inline auto members(const NaiveBayesModel& m) {
  return std::tie(m.feature_log_prob, m.class_log_prior, m.classes);
}
inline auto members(const LogisticRegressionModel& m) {
  return std::tie(m.coef, m.intercept, m.classes, m.scaler_mean, m.scaler_scale);
}
inline auto members(const LinearSVMModel& m) { return std::tie(m.coef, m.intercept, m.classes); }

// The trees stay out of the tie and go through the Document overload of same, one by one and in
// order.
inline bool same(const XGBoostModel& a, const XGBoostModel& b) {
  if (std::tie(a.n_estimators, a.learning_rate, a.base_score, a.classes) !=
          std::tie(b.n_estimators, b.learning_rate, b.base_score, b.classes) ||
      a.trees.size() != b.trees.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.trees.size(); ++i) {
    if (!same(a.trees[i], b.trees[i])) return false;
  }
  return true;
}

}  // namespace tarvo::testing
