"""The module's stacked prediction against the same stack written out plainly in Python.

The module fuses and reorders its work for speed: one pass per text for lowercasing and the
features, keyword automata and hand-written scanners, open-addressing vocabularies with batched
lookups, per-chunk dense tallies, trees compiled to index arrays, precomputed standardisation.
The reference here does each step the obvious way, one text at a time, from the model files
as msgpack decodes them: `str.lower`, the `regex`-based features of the feature tests, the
training tokenizer, a dict of counts, sums in the documented order, a recursive tree walk that
looks children up by id. Every corpus mail must get bit-identical probabilities from both.
"""
import math
import pathlib

import msgpack
import pytest

import tarvo
from tarvo_tools import tokens
from test_features_differential import reference_features

DEFAULT_MODEL = pathlib.Path(__file__).resolve().parents[2] / "python" / "tarvo_tools" / \
    "default_model"
FILES = ["model1_tfidf", "model2_tfidf", "model3_tfidf", "model4_tfidf", "model1", "model2",
         "model3", "model4", "meta_classifier"]


@pytest.fixture(scope="module")
def records():
    return {name: msgpack.unpackb((DEFAULT_MODEL / f"{name}.msgpack").read_bytes(),
                                  strict_map_key=False)
            for name in FILES}


# ------------------------------------------------------------------- the plain stack

def tfidf_row(record, lowered, mode):
    """{column: weight} of one text: counts, term frequency, idf, row norm."""
    found = tokens.tokenize(lowered, mode)
    counts = {}
    for token in found:
        column = record["vocabulary"].get(token)
        if column is not None:
            counts[column] = counts.get(column, 0) + 1
    sublinear = record.get("sublinear_tf", False)
    row = {}
    for column in sorted(counts):
        k = counts[column]
        tf = 1.0 + math.log(k) if sublinear else float(k) / float(len(found))
        row[column] = tf * record["idf"][column]
    norm = record.get("norm", "l2")
    if norm in ("l2", "l1"):
        s = 0.0
        for column in sorted(row):
            s += row[column] * row[column] if norm == "l2" else abs(row[column])
        if s > 0:
            divisor = math.sqrt(s) if norm == "l2" else s
            row = {column: value / divisor for column, value in row.items()}
    return row


def scaled(record, features):
    kind = record.get("scaler_type")
    mean, scale, low = (record.get(f"scaler_{n}") for n in ("mean", "scale", "min"))
    if kind == "standard" and mean is not None and scale is not None:
        return [(x - mean[i]) / scale[i] for i, x in enumerate(features)]
    if kind == "minmax" and low is not None and scale is not None:
        return [(x - low[i]) * scale[i] for i, x in enumerate(features)]
    return list(features)


def model_row(record, lowered, mode, features):
    """(stored entries in column order, column count): TF-IDF columns, then the scaled
    features, every one stored."""
    row = tfidf_row(record, lowered, mode)
    width = len(record["vocabulary"])
    entries = sorted(row.items())
    entries += [(width + j, value) for j, value in enumerate(scaled(record, features))]
    return entries, width + len(features)


def softmax_pair(scores):
    top = -math.inf
    for s in scores:
        if not math.isnan(s) and (math.isnan(top) or s > top):
            top = s
    total = -0.0
    for s in scores:
        total += math.exp(s - top)
    return math.exp(scores[0] - top) / total, math.exp(scores[1] - top) / total


def sigmoid_pair(z):
    p = 1.0 / (math.exp(-z) + 1.0)
    return 1.0 - p, p


def naive_bayes(record, entries):
    scores = []
    for k in range(len(record["classes"])):
        s = record["class_log_prior"][k]
        for column, value in entries:
            s += value * record["feature_log_prob"][k][column]
        scores.append(s)
    return softmax_pair(scores)


def linear_sparse(record, entries):
    z = record["intercept"][0]
    for column, value in entries:
        z += value * record["coef"][0][column]
    return sigmoid_pair(z)


def linear_dense(record, entries, width):
    x = [0.0] * width
    for column, value in entries:
        x[column] = value
    mean, scale = record["scaler_mean"], record["scaler_scale"]
    for j in range(min(width, len(mean), len(scale))):
        x[j] = (x[j] - mean[j]) / scale[j]
    weights = record["coef"][0]
    z = record["intercept"][0]
    for j in range(min(width, len(weights))):
        z += x[j] * weights[j]
    return sigmoid_pair(z)


def feature_index(name):
    rest = name.lstrip("f")
    digits = rest[1:] if rest.startswith("+") else rest
    if not digits or not all("0" <= ch <= "9" for ch in digits):
        return 0
    value = int(digits)
    return value if value < 2**64 else 0


def walk(node, row, width):
    if "leaf" in node:
        return node["leaf"]
    value = row.get(feature_index(node["split"]), 0.0)
    if value == 0.0:
        target = node.get("missing", node.get("yes"))
    elif value < node["split_condition"]:
        target = node["yes"]
    else:
        target = node["no"]
    for child in node["children"]:
        if child["nodeid"] == target:
            return walk(child, row, width)
    raise AssertionError(f"child {target} not found: the default model has complete trees")


def boosted_trees(record, entries, width):
    row = {column: value for column, value in entries if column < width}
    tree_sum = 0.0
    for tree in record["trees"]:
        tree_sum += walk(tree, row, width)
    base = record["base_score"]
    return sigmoid_pair(math.log(base / (1.0 - base)) + tree_sum)


def plain_stack(records, text):
    """(four base pairs, meta pair) of one text."""
    lowered = text.lower()
    features = reference_features(text)
    scorers = [naive_bayes, linear_sparse, linear_sparse, boosted_trees]
    base = []
    for slot, mode in enumerate(tokens.MODES):
        entries, width = model_row(records[f"model{slot + 1}_tfidf"], lowered, mode, features)
        model = records[f"model{slot + 1}"]
        if scorers[slot] is boosted_trees:
            base.append(boosted_trees(model, entries, width))
        else:
            base.append(scorers[slot](model, entries))
    meta_row = [p for pair in base for p in pair] + list(features)
    meta_entries = [(j, v) for j, v in enumerate(meta_row) if v != 0.0]
    return base, linear_dense(records["meta_classifier"], meta_entries, len(meta_row))


# ------------------------------------------------------------------------ the test

def test_stack_equals_the_plain_stack_on_every_corpus_mail(records, corpus_texts):
    ensemble = tarvo.NativeEnsemble.load(str(DEFAULT_MODEL))
    with_base = ensemble.predict_with_base_models(corpus_texts)
    meta_pairs = ensemble.predict_proba_batch(corpus_texts)
    mismatches = []
    for i, text in enumerate(corpus_texts):
        base, meta = plain_stack(records, text)
        expected_base = [("spam" if s > 0.5 else "clean", s) for _, s in base]
        got_base, _ = with_base[i]
        if list(map(tuple, got_base)) != expected_base or tuple(meta_pairs[i]) != meta:
            mismatches.append((i, got_base, expected_base, meta_pairs[i], meta))
    assert mismatches == [], (f"{len(mismatches)} of {len(corpus_texts)} mails differ; "
                              f"first: {mismatches[0]}")
