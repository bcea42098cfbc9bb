#include "models/xgboost/flat_forest.h"

#include <algorithm>
#include <limits>

namespace tarvo {

namespace {

constexpr std::size_t kSideBySide = 8;

// The most nodes of all trees together that Node::next can index.
constexpr std::size_t kMaxFlatNodes = std::numeric_limits<std::uint32_t>::max();

// Appends the subtree at `at` of `tree`; returns its index, or nullopt when a
// walk through it could fail. `depth` gets the subtree's split count along
// its longest path.
std::optional<std::uint32_t> flatten_node(const CompiledTree& tree, std::uint32_t at,
                                          FlatForest& forest, std::uint32_t& depth) {
  // Past the indices a Node can hold, the compiled walk runs instead.
  if (forest.nodes.size() >= kMaxFlatNodes) return std::nullopt;
  const CompiledNode& source = tree.nodes[at];
  const auto index = static_cast<std::uint32_t>(forest.nodes.size());
  forest.nodes.emplace_back();
  depth = 0;
  if (source.kind == NodeKind::kLeaf) {
    forest.nodes[index].value = source.value;
    for (std::uint32_t& next : forest.nodes[index].next) next = index;
    return index;
  }
  if (source.kind != NodeKind::kSplit) return std::nullopt;
  FlatForest::Node node;
  node.value = source.value;
  node.column = source.column;
  forest.columns_read = std::max(forest.columns_read, source.column + 1);
  for (std::size_t branch = 0; branch < 3; ++branch) {
    const std::uint32_t child = source.next[branch];
    if (child == kNoTarget || child == kTargetNotFound) return std::nullopt;
    // Two branches to the same child (missing and yes, typically) share it.
    std::size_t earlier = 0;
    while (earlier < branch && source.next[earlier] != child) ++earlier;
    if (earlier < branch) {
      node.next[branch] = node.next[earlier];
      continue;
    }
    std::uint32_t child_depth = 0;
    const auto flat = flatten_node(tree, child, forest, child_depth);
    if (!flat) return std::nullopt;
    node.next[branch] = *flat;
    depth = std::max(depth, child_depth + 1);
  }
  forest.nodes[index] = node;
  return index;
}

// One step of a walk: the branch the row takes at `node`, by arithmetic.
// Either zero is a missing value; NaN fails `<` and so goes to NO. kInRow: every
// split reads a column of the row, so none needs the check.
template <bool kInRow>
inline std::uint32_t step(const FlatForest::Node& node, const double* row, std::size_t columns) {
  const std::uint64_t column = kInRow || node.column < columns ? node.column : columns;
  const double value = row[column];
  const unsigned present = value != 0.0;
  const unsigned at_or_above = !(value < node.value);
  return node.next[present + (present & at_or_above)];
}

}  // namespace

std::optional<FlatForest> flatten_trees(const std::vector<CompiledTree>& trees) {
  FlatForest forest;
  for (const CompiledTree& tree : trees) {
    std::uint32_t depth = 0;
    const auto root = flatten_node(tree, 0, forest, depth);
    if (!root) return std::nullopt;
    forest.roots.push_back(*root);
    forest.depth.push_back(depth);
  }
  return forest;
}

namespace {

// The leaf values of kCount trees from `first` on, walked side by side,
// added to `sum` in tree order. kCount is a constant so that the walks stay in
// registers.
template <std::size_t kCount, bool kInRow>
double add_trees(const FlatForest& forest, std::size_t first, const double* row,
                 std::size_t columns, double sum) {
  const FlatForest::Node* const nodes = forest.nodes.data();
  std::uint32_t at[kCount];
  std::uint32_t steps = 0;
  for (std::size_t j = 0; j < kCount; ++j) {
    at[j] = forest.roots[first + j];
    steps = std::max(steps, forest.depth[first + j]);
  }
  for (std::uint32_t s = 0; s < steps; ++s) {
    for (std::size_t j = 0; j < kCount; ++j) at[j] = step<kInRow>(nodes[at[j]], row, columns);
  }
  for (std::size_t j = 0; j < kCount; ++j) sum += nodes[at[j]].value;
  return sum;
}

}  // namespace

namespace {

template <bool kInRow>
double sum_trees(const FlatForest& forest, const double* row, std::size_t columns) {
  const std::size_t trees = forest.roots.size();
  double sum = 0.0;
  std::size_t first = 0;
  for (; first + kSideBySide <= trees; first += kSideBySide) {
    sum = add_trees<kSideBySide, kInRow>(forest, first, row, columns, sum);
  }
  for (; first < trees; ++first) sum = add_trees<1, kInRow>(forest, first, row, columns, sum);
  return sum;
}

}  // namespace

double forest_sum(const FlatForest& forest, const double* row, std::size_t columns) {
  if (forest.columns_read <= columns) return sum_trees<true>(forest, row, columns);
  return sum_trees<false>(forest, row, columns);
}

}  // namespace tarvo
