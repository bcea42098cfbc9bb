// One classifier output per matrix row: (first, second) = (clean, spam).
#pragma once

#include <vector>

namespace tarvo {

struct ProbabilityPair {
  double first = 0.0;
  double second = 0.0;
};

using ProbabilityPairs = std::vector<ProbabilityPair>;

// (1 - p, p) with p = 1 / (exp(-z) + 1): the logistic models and the boosted
// trees map their margin z through this one expression. Far from zero the
// exponential overflows or underflows, which gives exactly (1, 0) or (0, 1).
ProbabilityPair sigmoid_pair(double z);

}  // namespace tarvo
