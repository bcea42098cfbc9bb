#include "models/logistic/logistic_regression.h"

#include <algorithm>
#include <string>
#include <vector>

#include "models/linear_scoring.h"

namespace tarvo {
namespace {

constexpr LinearFieldNames kNames{"LogisticRegressionModel", "coef", "intercept"};

// The dense input form, used when the record stores a scaler mean: the row
// is spread over all C columns and, when a scale is stored too, every
// position the two scaler vectors cover is standardised, zeros included. A
// zero scale is not guarded; IEEE division gives +-infinity or NaN. Weight
// positions past C, and row positions past the weight row, are skipped.
//
// An unstored position standardises to the same value in every row, so that
// row is computed once per call and each row starts from a copy of it; only
// the stored entries are divided per row. The values are the same bits as
// standardising the whole row each time.
class DenseRowScorer {
 public:
  DenseRowScorer(const DoubleArray& mean, const DoubleArray* scale) : mean_(mean), scale_(scale) {}

  std::optional<Error> begin_row(RowView row, std::size_t width) {
    if (standardised_zeros_.size() != width) {
      covered_ = scale_ ? std::min({width, mean_.size(), scale_->size()}) : 0;
      standardised_zeros_ = standardised_zero_row(width);
    }
    x_ = standardised_zeros_;  // same size every row: copies without allocating
    for (std::size_t j = 0; j < row.size; ++j) {
      const std::size_t c = row.cols[j];
      if (c >= width) {
        return make_error(std::string(kNames.model) + ": column " + std::to_string(c) +
                          " is beyond the matrix's " + std::to_string(width) + " columns");
      }
      const double v = row.values[j];
      x_[c] = c < covered_ ? (v - mean_[c]) / (*scale_)[c] : v;
    }
    return std::nullopt;
  }

  Expected<double> score(const LinearWeights& model, std::size_t k, double bias) const {
    if (x_.empty()) return bias;
    if (k >= model.rows.size()) return missing_weight_row_fault(model);
    const DoubleArray& w = model.rows[k];
    const std::size_t used = std::min(x_.size(), w.size());
    double z = bias;
    for (std::size_t j = 0; j < used; ++j) z += x_[j] * w[j];
    return z;
  }

 private:
  std::vector<double> standardised_zero_row(std::size_t width) const {
    std::vector<double> zeros(width, 0.0);
    for (std::size_t k = 0; k < covered_; ++k) zeros[k] = (0.0 - mean_[k]) / (*scale_)[k];
    return zeros;
  }

  const DoubleArray& mean_;
  const DoubleArray* scale_;
  std::size_t covered_ = 0;  // leading positions both scaler vectors reach
  std::vector<double> standardised_zeros_;
  std::vector<double> x_;
};

LinearWeights weights_of(const LogisticRegressionModel& model) {
  return {kNames, model.coef, model.intercept, model.classes.size()};
}

// Scores with the form the record asks for: run(scorer).
template <class Run>
auto with_scorer(const LogisticRegressionModel& model, Run&& run) {
  if (!model.scaler_mean) {
    SparseRowScorer scorer;
    return run(scorer);
  }
  DenseRowScorer scorer(*model.scaler_mean, model.scaler_scale ? &*model.scaler_scale : nullptr);
  return run(scorer);
}

}  // namespace

// Without a scaler mean the row is scored from its stored entries alone, and
// a stored column past the weight row is a fault; with one, the dense form
// skips such a column instead. The same record and row can therefore fault
// in one form and score in the other.
Expected<ProbabilityPairs> predict_proba(const LogisticRegressionModel& model,
                                         const CsrMatrix& matrix) {
  return with_scorer(model, [&](auto& scorer) {
    return predict_matrix(weights_of(model), matrix, scorer, kByWeightRows);
  });
}

Expected<ProbabilityPair> predict_row(const LogisticRegressionModel& model, RowView row,
                                      std::size_t width) {
  return with_scorer(model, [&](auto& scorer) {
    return predict_one_row(weights_of(model), row, width, scorer, kByWeightRows);
  });
}

}  // namespace tarvo
