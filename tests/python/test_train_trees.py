"""Exported tree documents route every input as XGBoost does.

XGBoost compares float32(x) with a 32-bit threshold; the documents hold 64-bit boundaries that
the module compares with the 64-bit x. The walk below is the module's rule (0.0 takes the
missing branch, x < split_condition the yes branch) and is checked leaf by leaf against
XGBoost's own pred_leaf, on ordinary rows and on rows placed exactly at the rounding midpoints
of the thresholds, where a plain 32-bit threshold would send them the wrong way.
"""
import pathlib
import sys

import numpy as np
import pytest
import scipy.sparse as sp

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "python"))
from tarvo_tools import tree_export  # noqa: E402

xgboost = pytest.importorskip("xgboost")


def float32_neighbours(t):
    below = np.nextafter(np.float32(t), np.float32(-np.inf))
    midpoint = (float(below) + float(t)) / 2.0
    return [midpoint, np.nextafter(midpoint, -np.inf), np.nextafter(midpoint, np.inf),
            float(t), float(below), np.nextafter(float(t), -np.inf)]


@pytest.mark.parametrize("threshold", [
    1.0, 0.5, 2.0 ** -126, 1e-45, 0.0, -0.0, -1.0, -2.0 ** -20, 3.4e38, 0.1, -0.1,
    1.0000001, 16777216.0, -1e-45])
def test_boundary_reproduces_float32_rounding(threshold):
    t = np.float32(threshold)
    boundary = tree_export.threshold_boundary(t)
    for x in float32_neighbours(t):
        assert (x < boundary) == (np.float32(x) < t), (threshold, x)


def test_boundary_for_random_thresholds():
    rng = np.random.default_rng(7)
    thresholds = np.concatenate([
        rng.standard_normal(300), rng.uniform(-1e-3, 1e-3, 300),
        np.exp(rng.uniform(-80, 80, 300))]).astype(np.float32)
    for t in thresholds:
        boundary = tree_export.threshold_boundary(t)
        for x in float32_neighbours(t):
            assert (x < boundary) == (np.float32(x) < t)


@pytest.mark.parametrize("text, exact", [
    ("0.3556997", np.float32(0.3556997)),
    ("4.910249e-08", np.float32(4.910249e-08)),
    # Just above the midpoint between 1 and the next float32: rounding to float64 first
    # lands on the midpoint itself, which would then round down to 1.
    ("1.00000005960464478539", np.nextafter(np.float32(1.0), np.float32(2.0))),
    ("0", np.float32(0.0)),
])
def test_exact_float32(text, exact):
    assert tree_export.exact_float32(text) == exact


def leaf_ids(documents, row):
    reached = []
    for node in documents:
        while "leaf" not in node:
            value = row[int(node["split"][1:])]
            if value == 0.0:
                target = node["missing"]
            elif value < node["split_condition"]:
                target = node["yes"]
            else:
                target = node["no"]
            node = next(child for child in node["children"] if child["nodeid"] == target)
        reached.append(node["nodeid"])
    return reached


def test_documents_route_rows_like_xgboost():
    rng = np.random.default_rng(3)
    train = sp.random(600, 12, density=0.4, random_state=4, format="csr",
                      data_rvs=lambda n: rng.standard_normal(n))
    labels = (np.asarray(train[:, 0].todense()).ravel() + train[:, 5].toarray().ravel() > 0.2)
    model = xgboost.XGBClassifier(n_estimators=12, max_depth=3, n_jobs=1, random_state=0,
                                  tree_method="hist").fit(train, labels.astype(int))
    booster = model.get_booster()
    documents, base_score = tree_export.booster_model(booster)

    rows = list(train[:200].toarray())
    for document in documents:  # every threshold of every tree, at and around its midpoint
        stack = [document]
        while stack:
            node = stack.pop()
            if "leaf" in node:
                continue
            stack.extend(node["children"])
            # Just under the boundary rounds to the float32 below the threshold.
            below = np.float32(np.nextafter(node["split_condition"], -np.inf))
            for x in float32_neighbours(np.nextafter(below, np.float32(np.inf))):
                row = np.array(rows[len(rows) % 200])
                row[int(node["split"][1:])] = x
                rows.append(row)
    dense = np.array(rows)
    matrix = sp.csr_matrix(dense)
    matrix.eliminate_zeros()
    expected = booster.predict(xgboost.DMatrix(matrix), pred_leaf=True).astype(int)
    found = np.array([leaf_ids(documents, row) for row in dense])
    np.testing.assert_array_equal(found, expected)

    config_score = float(booster.save_config().split('"base_score":"')[1].split('"')[0]
                         .strip("[]"))
    assert base_score == pytest.approx(config_score, rel=1e-7)
