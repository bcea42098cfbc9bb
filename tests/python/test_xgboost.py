"""Boosted-tree scoring against XGBoost itself, through the models_xgboost driver.

A small XGBClassifier is trained here on corpus mails (TF-IDF columns plus a
few standardised counts, so that values are negative as well as positive),
its trees are dumped as JSON documents and stored as MessagePack, and the
margin of every row must equal XGBoost's own output margin.

XGBoost rounds every input to a 32-bit float and compares it with a 32-bit
threshold; the trees here compare 64-bit values. Either the inputs are made
exactly representable in 32 bits and the thresholds stored as their 32-bit
values, or each threshold is stored as the 64-bit boundary that reproduces
the 32-bit decision for every 64-bit input (`float32_boundary`).
"""
import json
import math
import struct

import msgpack
import numpy as np
import pytest
import scipy.sparse

from conftest import corpus_files

xgboost = pytest.importorskip("xgboost")
from sklearn.feature_extraction.text import TfidfVectorizer  # noqa: E402

DRIVER = "models_xgboost_driver"
TOLERANCE = 1e-5
WARNING_FALLBACK = "WARNING: XGBoost tree traversal failed - returning 0.0 fallback"


def float32_boundary(threshold):
    """The 64-bit T for which x < T exactly when float32(x) < float32(threshold).

    float32 rounding is monotone, so T is the smallest double that rounds to
    the threshold or above: the midpoint between the threshold and its 32-bit
    neighbour below (exact in 64 bits) when the midpoint rounds up, else the
    next double above the midpoint."""
    t = np.float32(threshold)
    below = np.nextafter(t, np.float32(-np.inf))
    if not (np.isfinite(t) and np.isfinite(below)):
        raise ValueError(f"threshold {threshold} has no finite 32-bit neighbour below")
    midpoint = (float(below) + float(t)) / 2.0
    return midpoint if np.float32(midpoint) >= t else float(np.nextafter(midpoint, math.inf))


@pytest.mark.parametrize("threshold", [
    0.5,                       # even significand: the midpoint rounds up to it
    float(np.nextafter(np.float32(0.5), np.float32(1))),  # odd significand
    0.1, 1.0, 3.0000002, -0.25, -1.1, 1e-30, 1e-45, 0.0, 1e30,
])
def test_boundary_reproduces_the_float32_decision(threshold):
    t = np.float32(threshold)
    boundary = float32_boundary(threshold)
    just_below = float(np.nextafter(boundary, -math.inf))
    assert np.float32(boundary) >= t
    assert np.float32(just_below) < t


def write_matrix(path, matrix):
    header = struct.pack("<3Q", matrix.shape[0], matrix.shape[1], matrix.nnz)
    path.write_bytes(header + matrix.indptr.astype("<u8").tobytes()
                     + matrix.indices.astype("<u8").tobytes()
                     + matrix.data.astype("<f8").tobytes())


def run(driver, tmp_path, record, matrix):
    """(pairs or None, stdout text when failing, stderr lines) of one driver run."""
    model_path = tmp_path / "model4.msgpack"
    matrix_path = tmp_path / "matrix.bin"
    model_path.write_bytes(msgpack.packb(record, use_bin_type=True))
    write_matrix(matrix_path, scipy.sparse.csr_matrix(matrix))
    done = driver(DRIVER, model_path, matrix_path, check=False)
    stderr = done.stderr.decode("utf-8").splitlines()
    if done.returncode != 0:
        return None, done.stdout.decode("utf-8").strip(), stderr
    return np.frombuffer(done.stdout, dtype="<f8").reshape(-1, 2), "", stderr


def record_of(trees, base_score=0.5):
    return {"trees": trees, "n_estimators": len(trees), "learning_rate": 0.3,
            "base_score": base_score, "classes": ["clean", "spam"]}


def count_columns(texts):
    """Standardised counts per mail: negative below the mean, positive above."""
    raw = np.array([[math.log1p(len(t)), t.count("!"), t.count("http"), t.count("\n"),
                     sum(c.isupper() for c in t[:4000]) / (1 + min(len(t), 4000))]
                    for t in texts])
    return (raw - raw.mean(axis=0)) / raw.std(axis=0)


@pytest.fixture(scope="module")
def trained(corpus_texts):
    """(matrix, classifier): zeros left out, so an absent entry is a missing value."""
    ham_count = len(corpus_files("ham"))
    labels = np.array([0] * ham_count + [1] * (len(corpus_texts) - ham_count))
    tfidf = TfidfVectorizer(max_features=1000).fit_transform(corpus_texts)
    matrix = scipy.sparse.hstack([tfidf, scipy.sparse.csr_matrix(count_columns(corpus_texts))])
    matrix = scipy.sparse.csr_matrix(matrix, dtype=np.float64)
    matrix.eliminate_zeros()
    matrix.sort_indices()
    model = xgboost.XGBClassifier(n_estimators=6, max_depth=4, learning_rate=0.5,
                                  tree_method="hist", random_state=0)
    model.fit(matrix, labels)
    return matrix, model


def dumped_trees(booster, threshold):
    """The booster's JSON dump with every split_condition passed through `threshold`."""
    def convert(node):
        if "split_condition" in node:
            node["split_condition"] = threshold(node["split_condition"])
        for child in node.get("children", []):
            convert(child)
        return node
    return [convert(json.loads(text)) for text in booster.get_dump(dump_format="json")]


def booster_base_score(booster):
    config = json.loads(booster.save_config())
    return float(config["learner"]["learner_model_param"]["base_score"].strip("[]"))


@pytest.mark.parametrize("inputs", ["float32-exact inputs", "float64 inputs"])
def test_margins_equal_xgboost_output_margins(driver, tmp_path, trained, inputs):
    matrix, model = trained
    if inputs == "float32-exact inputs":
        matrix = matrix.copy()
        matrix.data = matrix.data.astype(np.float32).astype(np.float64)
        threshold = lambda t: float(np.float32(t))  # noqa: E731
    else:
        threshold = float32_boundary
    booster = model.get_booster()
    trees = dumped_trees(booster, threshold)
    assert len(trees) == 6

    pairs, failure, stderr = run(driver, tmp_path, record_of(trees, booster_base_score(booster)),
                                 matrix)
    assert pairs is not None, failure
    assert stderr == []  # well-formed trees: no warnings, and no trace for many rows
    margins = np.log(pairs[:, 1]) - np.log(pairs[:, 0])
    expected = model.predict(matrix, output_margin=True)
    assert len(margins) == matrix.shape[0]
    assert np.max(np.abs(margins - expected)) <= TOLERANCE


def leaf(node_id, value):
    return {"nodeid": node_id, "leaf": value}


def positional(node_id, split=None, condition=None, yes=None, no=None, missing=None,
               value=None, children=()):
    return [node_id, split, condition, yes, no, missing, value, list(children)]


# Decoding, conversion and walk together: what a stored tree becomes.
@pytest.mark.parametrize("why, trees, row, margin, warnings, failure", [
    ("a NaN leaf is absent, so the node cannot be walked",
     [leaf(0, float("nan")), leaf(0, 0.25)], {}, 0.25, [WARNING_FALLBACK], None),
    ("an array node holds the fields by position",
     [positional(0, "f0", 0.5, 1, 2, None, None,
                 [positional(1, value=-0.5), positional(2, value=1.5)])],
     {0: 0.25}, -0.5, [], None),
    ("a tree stored as JSON text does not convert",
     ['{"nodeid": 0, "leaf": 1.0}'], {}, None, [],
     'ERROR: Failed to deserialize tree: invalid type: '
     'string "{\\"nodeid\\": 0, \\"leaf\\": 1.0}", expected struct TreeNode'),
    ("a float child id does not convert",
     [leaf(0, 1.0), {"nodeid": 0, "split": "f0", "split_condition": 0.5, "yes": 1.0,
                     "children": [leaf(1, 0.5)]}], {}, None, [],
     "ERROR: Failed to deserialize tree: invalid type: floating point `1.0`, expected u64"),
])
def test_stored_trees_end_to_end(driver, tmp_path, why, trees, row, margin, warnings, failure):
    matrix = np.zeros((2, 3))
    for column, value in row.items():
        matrix[:, column] = value
    pairs, text, stderr = run(driver, tmp_path, record_of(trees), matrix)
    if failure is not None:
        assert pairs is None and text == failure
        return
    assert pairs is not None, text
    assert stderr == warnings * 2
    p = 1.0 / (math.exp(-margin) + 1.0)
    assert pairs.tolist() == [[1.0 - p, p]] * 2


def deep_tree_record(levels):
    """A positional XGBoostModel whose one tree has `levels` splits above its leaf.

    Written by hand: the msgpack library refuses to nest this deep."""
    f64 = lambda v: b"\xcb" + struct.pack(">d", v)  # noqa: E731
    node = b"\x97\x00" + b"\xc0" * 5 + f64(0.25)  # [0, nil x 5, 0.25]
    split_head = b"\x98\x00\xa2f0" + f64(0.5) + b"\x00\x00\x00\xc0\x91"
    for _ in range(levels):
        node = split_head + node  # [0, "f0", 0.5, 0, 0, 0, nil, [child]]
    return (b"\x95\x91" + node + b"\x03" + f64(0.3) + f64(0.5)
            + b"\x92\xa5clean\xa4spam")


def test_deepest_storable_tree_walks_to_its_leaf(driver, tmp_path):
    # Record array, trees array, then two containers per level and the leaf:
    # 510 levels open 1023 containers, the most a model file may nest.
    model_path = tmp_path / "model4.msgpack"
    matrix_path = tmp_path / "matrix.bin"
    model_path.write_bytes(deep_tree_record(510))
    write_matrix(matrix_path, scipy.sparse.csr_matrix(np.full((2, 1), 0.25)))
    done = driver(DRIVER, model_path, matrix_path, check=False)
    assert done.returncode == 0, done.stdout
    p = 1.0 / (math.exp(-0.25) + 1.0)
    assert np.frombuffer(done.stdout, dtype="<f8").tolist() == [1.0 - p, p] * 2

    model_path.write_bytes(deep_tree_record(511))
    done = driver(DRIVER, model_path, matrix_path, check=False)
    assert done.stdout.decode() == "ERROR: depth limit exceeded\n"
