// One node of a boosted tree in the node layout of the XGBoost JSON dump.
//
// A node names a feature and a threshold and the ids of the children taken
// below the threshold (`yes`), otherwise (`no`) and for a missing value
// (`missing`), and carries those children nested in `children`; a leaf carries
// a value. Nothing ties the ids together: they need not be unique or name an
// existing child, which the walk has to survive.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarvo {

struct TreeNode {
  std::uint64_t nodeid = 0;
  std::optional<std::string> split;
  std::optional<double> split_condition;
  std::optional<std::uint64_t> yes;
  std::optional<std::uint64_t> no;
  std::optional<std::uint64_t> missing;
  std::optional<double> leaf;
  std::vector<TreeNode> children;
};

}  // namespace tarvo
