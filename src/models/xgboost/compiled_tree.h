// A boosted tree compiled for scoring, and its walk over one dense row.
//
// Walking a TreeNode tree means, at every split, scanning the node's children
// for the first one whose `nodeid` equals the branch's target id. Compiling
// does those scans once at load: each split node gets, per branch, the index
// of the child the scan finds, or the reason the walk stops there (no target
// id, or no child carrying it). Children that no branch reaches are dropped.
// The compiled walk gives exactly the results and the diagnostic lines of the
// walk by ids; what it costs is a second copy of the ids and feature names,
// kept in a cold array that only the trace and the warnings read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/xgboost/tree_node.h"

namespace tarvo {

enum class NodeKind : std::uint8_t {
  kLeaf,        // has `leaf`, whatever else it has
  kIncomplete,  // no leaf, and `split` or `split_condition` absent
  kSplit,
};

// Branches in the order they are tested.
enum Branch : std::uint8_t { kMissingBranch, kYesBranch, kNoBranch };

// Special values of CompiledNode::next; real node indices stay below both.
inline constexpr std::uint32_t kNoTarget = 0xFFFFFFFFu;       // the branch names no id
inline constexpr std::uint32_t kTargetNotFound = 0xFFFFFFFEu;  // no child carries the id

// The most nodes one compiled tree may hold; compile_tree throws
// std::length_error for a larger tree (far beyond what fits in memory).
inline constexpr std::size_t kMaxCompiledNodes = kTargetNotFound;

struct CompiledNode {
  double value = 0.0;        // the leaf value, or the split's threshold
  std::uint64_t column = 0;  // split: feature_index of its feature name
  std::uint32_t next[3] = {kNoTarget, kNoTarget, kNoTarget};  // indexed by Branch
  NodeKind kind = NodeKind::kIncomplete;
};

// What only the trace and the warnings read.
struct NodeLabel {
  std::uint64_t nodeid = 0;
  std::optional<std::uint64_t> yes;
  std::optional<std::uint64_t> no;
  std::optional<std::uint64_t> missing;
  std::string split;
};

struct CompiledTree {
  std::vector<CompiledNode> nodes;  // the root first; never empty once compiled
  std::vector<NodeLabel> labels;    // labels[i] describes nodes[i]
};

CompiledTree compile_tree(const TreeNode& root);

// The leaf value reached for a dense row of `columns` values, or 0.0 when the
// walk cannot continue (after printing its warnings). A split on a column at
// or beyond `columns` reads 0.0. With `trace` on, every visited node is
// printed, indented two spaces per level.
double walk_tree(const CompiledTree& tree, const double* row, std::size_t columns, bool trace);

}  // namespace tarvo
