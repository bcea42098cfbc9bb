/*
 * Maps a margin to complementary probabilities; zero gives (0.5, 0.5).
 */
#include "models/probability_pair.h"

#include <cmath>

namespace tarvo {

ProbabilityPair sigmoid_pair(double z) {
  const double p = 1.0 / (std::exp(-z) + 1.0);
  return ProbabilityPair{1.0 - p, p};
}

}  // namespace tarvo
