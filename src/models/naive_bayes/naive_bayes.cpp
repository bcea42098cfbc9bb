// Placeholder until the classifier lands.
#include "models/naive_bayes/naive_bayes.h"
namespace tarvo {
Expected<ProbabilityPairs> predict_proba(const NaiveBayesModel&, const CsrMatrix&) {
  return make_error("not implemented");
}
}  // namespace tarvo
