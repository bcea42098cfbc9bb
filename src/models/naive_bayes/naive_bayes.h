// Multinomial naive Bayes scoring (base model 1).
#pragma once

#include "modelfile/records.h"
#include "models/probability_pair.h"
#include "util/csr_matrix.h"
#include "util/expected.h"

namespace tarvo {

// The error, if any, names the broken limit ("NaiveBayesModel: ...").
Expected<ProbabilityPairs> predict_proba(const NaiveBayesModel& model, const CsrMatrix& matrix);

}  // namespace tarvo
