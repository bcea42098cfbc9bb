#include "ensemble/text_by_text_stack.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <variant>
#include <vector>

namespace tarvo {
namespace {

// A few texts of every kind of token, long enough for several lookup batches.
std::vector<std::string> sample_texts() {
  std::vector<std::string> texts;
  for (int i = 0; i < 24; ++i) {
    std::string text = "Subject: offer " + std::to_string(i) + "\n\n";
    for (int j = 0; j < 40 + 13 * i; ++j) {
      text += j % 7 == 0 ? "FREE money now!!! " : "please see the attached report, \xC3\xA9t\xC3\xA9 ";
    }
    texts.push_back(text);
  }
  return texts;
}

bool same_pairs(const ProbabilityPairs& a, const ProbabilityPairs& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof a[0]) == 0;
}

// Scratch is kept between calls, also after a call in which every text
// failed: a later call gives the pairs of a fresh ensemble, to the bit.
TEST(TextByTextStack, ScratchKeptAfterAFailedCallGivesTheSamePairs) {
  auto loaded = load_ensemble(TARVO_DEFAULT_MODEL_DIR);
  ASSERT_TRUE(loaded) << loaded.error();
  const Ensemble& model = *loaded;
  ASSERT_TRUE(model.quiet);
  const std::vector<std::string> owned = sample_texts();
  const std::vector<std::string_view> texts(owned.begin(), owned.end());
  const std::optional<StackResult> expected = run_text_by_text(model, texts);
  ASSERT_TRUE(expected.has_value());

  // Every text now fails at the first model, after all four slots counted it.
  Ensemble broken = model;
  broken.scratch_cache = make_text_scratch_cache();
  std::get<NaiveBayesModel>(broken.slots[0].classifier).feature_log_prob[1].pop_back();
  EXPECT_FALSE(run_text_by_text(broken, texts).has_value());

  broken.slots[0].classifier = model.slots[0].classifier;
  const std::optional<StackResult> again = run_text_by_text(broken, texts);
  ASSERT_TRUE(again.has_value());
  for (std::size_t k = 0; k < 4; ++k) EXPECT_TRUE(same_pairs(again->base[k], expected->base[k])) << k;
  EXPECT_TRUE(same_pairs(again->meta, expected->meta));
}

}  // namespace
}  // namespace tarvo
