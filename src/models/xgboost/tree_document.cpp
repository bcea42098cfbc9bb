/*
 * Builds a TreeNode tree by recursive descent over a document and stops at the first fault. A node
 * is read from an object by key or from an array by position; both ways go through the same
 * per-field reader, whose children case comes back to the node reader. Faults travel up unchanged
 * as optional errors, so a message does not say which node it came from. Split names are moved out
 * along the way, which consumes the document.
 */
#include "models/xgboost/tree_document.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "modelfile/value_texts.h"

namespace tarvo {

namespace {

// Field positions, in the order an array node stores them.
enum Field : std::size_t {
  // These values index kFieldNames and the positions of an array node, so reordering them changes
  // which element fills which field.
  kNodeid, kSplit, kSplitCondition, kYes, kNo, kMissing, kLeaf, kChildren, kFieldCount
};

constexpr std::array<std::string_view, kFieldCount> kFieldNames = {
    "nodeid", "split", "split_condition", "yes", "no", "missing", "leaf", "children"};

constexpr std::string_view kNodeRecord = "struct TreeNode";
// The 8 is spelled out and has to agree with kFieldCount.
constexpr std::string_view kNodeArrayLength = "struct TreeNode with 8 elements";
constexpr std::string_view kTooManyElements = "fewer elements in array";

// A conversion step either succeeds (nullopt) or says why not.
using Fault = std::optional<Error>;

// The half of a type message that says what the document held: numbers, booleans and strings are
// passed on with their value, while arrays, objects and null are named by kind alone.
std::string found(const Document& value) {
  switch (value.kind) {
    case Document::Kind::Null: return texts::found_nil();
    case Document::Kind::Boolean: return texts::found_boolean(value.boolean);
    case Document::Kind::Unsigned: return texts::found_unsigned(value.unsigned_value);
    case Document::Kind::Signed: return texts::found_integer(value.signed_value);
    case Document::Kind::Float: return texts::found_float(value.float_value);
    case Document::Kind::String: return texts::found_string(value.string);
    case Document::Kind::Array: return texts::found_sequence();
    case Document::Kind::Object: return texts::found_map();
  }
  return texts::found_nil();
}

Fault wrong_type(const Document& value, std::string_view expected) {
  return Error{texts::invalid_type(found(value), expected)};
}

// `nodeid` (null not accepted) or one of the child ids (null means absent).
Fault read_id(const Document& value, bool null_is_absent, std::optional<std::uint64_t>& out) {
  switch (value.kind) {
    case Document::Kind::Unsigned: out = value.unsigned_value; return std::nullopt;
    // A signed number gets the invalid-value message, as a number of the wrong sort; a float or a
    // string gets the wrong-type one.
    case Document::Kind::Signed:
      return Error{texts::invalid_value(found(value), texts::kUnsignedKind)};
    case Document::Kind::Null:
      if (null_is_absent) {
        out.reset();
        return std::nullopt;
      }
      // A null `nodeid` is reported as a wrong type, just as a string would be.
      [[fallthrough]];
    default: return wrong_type(value, texts::kUnsignedKind);
  }
}

// `split_condition` or `leaf`: any number, integers converted; null is absent.
Fault read_number(const Document& value, std::optional<double>& out) {
  switch (value.kind) {
    // Integers beyond 2^53 may be rounded here.
    case Document::Kind::Unsigned: out = static_cast<double>(value.unsigned_value); break;
    case Document::Kind::Signed: out = static_cast<double>(value.signed_value); break;
    case Document::Kind::Float: out = value.float_value; break;
    case Document::Kind::Null: out.reset(); break;
    default: return wrong_type(value, texts::kFloatKind);
  }
  return std::nullopt;
}

Fault read_split(Document& value, std::optional<std::string>& out) {
  if (value.kind == Document::Kind::String) {
    out = std::move(value.string);
  } else if (value.kind == Document::Kind::Null) {
    out.reset();
  } else {
    return wrong_type(value, "a string");
  }
  return std::nullopt;
}

Fault read_node(Document& document, TreeNode& node);

Fault read_children(Document& value, std::vector<TreeNode>& out) {
  // Null is refused here, unlike for the optional scalars; a node without children leaves the key
  // out or gives an empty array.
  if (value.kind != Document::Kind::Array) return wrong_type(value, "a sequence");
  out.clear();
  out.reserve(value.array.size());
  for (Document& element : value.array) {
    // The child is filled in place, so a fault leaves it half read; tree_from_document then
    // returns the error and drops the whole tree.
    out.emplace_back();
    if (Fault fault = read_node(element, out.back())) return fault;
  }
  return std::nullopt;
}

Fault read_field(std::size_t field, Document& value, TreeNode& node) {
  switch (field) {
    case kNodeid: {
      std::optional<std::uint64_t> id;
      if (Fault fault = read_id(value, false, id)) return fault;
      // With null refused, a successful read_id has set the id, so the dereference holds.
      node.nodeid = *id;
      return std::nullopt;
    }
    case kSplit: return read_split(value, node.split);
    case kSplitCondition: return read_number(value, node.split_condition);
    case kYes: return read_id(value, true, node.yes);
    case kNo: return read_id(value, true, node.no);
    case kMissing: return read_id(value, true, node.missing);
    case kLeaf: return read_number(value, node.leaf);
    case kChildren: return read_children(value, node.children);
  }
  return std::nullopt;
}

std::optional<std::size_t> field_named(std::string_view key) {
  for (std::size_t field = 0; field < kFieldCount; ++field) {
    if (kFieldNames[field] == key) return field;
  }
  return std::nullopt;
}

Fault read_object_node(Document& document, TreeNode& node) {
  // Tracked apart from the node, since the default nodeid of 0 is also a valid id.
  bool has_nodeid = false;
  for (auto& [key, value] : document.object) {
    const std::optional<std::size_t> field = field_named(key);
    if (!field) continue;
    if (Fault fault = read_field(*field, value, node)) return fault;
    has_nodeid = has_nodeid || *field == kNodeid;
  }
  if (!has_nodeid) return Error{texts::missing_field(kFieldNames[kNodeid])};
  return std::nullopt;
}

Fault read_array_node(Document& document, TreeNode& node) {
  std::vector<Document>& elements = document.array;
  if (elements.empty()) return Error{texts::invalid_length(0, kNodeArrayLength)};
  const std::size_t fields = std::min<std::size_t>(elements.size(), kFieldCount);
  // A short array is accepted and the fields past its end stay at their defaults: [5] gives nodeid
  // 5 with no split, leaf or children.
  for (std::size_t field = 0; field < fields; ++field) {
    if (Fault fault = read_field(field, elements[field], node)) return fault;
  }
  if (elements.size() > kFieldCount) {
    return Error{texts::invalid_length(elements.size(), kTooManyElements)};
  }
  return std::nullopt;
}

Fault read_node(Document& document, TreeNode& node) {
  switch (document.kind) {
    case Document::Kind::Object: return read_object_node(document, node);
    case Document::Kind::Array: return read_array_node(document, node);
    default: return wrong_type(document, kNodeRecord);
  }
}

}  // namespace

Expected<TreeNode> tree_from_document(Document document) {
  TreeNode root;
  if (Fault fault = read_node(document, root)) return std::move(*fault);
  return root;
}

}  // namespace tarvo
