/*
 * Turns a tree whose branches name child ids into one whose branches hold array indices, then
 * follows those indices for a row. Compilation is recursive and depth first: a node takes its slot
 * before its children take theirs, so the root sits at 0 and a child's index is larger than its
 * parent's, which is why a walk always ends. Nodes and labels grow in step and share indices;
 * scoring reads the nodes, while the labels supply the ids and names for printed lines.
 */
#include "models/xgboost/compiled_tree.h"

#include <stdexcept>
#include <string_view>

#include "models/xgboost/feature_index.h"
#include "util/diagnostics.h"
#include "util/number_format.h"

namespace tarvo {

namespace {

// The target id of each branch: MISSING falls back to `yes`.
std::optional<std::uint64_t> branch_target(const NodeLabel& label, Branch branch) {
  // An absent `missing` takes `yes`, so yes=3 alone sends a missing value to 3. A `missing` id
  // that is present but matches no child gets no such fallback. Compilation and the trace both ask
  // here, so the printed id is the one that was searched for.
  switch (branch) {
    case kMissingBranch: return label.missing ? label.missing : label.yes;
    case kYesBranch: return label.yes;
    case kNoBranch: return label.no;
  }
  return std::nullopt;
}

constexpr std::size_t kNoChild = static_cast<std::size_t>(-1);

// The child the walk takes for `target`: the first one carrying that id.
std::size_t first_child_with_id(const TreeNode& node, std::uint64_t target) {
  for (std::size_t child = 0; child < node.children.size(); ++child) {
    if (node.children[child].nodeid == target) return child;
  }
  return kNoChild;
}

// A leaf value wins over split fields, and a leaf's children are not compiled. A node with neither
// a leaf nor a full split keeps the default kIncomplete, where the walk gives up.
std::uint32_t compile_node(const TreeNode& source, CompiledTree& tree) {
  if (tree.nodes.size() >= kMaxCompiledNodes) throw std::length_error("boosted tree too large");
  // The slot is taken before the recursion. The node is built in a local and labels are reached by
  // index, since appending children may reallocate both vectors.
  const auto at = static_cast<std::uint32_t>(tree.nodes.size());
  tree.nodes.emplace_back();
  tree.labels.push_back(NodeLabel{source.nodeid, source.yes, source.no, source.missing, {}});
  CompiledNode node;
  if (source.leaf) {
    node.kind = NodeKind::kLeaf;
    node.value = *source.leaf;
  } else if (source.split && source.split_condition) {
    node.kind = NodeKind::kSplit;
    node.value = *source.split_condition;
    node.column = feature_index(*source.split);
    tree.labels[at].split = *source.split;
    std::size_t reached[3] = {kNoChild, kNoChild, kNoChild};
    // With missing=1, yes=1, no=2 and leaf children 1 and 2 under the root, missing compiles the
    // first child as node 1, yes copies that index, and no compiles the second child as node 2.
    for (std::size_t branch = 0; branch < 3; ++branch) {
      const auto target = branch_target(tree.labels[at], static_cast<Branch>(branch));
      if (!target) continue;  // next stays kNoTarget
      reached[branch] = first_child_with_id(source, *target);
      if (reached[branch] == kNoChild) {
        node.next[branch] = kTargetNotFound;
        continue;
      }
      // A child reached by two branches (missing == yes, typically) is
      // compiled once.
      std::size_t earlier = 0;
      while (earlier < branch && reached[earlier] != reached[branch]) ++earlier;
      node.next[branch] = earlier < branch
                              ? node.next[earlier]
                              : compile_node(source.children[reached[branch]], tree);
    }
  }
  tree.nodes[at] = node;  // children were appended behind it meanwhile
  return at;
}

// U+2192 RIGHTWARDS ARROW in UTF-8.
constexpr std::string_view kArrow = "\xE2\x86\x92";

// "Some(7)" / "None": a fixed trace text that readers of the trace rely on.
std::string id_text(const std::optional<std::uint64_t>& id) {
  return id ? "Some(" + std::to_string(*id) + ")" : std::string("None");
}

void trace_leaf(const NodeLabel& label, double leaf, std::size_t depth) {
  write_diagnostic_line(std::string(2 * depth, ' ') + "Node " + std::to_string(label.nodeid) +
                        ": LEAF = " + format_fixed6(leaf));
}

void trace_split(const NodeLabel& label, const CompiledNode& node, double value, Branch branch,
                 std::size_t depth) {
  const std::string indent(2 * depth, ' ');
  write_diagnostic_line(indent + "Node " + std::to_string(label.nodeid) + ":");
  write_diagnostic_line(indent + "  Split on " + label.split + " (idx=" +
                        std::to_string(node.column) + ")");
  write_diagnostic_line(indent + "  Feature value: " + format_fixed6(value));
  write_diagnostic_line(indent + "  Threshold: " + format_fixed6(node.value));
  write_diagnostic_line(indent + "  yes=" + id_text(label.yes) + ", no=" + id_text(label.no) +
                        ", missing=" + id_text(label.missing));
  // Indexed by Branch, so the order must follow the enum.
  static constexpr std::string_view kBranchText[3] = {
      " MISSING branch (feature is 0.0/sparse) ", " YES branch (val < threshold) ",
      " NO branch (val >= threshold) "};
  std::string line = indent + "  ";
  line.append(kArrow).append(kBranchText[branch]).append(kArrow);
  line += " Node " + id_text(branch_target(label, branch));
  write_diagnostic_line(line);
}

void warn_fallback() {
  write_diagnostic_line("WARNING: XGBoost tree traversal failed - returning 0.0 fallback");
}

void warn_child_not_found(std::uint64_t target) {
  write_diagnostic_line("WARNING: XGBoost tree traversal failed - child node " +
                        std::to_string(target) + " not found");
}

}  // namespace

CompiledTree compile_tree(const TreeNode& root) {
  CompiledTree tree;
  compile_node(root, tree);
  return tree;
}

double walk_tree(const CompiledTree& tree, const double* row, std::size_t columns, bool trace) {
  std::uint32_t at = 0;
  for (std::size_t depth = 0;; ++depth) {
    const CompiledNode& node = tree.nodes[at];
    if (node.kind == NodeKind::kLeaf) {
      if (trace) trace_leaf(tree.labels[at], node.value, depth);
      return node.value;
    }
    if (node.kind == NodeKind::kIncomplete) {
      warn_fallback();
      return 0.0;
    }
    // A column past the row yields 0.0, which the next test sends down the missing branch.
    const double value = node.column < columns ? row[node.column] : 0.0;
    // Either zero is a missing value; NaN fails `<` and so goes to NO.
    const Branch branch =
        value == 0.0 ? kMissingBranch : (value < node.value ? kYesBranch : kNoBranch);
    // Printed before the target is checked, so a step that fails still shows its split.
    if (trace) trace_split(tree.labels[at], node, value, branch, depth);
    const std::uint32_t next = node.next[branch];
    if (next == kNoTarget || next == kTargetNotFound) {
      // kTargetNotFound is stored only where a target id existed, so the dereference holds. An
      // absent id prints just the fallback warning.
      if (next == kTargetNotFound) warn_child_not_found(*branch_target(tree.labels[at], branch));
      warn_fallback();
      return 0.0;
    }
    at = next;
  }
}

}  // namespace tarvo
