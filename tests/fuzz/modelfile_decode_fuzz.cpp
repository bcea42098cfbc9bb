// libFuzzer target for model file decoding. The first byte picks the record
// (0 TfidfModel, 1 NaiveBayesModel, 2 LogisticRegressionModel,
// 3 LinearSVMModel, 4 XGBoostModel, modulo 5); the rest is the file.
//
// Besides the sanitizers' checks: every failure carries one of the known
// texts, and a record that decodes still decodes with bytes appended.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "modelfile/record_decoder.h"

namespace {

bool known_text(const std::string& text) {
  static constexpr std::string_view kBeginnings[] = {
      "IO error while reading marker: failed to fill whole buffer",
      "IO error while reading data: failed to fill whole buffer",
      "IO error while reading data: unexpected end of file",
      "wrong msgpack marker ",
      "invalid type: ",
      "invalid value: ",
      "invalid length ",
      "string found to be invalid utf8: ",
      "missing field `",
      "duplicate field `",
      "array had incorrect length, expected ",
      "depth limit exceeded",
  };
  for (std::string_view start : kBeginnings) {
    if (text.compare(0, start.size(), start) == 0) return true;
  }
  return false;
}

template <class Decode>
void check(Decode decode, std::string_view bytes) {
  const auto result = decode(bytes);
  if (!result) {
    if (!known_text(result.error())) __builtin_trap();
    return;
  }
  std::string longer(bytes);
  longer += "\xc1\x00";
  if (!decode(longer)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0: check(tarvo::decode_tfidf_model, bytes); break;
    case 1: check(tarvo::decode_naive_bayes_model, bytes); break;
    case 2: check(tarvo::decode_logistic_regression_model, bytes); break;
    case 3: check(tarvo::decode_linear_svm_model, bytes); break;
    default: check(tarvo::decode_xgboost_model, bytes); break;
  }
  return 0;
}
