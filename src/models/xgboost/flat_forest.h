// The trees of a model whose walks can never fail, laid out to be walked
// several at a time without branches.
//
// A compiled walk (compiled_tree.h) stops at a leaf, and at every split takes
// a branch that depends on the row: a data-dependent branch per node that the
// processor mispredicts about half the time, and one long chain of dependent
// loads per tree. Here a leaf leads to itself on every branch, so each tree
// takes a fixed number of steps (its depth), and a step picks the next node
// with arithmetic instead of a jump. Eight trees are walked side by side,
// their chains overlapping, and the leaf values are summed in tree order, so
// the sum is the compiled walks' sum to the bit.
//
// Only trees that cannot warn qualify: every reachable node is a leaf or a
// split whose three branches lead to a child. A walk of such a tree writes
// nothing, which the flat walk relies on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "models/xgboost/compiled_tree.h"

namespace tarvo {

struct FlatForest {
  struct Node {
    double value = 0.0;        // the leaf value, or the split's threshold
    std::uint64_t column = 0;  // a leaf reads column 0 and ignores it
    std::uint32_t next[3] = {};  // indexed by Branch; a leaf's lead to itself
  };
  std::vector<Node> nodes;
  std::vector<std::uint32_t> roots;  // per tree
  std::vector<std::uint32_t> depth;  // per tree: splits on its longest path
  std::uint64_t columns_read = 0;    // 1 + the largest column a split reads (0 without splits)
};

// Nullopt when some walk could fail (then the compiled walk has to run).
std::optional<FlatForest> flatten_trees(const std::vector<CompiledTree>& trees);

// The leaf values of every tree for a dense row, summed in tree order from
// 0.0. `row` holds `columns` values and one more, row[columns] == 0.0, which
// a split on a column at or beyond `columns` reads.
double forest_sum(const FlatForest& forest, const double* row, std::size_t columns);

}  // namespace tarvo
