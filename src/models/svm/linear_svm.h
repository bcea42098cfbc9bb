// Linear SVM scoring (base model 3): sigmoid of the decision value, or a
// softmax over several weight rows.
#pragma once

#include "modelfile/records.h"
#include "models/probability_pair.h"
#include "util/csr_matrix.h"
#include "util/expected.h"

namespace tarvo {

// The error, if any, names the broken limit ("LinearSVMModel: ...").
Expected<ProbabilityPairs> predict_proba(const LinearSVMModel& model, const CsrMatrix& matrix);

// The pair of one row (its stored entries in ascending column order, of a
// matrix `width` columns wide): what predict_proba gives for the one-row
// matrix of that row, fault included.
Expected<ProbabilityPair> predict_row(const LinearSVMModel& model, RowView row, std::size_t width);

}  // namespace tarvo
