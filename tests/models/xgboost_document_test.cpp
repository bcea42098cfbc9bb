// Conversion of tree documents into TreeNode trees: what converts to what,
// and which reader message a misfit document gives.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "models/xgboost/xgboost_model.h"
#include "xgboost_test_support.h"

namespace tarvo {
namespace {

using namespace trees_test;

// Wraps tree documents in an otherwise fixed model record. KeepsOrderAndCarriesTheRecordFields
// compares these scalars and class names with what comes out, so changing a value here means
// changing it there.
Expected<PreparedXGBoostModel> prepare(std::vector<Document> trees) {
  XGBoostModel model;
  model.trees = std::move(trees);
  model.n_estimators = 7;
  model.learning_rate = 0.3;
  model.base_score = 0.25;
  model.classes = {"clean", "spam"};
  return prepare_trees(std::move(model));
}

// Field-by-field equality, children included, so a failure names the field.
void expect_same_tree(const TreeNode& got, const TreeNode& want, const std::string& path) {
  // Each recursion level adds its own trace, so a mismatch in the root's second child is reported
  // with both "root" and "root/1".
  SCOPED_TRACE(path);
  EXPECT_EQ(got.nodeid, want.nodeid);
  EXPECT_EQ(got.split, want.split);
  EXPECT_EQ(got.split_condition, want.split_condition);
  EXPECT_EQ(got.yes, want.yes);
  EXPECT_EQ(got.no, want.no);
  EXPECT_EQ(got.missing, want.missing);
  EXPECT_EQ(got.leaf, want.leaf);
  // This must stop the call: the loop below indexes want.children with the size of got.children.
  // ASSERT leaves just the current call, so the caller still goes on to the remaining siblings.
  ASSERT_EQ(got.children.size(), want.children.size());
  for (std::size_t i = 0; i < got.children.size(); ++i) {
    expect_same_tree(got.children[i], want.children[i], path + "/" + std::to_string(i));
  }
}

struct ConvertCase {
  const char* why;
  Document document;
  TreeNode expected;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to sit in the namespace
// of ConvertCase. It then prints the reason instead of the raw bytes of the struct.
void PrintTo(const ConvertCase& c, std::ostream* os) { *os << c.why; }

class ConvertsTo : public ::testing::TestWithParam<ConvertCase> {};

TEST_P(ConvertsTo, OneTree) {
  const ConvertCase& c = GetParam();
  Expected<PreparedXGBoostModel> prepared = prepare({c.document});
  // The ASSERTs come before the dereference and the index, since a failed conversion holds no
  // model to look into.
  ASSERT_TRUE(prepared.ok()) << prepared.error();
  ASSERT_EQ(prepared->trees.size(), 1u);
  expect_same_tree(prepared->trees[0], c.expected, "root");
}

// Builds nodes that leaf_node and split_node can't express, such as one with both a split and a
// leaf, or one with nothing but an id. fill is a plain function pointer, so a lambda passed here
// can't capture; its values must be written out inside it.
TreeNode node_with(std::uint64_t id, void (*fill)(TreeNode&)) {
  TreeNode n;
  n.nodeid = id;
  fill(n);
  return n;
}

// A node is accepted in two shapes: an object goes by key, an array by position (nodeid, split,
// split_condition, yes, no, missing, leaf, children). A short array leaves the rest at their
// defaults, so the seven-element child ending in -0.5 is a leaf without children. In the nested
// case the children are stored as 1 then 2 while yes is 2, which shows that branch ids do not
// reorder them.
INSTANTIATE_TEST_SUITE_P(
    Documents, ConvertsTo,
    ::testing::Values(
        ConvertCase{"a bare leaf is a one-node tree",
                    object_doc({{"nodeid", uint_doc(3)}, {"leaf", float_doc(-0.5)}}),
                    leaf_node(3, -0.5)},
        ConvertCase{"unknown keys are skipped whatever they hold",
                    object_doc({{"nodeid", uint_doc(0)},
                                {"leaf", float_doc(1.5)},
                                {"depth", string_doc("x")},
                                {"Nodeid", int_doc(-1)},
                                {"extra", array_doc({object_doc({{"children", null_doc()}})})},
                                {"zzz", bool_doc(true)}}),
                    leaf_node(0, 1.5)},
        ConvertCase{"integer numbers become floats",
                    object_doc({{"nodeid", uint_doc(0)},
                                {"split", string_doc("f1")},
                                {"split_condition", uint_doc(1)},
                                {"leaf", int_doc(-2)}}),
                    node_with(0,
                              [](TreeNode& n) {
                                // Split and leaf are both kept on one node; conversion does not
                                // choose between them. The unsigned 1 and the signed -2 arrive as
                                // 1.0 and -2.0.
                                n.split = "f1";
                                n.split_condition = 1.0;
                                n.leaf = -2.0;
                              })},
        ConvertCase{"null means absent (a NaN leaf arrives as null: no longer a leaf)",
                    object_doc({{"nodeid", uint_doc(0)},
                                {"split", null_doc()},
                                {"split_condition", null_doc()},
                                {"yes", null_doc()},
                                {"no", null_doc()},
                                {"missing", null_doc()},
                                {"leaf", null_doc()}}),
                    node_with(0, [](TreeNode&) {})},
        ConvertCase{"a full split with nested children in stored order",
                    object_doc({{"nodeid", uint_doc(0)},
                                {"split", string_doc("f12")},
                                {"split_condition", float_doc(0.25)},
                                {"yes", uint_doc(2)},
                                {"no", uint_doc(1)},
                                {"missing", uint_doc(2)},
                                {"children",
                                 array_doc({object_doc({{"nodeid", uint_doc(1)},
                                                        {"leaf", float_doc(0.5)}}),
                                            array_doc({uint_doc(2), null_doc(), null_doc(),
                                                       null_doc(), null_doc(), null_doc(),
                                                       float_doc(-0.5)})})}}),
                    split_node(0, "f12", 0.25, 2, 1, 2, {leaf_node(1, 0.5), leaf_node(2, -0.5)})},
        ConvertCase{"an array node of one element takes every default",
                    array_doc({uint_doc(9)}), node_with(9, [](TreeNode&) {})},
        ConvertCase{"an array node of eight elements fills every field",
                    array_doc({uint_doc(4), string_doc("f0"), float_doc(-1.0), uint_doc(5),
                               uint_doc(6), uint_doc(5), float_doc(2.0),
                               array_doc({array_doc({uint_doc(5)})})}),
                    node_with(4,
                              [](TreeNode& n) {
                                n.split = "f0";
                                n.split_condition = -1.0;
                                n.yes = 5;
                                n.no = 6;
                                n.missing = 5;
                                n.leaf = 2.0;
                                // The child document is a one-element array holding 5, so just its
                                // nodeid is set.
                                n.children = {node_with(5, [](TreeNode&) {})};
                              })}));

struct FailCase {
  const char* why;
  Document document;
  std::string message;  // after "Failed to deserialize tree: "
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.why; }

class FailsWith : public ::testing::TestWithParam<FailCase> {};

// The whole message is compared, so wording, backticks and quote escaping all count. Nested faults
// carry no path: the grandchild case expects the same text as a missing nodeid at the root.
TEST_P(FailsWith, ReaderMessage) {
  const FailCase& c = GetParam();
  Expected<PreparedXGBoostModel> prepared = prepare({c.document});
  ASSERT_FALSE(prepared.ok());
  EXPECT_EQ(prepared.error(), "Failed to deserialize tree: " + c.message);
}

Document leaf_doc(std::uint64_t id) {
  return object_doc({{"nodeid", uint_doc(id)}, {"leaf", float_doc(0.5)}});
}

// Adds one field to a leaf that converts on its own, so a failure comes from the added value. The
// key should not be nodeid or leaf: object_doc sorts but does not merge, so the object would hold
// that key twice. Cases about those two fields build their object directly.
Document leaf_doc_with(std::string key, Document value) {
  return object_doc({{"nodeid", uint_doc(1)}, {"leaf", float_doc(0.5)}, {key, std::move(value)}});
}

// Several messages depend on which fault the reader meets first. Object keys come sorted, so
// children precedes leaf and leaf precedes nodeid and yes; a missing nodeid is reported after the
// present values have been read. Array elements are read by position, so the string at index 3,
// where yes belongs, is reported before the excess ninth element. Null is an error for nodeid and
// children, while the optional fields take it as absent.
INSTANTIATE_TEST_SUITE_P(
    Documents, FailsWith,
    ::testing::Values(
        FailCase{"a tree stored as JSON text", string_doc("{\"nodeid\": 0}"),
                 "invalid type: string \"{\\\"nodeid\\\": 0}\", expected struct TreeNode"},
        FailCase{"a tree that is a number", uint_doc(5),
                 "invalid type: integer `5`, expected struct TreeNode"},
        FailCase{"a tree that is null", null_doc(),
                 "invalid type: null, expected struct TreeNode"},
        FailCase{"an object without nodeid", object_doc({{"leaf", float_doc(1.0)}}),
                 "missing field `nodeid`"},
        FailCase{"a key differing only in case does not name nodeid",
                 object_doc({{"NodeId", uint_doc(1)}}), "missing field `nodeid`"},
        FailCase{"yes stored as the float 1.0", leaf_doc_with("yes", float_doc(1.0)),
                 "invalid type: floating point `1.0`, expected u64"},
        FailCase{"no stored as a boolean", leaf_doc_with("no", bool_doc(true)),
                 "invalid type: boolean `true`, expected u64"},
        FailCase{"missing stored as a negative integer", leaf_doc_with("missing", int_doc(-3)),
                 "invalid value: integer `-3`, expected u64"},
        FailCase{"nodeid null", object_doc({{"nodeid", null_doc()}}),
                 "invalid type: null, expected u64"},
        FailCase{"nodeid a string", object_doc({{"nodeid", string_doc("0")}}),
                 "invalid type: string \"0\", expected u64"},
        FailCase{"split a number", leaf_doc_with("split", uint_doc(5)),
                 "invalid type: integer `5`, expected a string"},
        FailCase{"split_condition a string", leaf_doc_with("split_condition", string_doc("0.5")),
                 "invalid type: string \"0.5\", expected f64"},
        FailCase{"leaf an array", object_doc({{"nodeid", uint_doc(0)}, {"leaf", array_doc({})}}),
                 "invalid type: sequence, expected f64"},
        FailCase{"children null", leaf_doc_with("children", null_doc()),
                 "invalid type: null, expected a sequence"},
        FailCase{"children a map", leaf_doc_with("children", object_doc({})),
                 "invalid type: map, expected a sequence"},
        FailCase{"a child that is a number", leaf_doc_with("children", array_doc({uint_doc(7)})),
                 "invalid type: integer `7`, expected struct TreeNode"},
        FailCase{"a grandchild without nodeid",
                 leaf_doc_with("children", array_doc({leaf_doc_with(
                                               "children", array_doc({object_doc({})}))})),
                 "missing field `nodeid`"},
        FailCase{"an empty array node", array_doc({}),
                 "invalid length 0, expected struct TreeNode with 8 elements"},
        FailCase{"an array node of nine elements",
                 array_doc({uint_doc(0), null_doc(), null_doc(), null_doc(), null_doc(),
                            null_doc(), null_doc(), array_doc({}), null_doc()}),
                 "invalid length 9, expected fewer elements in array"},
        FailCase{"a bad field of a nine-element array node is met before the length",
                 array_doc({uint_doc(0), null_doc(), null_doc(), string_doc("x"), null_doc(),
                            null_doc(), null_doc(), array_doc({}), null_doc()}),
                 "invalid type: string \"x\", expected u64"},
        FailCase{"children null in an array node",
                 array_doc({uint_doc(0), null_doc(), null_doc(), null_doc(), null_doc(),
                            null_doc(), null_doc(), null_doc()}),
                 "invalid type: null, expected a sequence"},
        FailCase{"a bad value is met before the missing nodeid",
                 object_doc({{"leaf", bool_doc(false)}}),
                 "invalid type: boolean `false`, expected f64"},
        FailCase{"keys are met in sorted order: leaf before yes",
                 object_doc({{"yes", float_doc(2.5)}, {"nodeid", uint_doc(0)},
                             {"leaf", string_doc("x")}}),
                 "invalid type: string \"x\", expected f64"},
        FailCase{"keys are met in sorted order: children before nodeid",
                 object_doc({{"nodeid", int_doc(-1)}, {"children", array_doc({null_doc()})}}),
                 "invalid type: null, expected struct TreeNode"}));

TEST(PrepareTrees, FaultyMiddleTreeFailsWithoutNamingIt) {
  // The second of three trees lacks nodeid. One bad tree fails the whole conversion, and the
  // message gives no tree index.
  Expected<PreparedXGBoostModel> prepared =
      prepare({leaf_doc(0), object_doc({{"leaf", float_doc(1.0)}}), leaf_doc(2)});
  ASSERT_FALSE(prepared.ok());
  EXPECT_EQ(prepared.error(), "Failed to deserialize tree: missing field `nodeid`");
}

TEST(PrepareTrees, KeepsOrderAndCarriesTheRecordFields) {
  // The ids are neither ascending nor descending, so sorting by nodeid in either direction would
  // show up in the checks below.
  Expected<PreparedXGBoostModel> prepared = prepare({leaf_doc(4), leaf_doc(2), leaf_doc(9)});
  ASSERT_TRUE(prepared.ok()) << prepared.error();
  ASSERT_EQ(prepared->trees.size(), 3u);
  EXPECT_EQ(prepared->trees[0].nodeid, 4u);
  EXPECT_EQ(prepared->trees[1].nodeid, 2u);
  EXPECT_EQ(prepared->trees[2].nodeid, 9u);
  EXPECT_EQ(prepared->compiled.size(), 3u);
  // Seven estimators beside three trees is accepted: the count is carried through, not checked
  // against trees.size().
  EXPECT_EQ(prepared->n_estimators, 7u);
  EXPECT_EQ(prepared->learning_rate, 0.3);
  EXPECT_EQ(prepared->base_score, 0.25);
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(prepared->classes, (std::vector<std::string>{"clean", "spam"}));
}

// An empty list is valid input and yields a model without trees, not an error; the trace tests
// score such a model.
TEST(PrepareTrees, NoTreesIsAModel) {
  Expected<PreparedXGBoostModel> prepared = prepare({});
  ASSERT_TRUE(prepared.ok()) << prepared.error();
  EXPECT_TRUE(prepared->trees.empty());
}

}  // namespace
}  // namespace tarvo
