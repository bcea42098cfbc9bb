// One classifier output per matrix row: (first, second) = (clean, spam).
#pragma once

#include <vector>

namespace tarvo {

struct ProbabilityPair {
  double first = 0.0;
  double second = 0.0;
};

using ProbabilityPairs = std::vector<ProbabilityPair>;

}  // namespace tarvo
