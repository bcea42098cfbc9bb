"""A trained XGBoost booster as tree documents in the node layout of the JSON model dump.

XGBoost rounds every input to a 32-bit float and sends it left ("yes") when it is below the
32-bit threshold t; the module compares the 64-bit input with a 64-bit threshold. Storing t
itself would misroute inputs that lie just below t but round up to it, so each threshold is
stored as the 64-bit boundary T for which x < T exactly when float32(x) < t, ties of
round-to-nearest-even included. Leaf values are stored as their exact 32-bit values.

Numbers are read from the booster's JSON text as decimal strings and rounded to 32 bits exactly
(through fractions), so no double rounding can pick the wrong neighbour. A value of 0.0 takes
the "missing" branch in the module, the branch XGBoost takes for an entry that a sparse input
leaves out, so training matrices must leave zeros out too.
"""
import json
from fractions import Fraction

import numpy as np

_DOWN = np.float32(-np.inf)
_UP = np.float32(np.inf)


def exact_float32(number):
    """The 32-bit float nearest to a decimal text or number (ties to even)."""
    exact = Fraction(number)
    guess = np.float32(float(exact))
    candidates = (np.nextafter(guess, _DOWN), guess, np.nextafter(guess, _UP))
    finite = [c for c in candidates if np.isfinite(c)]
    return min(finite, key=lambda c: (abs(Fraction(float(c)) - exact),
                                      int(np.array(c).view(np.uint32)) & 1))


def threshold_boundary(threshold32):
    """The 64-bit T with x < T exactly when float32(x) < threshold32, for every double x."""
    t = np.float32(threshold32)
    below = np.nextafter(t, _DOWN)
    if not np.isfinite(below):
        raise ValueError(f"threshold {t} has no finite neighbour below it")
    midpoint = (float(below) + float(t)) / 2.0  # exact: both have 24-bit significands
    below_is_even = (int(np.array(below).view(np.uint32)) & 1) == 0
    # At the midpoint float32 rounds to the even neighbour: below t when `below` is even.
    return float(np.nextafter(midpoint, np.inf)) if below_is_even else midpoint


def _node_document(tree, node):
    left = tree["left_children"][node]
    value = exact_float32(tree["split_conditions"][node])
    if left == -1:
        return {"nodeid": node, "leaf": float(value)}
    right = tree["right_children"][node]
    return {
        "nodeid": node,
        "split": f"f{tree['split_indices'][node]}",
        "split_condition": threshold_boundary(value),
        "yes": left,
        "no": right,
        "missing": left if tree["default_left"][node] else right,
        "children": [_node_document(tree, left), _node_document(tree, right)],
    }


def booster_model(booster):
    """(tree documents, base_score) of a binary:logistic booster."""
    model = json.loads(booster.save_raw(raw_format="json"), parse_float=str)
    learner = model["learner"]
    objective = learner["objective"]["name"]
    if objective != "binary:logistic":
        raise ValueError(f"cannot export a booster with objective {objective}")
    trees = learner["gradient_booster"]["model"]["trees"]
    documents = [_node_document(tree, 0) for tree in trees]
    base_score = learner["learner_model_param"]["base_score"].strip("[]")
    return documents, float(exact_float32(base_score))



def calibrated(documents, base_score, slope=1.0, offset=0.0):
    """(documents, base_score) whose margin is slope * margin + offset: every leaf times slope,
    and base_score moved so that its log-odds are slope * theirs + offset. Leaves then need not
    be 32-bit values; the module adds them in 64 bits either way."""
    if (slope, offset) == (1.0, 0.0):
        return documents, base_score

    def scale(node):
        node = dict(node)
        if "leaf" in node:
            node["leaf"] = node["leaf"] * slope
        if "children" in node:
            node["children"] = [scale(child) for child in node["children"]]
        return node

    base_logit = np.log(base_score / (1.0 - base_score))
    return [scale(tree) for tree in documents], float(
        1.0 / (np.exp(-(slope * base_logit + offset)) + 1.0))
