// Whether a loaded ensemble can meet an internal fault, or write a tree
// warning, on some input.
//
// Most broken limits of a model directory fault for every text (a scaler
// shorter than the features, weight rows narrower than the feature columns,
// fewer than two classes); a few only for texts holding certain terms. A
// model that passes this probe faults on no text at all, which lets a large
// batch run as a series of smaller batches with exactly the results and the
// diagnostic lines of one whole run (every per-text value depends on that
// text alone, and the only lines of a many-text call are the tree warnings,
// written in row order either way).
#pragma once

#include "ensemble/ensemble.h"

namespace tarvo {

// True only when no batch can fault: no vocabulary index breaks its limits,
// every scaler covers the features, and each linear classifier scores a row
// that stores every column of its model matrix. The boosted trees fault only
// on a column beyond the matrix, which a model matrix never holds.
bool never_faults(const Ensemble& ensemble);

// True only when no walk of any tree can write a warning, whatever the row:
// every node a walk can reach is a leaf or a complete split whose targets are
// among its children. A prediction with such trees and more than one text
// writes nothing at all.
bool trees_never_warn(const PreparedXGBoostModel& model);

}  // namespace tarvo
