// Conversion of one tree document (the JSON document model the model file is
// read into) into a TreeNode tree, with the reader's messages for a document
// that does not fit the node layout.
//
// A node is an object whose keys name TreeNode fields (other keys are skipped
// with their values), or an array holding the fields by position. The keys of
// an object are visited in the Document's own order, which is sorted by key
// bytes ("children", "leaf", "missing", "no", "nodeid", "split",
// "split_condition", "yes"): when several fields of one node are wrong, the
// first in that order is reported, and a missing `nodeid` only after every key
// has been read. So a node's children are converted before its own scalars.
// An array node converts its elements in field order and only then complains
// about a ninth element.
#pragma once

#include "modelfile/document.h"
#include "models/xgboost/tree_node.h"
#include "util/expected.h"

namespace tarvo {

// The error is the bare reader message ("missing field `nodeid`"); the caller
// adds its own context.
Expected<TreeNode> tree_from_document(Document document);

}  // namespace tarvo
