// Multinomial naive Bayes scoring (base model 1).
#pragma once

#include "modelfile/records.h"
#include "models/probability_pair.h"
#include "util/csr_matrix.h"
#include "util/expected.h"

namespace tarvo {

// The error, if any, names the broken limit ("NaiveBayesModel: ...").
Expected<ProbabilityPairs> predict_proba(const NaiveBayesModel& model, const CsrMatrix& matrix);

// The pair of one row (its stored entries in ascending column order, of a
// matrix `width` columns wide): what predict_proba gives for the one-row
// matrix of that row, fault included.
Expected<ProbabilityPair> predict_row(const NaiveBayesModel& model, RowView row, std::size_t width);

}  // namespace tarvo
