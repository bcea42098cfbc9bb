// Logistic regression scoring (base model 2 and the meta-classifier), in the
// sparse form or, with stored scaler vectors, the dense standardised form.
#pragma once

#include "modelfile/records.h"
#include "models/probability_pair.h"
#include "util/csr_matrix.h"
#include "util/expected.h"

namespace tarvo {

// The error, if any, names the broken limit ("LogisticRegressionModel: ...").
Expected<ProbabilityPairs> predict_proba(const LogisticRegressionModel& model,
                                         const CsrMatrix& matrix);

// The pair of one row (its stored entries in ascending column order, of a
// matrix `width` columns wide): what predict_proba gives for the one-row
// matrix of that row, fault included.
Expected<ProbabilityPair> predict_row(const LogisticRegressionModel& model, RowView row, std::size_t width);

}  // namespace tarvo
