// modelfile_decode_driver RECORD FILE...
//
// Decodes each FILE ("-" for stdin) as the record RECORD (TfidfModel,
// NaiveBayesModel, LogisticRegressionModel, LinearSVMModel, XGBoostModel)
// and prints one line per file: the record as JSON, or "ERROR: <text>".
// Floats are printed with their shortest round-trip digits (NaN, Infinity
// and -Infinity as Python's json module reads them); the vocabulary is a
// list of [term, index] pairs in stored order; absent optionals are null.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>

#include "driver_io.h"
#include "modelfile/record_decoder.h"

namespace {

using tarvo::Document;

void put_float(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v < 0 ? "-Infinity" : "Infinity";
  } else {
    char buf[64];
    // Without a format argument to_chars picks the shortest digits that read back to the same
    // double; these fit easily in 64 bytes, so the error code can be ignored.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    (void)ec;
    std::string s(buf, end);
    // Whole numbers come out bare, so 1 becomes 1.0 and Python reads a float, not an int. A result
    // such as 1e+22 already has an exponent and stays as it is.
    if (s.find_first_of(".en") == std::string::npos) s += ".0";
    out += s;
  }
}

void put_string(std::string& out, const std::string& s) {
  out.push_back('"');
  // The unsigned type matters: as a signed char, a UTF-8 byte of 0x80 or above would be negative,
  // pass the test for less than 0x20 and be escaped. Here such bytes are copied unchanged.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20) {
      char buf[8];
      // JSON forbids raw control characters in strings. A line feed becomes a backslash and u000a,
      // which also keeps a record on one line; six characters and the terminator fit in buf.
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
}

void put(std::string& out, double v) { put_float(out, v); }
void put(std::string& out, std::uint64_t v) { out += std::to_string(v); }
// A char pointer would pick this overload, since pointer to bool is a standard conversion and
// beats building a std::string. Pass text as std::string.
void put(std::string& out, bool v) { out += v ? "true" : "false"; }
void put(std::string& out, const std::string& v) { put_string(out, v); }
// Declared ahead of the templates because their element calls see only the overloads above them:
// argument-dependent lookup searches Document's own namespace, not this unnamed one. For the same
// reason the order pair, vector, optional decides which nestings compile.
void put(std::string& out, const Document& d);

template <class A, class B>
void put(std::string& out, const std::pair<A, B>& p) {
  out.push_back('[');
  put(out, p.first);
  out.push_back(',');
  put(out, p.second);
  out.push_back(']');
}

template <class T>
void put(std::string& out, const std::vector<T>& v) {
  out.push_back('[');
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out.push_back(',');
    put(out, v[i]);
  }
  out.push_back(']');
}

template <class T>
void put(std::string& out, const std::optional<T>& v) {
  if (v) {
    put(out, *v);
  } else {
    out += "null";
  }
}

void put(std::string& out, const Document& d) {
  switch (d.kind) {
    case Document::Kind::Null: out += "null"; break;
    case Document::Kind::Boolean: put(out, d.boolean); break;
    // Integers are printed without a point while Float always gets a point or an exponent, so
    // integer 1 and float 1.0 stay distinct in the output.
    case Document::Kind::Unsigned: out += std::to_string(d.unsigned_value); break;
    case Document::Kind::Signed: out += std::to_string(d.signed_value); break;
    case Document::Kind::Float: put_float(out, d.float_value); break;
    case Document::Kind::String: put_string(out, d.string); break;
    case Document::Kind::Array: put(out, d.array); break;
    case Document::Kind::Object:
      out.push_back('{');
      // Members are written in stored order, and a repeated key would be written again.
      for (std::size_t i = 0; i < d.object.size(); ++i) {
        if (i) out.push_back(',');
        put_string(out, d.object[i].first);
        out.push_back(':');
        put(out, d.object[i].second);
      }
      out.push_back('}');
      break;
  }
}

// Appends "name": value for each member.
struct Obj {
  // Refers to the caller's string, which must outlive the chain of field calls. The closing brace
  // is left to the caller.
  std::string& out;
  bool first = true;
  template <class T>
  Obj& field(const char* name, const T& v) {
    // The opening brace comes with the first field, so an object needs at least one field call to
    // be well formed.
    out += first ? "{" : ",";
    first = false;
    put_string(out, name);
    out.push_back(':');
    put(out, v);
    return *this;
  }
};

// The order of the field calls is the order of the keys; the return statement adds the brace that
// Obj leaves open.
std::string json(const tarvo::TfidfModel& m) {
  std::string s;
  Obj{s}.field("vocabulary", m.vocabulary).field("idf", m.idf)
      .field("max_features", m.max_features).field("sublinear_tf", m.sublinear_tf)
      .field("norm", m.norm).field("scaler_type", m.scaler_type)
      .field("scaler_mean", m.scaler_mean).field("scaler_scale", m.scaler_scale)
      .field("scaler_min", m.scaler_min);
  return s + "}";
}

std::string json(const tarvo::NaiveBayesModel& m) {
  std::string s;
  Obj{s}.field("feature_log_prob", m.feature_log_prob)
      .field("class_log_prior", m.class_log_prior).field("classes", m.classes);
  return s + "}";
}

std::string json(const tarvo::LogisticRegressionModel& m) {
  std::string s;
  Obj{s}.field("coef", m.coef).field("intercept", m.intercept).field("classes", m.classes)
      .field("scaler_mean", m.scaler_mean).field("scaler_scale", m.scaler_scale);
  return s + "}";
}

std::string json(const tarvo::LinearSVMModel& m) {
  std::string s;
  Obj{s}.field("coef", m.coef).field("intercept", m.intercept).field("classes", m.classes);
  return s + "}";
}

std::string json(const tarvo::XGBoostModel& m) {
  std::string s;
  Obj{s}.field("trees", m.trees).field("n_estimators", m.n_estimators)
      .field("learning_rate", m.learning_rate).field("base_score", m.base_score)
      .field("classes", m.classes);
  return s + "}";
}

template <class R>
std::string report(const tarvo::Expected<R>& result) {
  // The record type R selects the json overload. A record's line starts with a brace, so the ERROR
  // prefix cannot be mistaken for one.
  return result ? json(*result) : "ERROR: " + result.error();
}

// Returns false only for an unknown record name and then leaves line untouched. A failed decode
// still returns true, with the error text in line.
bool decode_as(const std::string& record, const std::string& bytes, std::string& line) {
  if (record == "TfidfModel") line = report(tarvo::decode_tfidf_model(bytes));
  else if (record == "NaiveBayesModel") line = report(tarvo::decode_naive_bayes_model(bytes));
  else if (record == "LogisticRegressionModel")
    line = report(tarvo::decode_logistic_regression_model(bytes));
  else if (record == "LinearSVMModel") line = report(tarvo::decode_linear_svm_model(bytes));
  else if (record == "XGBoostModel") line = report(tarvo::decode_xgboost_model(bytes));
  else return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s RECORD FILE...\n", argv[0]);
    return 2;
  }
  for (int i = 2; i < argc; ++i) {
    const std::string path = argv[i];
    const std::string bytes =
        path == "-" ? tarvo::driver::read_all_stdin() : tarvo::driver::read_file(path);
    std::string line;
    // The name is checked after the file has been read, so an unreadable first file is reported
    // before an unknown record. An unknown name stops the run at the first file, before any
    // output.
    if (!decode_as(argv[1], bytes, line)) {
      std::fprintf(stderr, "unknown record %s\n", argv[1]);
      return 2;
    }
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stdout);
  }
  // Decode errors show only in the printed lines; the status stays 0, so callers must look for the
  // ERROR prefix.
  return 0;
}
