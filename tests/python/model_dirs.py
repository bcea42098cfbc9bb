"""Small model directories whose predictions can be worked out by hand.

`small_models()` returns the nine records of a tiny ensemble as plain dicts;
tests change a copy and write it with `write_model_dir`. `reference_stack`
computes what the ensemble must give for ASCII texts, step by step in plain
Python (tokens, TF-IDF, scaling, the four base models, the meta-classifier),
so that the native result can be compared value by value.
"""
import copy
import math
import pathlib
import re

import msgpack

FEATURE_COUNT = 29
TFIDF_FILES = [f"model{k}_tfidf.msgpack" for k in range(1, 5)]
CLASSIFIER_FILES = [f"model{k}.msgpack" for k in range(1, 5)]
META_FILE = "meta_classifier.msgpack"
ALL_FILES = TFIDF_FILES + CLASSIFIER_FILES + [META_FILE]

# Vocabularies per token mode: unigrams, bigrams, character trigrams, both.
VOCABULARIES = [
    ({"free": 0, "money": 1, "now": 2}, [2.0, 1.0, 0.5]),
    ({"free money": 0, "money now": 1}, [1.0, 1.5]),
    ({"fre": 0, "ree": 1, "mon": 2}, [1.0, 1.0, 2.0]),
    ({"free": 0, "free money": 1}, [1.0, 1.0]),
]


def _weights(width, seed, scale):
    """A fixed, varied weight row: small values of both signs."""
    return [((c * 7 + seed) % 11 - 5) * scale for c in range(width)]


def small_models():
    """The nine records of a small two-class ensemble (keyed form)."""
    tfidf = [
        {"vocabulary": dict(vocab), "idf": list(idf), "max_features": 1000}
        for vocab, idf in VOCABULARIES
    ]
    widths = [len(vocab) + FEATURE_COUNT for vocab, _ in VOCABULARIES]
    text_part = lambda w, v: [0.5 * (1 + c) for c in range(v)] + w[v:]
    nb_rows = [
        text_part(_weights(widths[0], 1, 0.002), 3),
        [-0.3 * (1 + c) for c in range(3)] + _weights(widths[0], 4, 0.002)[3:],
    ]
    model1 = {"feature_log_prob": nb_rows, "class_log_prior": [math.log(0.6), math.log(0.4)],
              "classes": ["clean", "spam"]}
    model2 = {"coef": [text_part(_weights(widths[1], 2, 0.01), 2)], "intercept": [-0.25],
              "classes": ["clean", "spam"]}
    model3 = {"coef": [text_part(_weights(widths[2], 3, 0.01), 3)], "intercept": [0.125],
              "classes": ["clean", "spam"]}
    split = {"nodeid": 0, "split": "f0", "split_condition": 0.5, "yes": 1, "no": 2,
             "missing": 1, "children": [{"nodeid": 1, "leaf": -0.4},
                                        {"nodeid": 2, "leaf": 0.9}]}
    feature_split = {"nodeid": 0, "split": f"f{2 + 7}", "split_condition": 4.0, "yes": 1,
                     "no": 2, "children": [{"nodeid": 1, "leaf": 0.1},
                                           {"nodeid": 2, "leaf": -0.2}]}
    model4 = {"trees": [split, feature_split, {"nodeid": 0, "leaf": 0.05}],
              "n_estimators": 3, "learning_rate": 0.3, "base_score": 0.5,
              "classes": ["clean", "spam"]}
    meta_row = [-1.0, 1.0, -0.5, 0.5, -0.75, 0.75, -1.25, 1.25] + _weights(FEATURE_COUNT, 5, 0.01)
    meta = {"coef": [meta_row], "intercept": [-0.1], "classes": ["clean", "spam"]}
    return {"tfidf": tfidf, "model1": model1, "model2": model2, "model3": model3,
            "model4": model4, "meta": meta}


def variant(**changes):
    """small_models() with some records changed: variant(model2={...}) or
    variant(tfidf={1: {...}}) to update fields of the second TF-IDF record."""
    models = copy.deepcopy(small_models())
    for name, change in changes.items():
        if name == "tfidf":
            for index, fields in change.items():
                models["tfidf"][index].update(fields)
        else:
            models[name].update(change)
    return models


def write_model_dir(path, models=None):
    """Writes the nine files into `path` (created); returns the path as str."""
    models = small_models() if models is None else models
    path = pathlib.Path(path)
    path.mkdir(parents=True, exist_ok=True)
    records = models["tfidf"] + [models["model1"], models["model2"], models["model3"],
                                 models["model4"], models["meta"]]
    for name, record in zip(ALL_FILES, records):
        (path / name).write_bytes(msgpack.packb(record, use_bin_type=True))
    return str(path)


# ---------------------------------------------------------------- reference

_WORD = re.compile(r"\b\w{2,}\b")


def tokens(text, mode):
    words = _WORD.findall(text)
    bigrams = [f"{a} {b}" for a, b in zip(words, words[1:])]
    if mode == 0:
        return words
    if mode == 1:
        return bigrams
    if mode == 2:
        return [text[i:i + 3] for i in range(len(text) - 2)]
    return words + bigrams


def tfidf_row(record, mode, lowered):
    """{column: weight} of one text, normalised as the record says."""
    found = tokens(lowered, mode)
    counts = {}
    for token in found:
        if token in record["vocabulary"]:
            column = record["vocabulary"][token]
            counts[column] = counts.get(column, 0) + 1
    row = {}
    for column, k in sorted(counts.items()):
        tf = 1.0 + math.log(k) if record.get("sublinear_tf", False) else k / len(found)
        row[column] = tf * record["idf"][column]
    norm = record.get("norm", "l2")
    total = 0.0
    for value in row.values():
        total += value * value if norm == "l2" else abs(value)
    if norm in ("l2", "l1") and total > 0:
        divisor = math.sqrt(total) if norm == "l2" else total
        row = {c: v / divisor for c, v in row.items()}
    return row


def scaled(record, features):
    kind = record.get("scaler_type")
    mean, scale, low = (record.get(k) for k in ("scaler_mean", "scaler_scale", "scaler_min"))
    if kind == "standard" and mean is not None and scale is not None:
        return [(x - m) / s for x, m, s in zip(features, mean, scale)]
    if kind == "minmax" and low is not None and scale is not None:
        return [(x - m) * s for x, m, s in zip(features, low, scale)]
    return list(features)


def _softmax_pair(scores):
    m = max(s for s in scores if not math.isnan(s))
    exps = [math.exp(s - m) for s in scores]
    total = sum(exps)
    return (exps[0] / total, exps[1] / total)


def _sigmoid_pair(z):
    p = 1.0 / (math.exp(-z) + 1.0)
    return (1.0 - p, p)


def _linear(entries, weights, bias):
    z = bias
    for column, value in entries:
        z += value * weights[column]
    return z


def _walk(node, dense):
    if node.get("leaf") is not None:
        return node["leaf"]
    column = int(node["split"].lstrip("f"))
    value = dense[column] if column < len(dense) else 0.0
    if value == 0.0:
        target = node.get("missing", node.get("yes"))
    elif value < node["split_condition"]:
        target = node["yes"]
    else:
        target = node["no"]
    child = next(c for c in node["children"] if c["nodeid"] == target)
    return _walk(child, dense)


def base_pair(k, classifier, entries, width):
    if k == 1:
        scores = [_linear(entries, row, prior) for row, prior in
                  zip(classifier["feature_log_prob"], classifier["class_log_prior"])]
        return _softmax_pair(scores)
    if k in (2, 3):
        return _sigmoid_pair(_linear(entries, classifier["coef"][0], classifier["intercept"][0]))
    dense = [0.0] * width
    for column, value in entries:
        dense[column] = value
    base = classifier["base_score"]
    tree_sum = 0.0
    for tree in classifier["trees"]:
        tree_sum += _walk(tree, dense)
    return _sigmoid_pair(math.log(base / (1 - base)) + tree_sum)


def reference_stack(models, texts, features_of):
    """[(four base pairs, meta pair)] per text; features_of(text) gives the 29
    custom features (taken from the module's own extractor)."""
    results = []
    for text in texts:
        lowered = text.lower()
        features = features_of(text)
        pairs = []
        for k in range(1, 5):
            record = models["tfidf"][k - 1]
            row = tfidf_row(record, k - 1, lowered)
            vocabulary_size = len(record["vocabulary"])
            entries = sorted(row.items()) + [
                (vocabulary_size + j, v) for j, v in enumerate(scaled(record, features))]
            pairs.append(base_pair(k, models[f"model{k}"], entries,
                                   vocabulary_size + FEATURE_COUNT))
        meta_row = [p for pair in pairs for p in pair] + list(features)
        meta_entries = [(j, v) for j, v in enumerate(meta_row) if v != 0.0]
        results.append((pairs, meta_pair(models["meta"], meta_entries, len(meta_row))))
    return results


def meta_pair(meta, entries, width):
    """The one-row logistic regression of the meta-classifier: sparse form, or
    the dense form standardised by its own scaler when it has a scaler_mean."""
    if meta.get("scaler_mean") is None:
        return _sigmoid_pair(_linear(entries, meta["coef"][0], meta["intercept"][0]))
    x = [0.0] * width
    for column, value in entries:
        x[column] = value
    mean, scale = meta["scaler_mean"], meta.get("scaler_scale")
    if scale is not None:
        for j in range(min(width, len(mean), len(scale))):
            x[j] = (x[j] - mean[j]) / scale[j]
    weights = meta["coef"][0]
    return _sigmoid_pair(_linear(list(enumerate(x[:len(weights)])), weights,
                                 meta["intercept"][0]))


def debug_number(value):
    """A value as the single-e-mail trace lists write it."""
    if math.isnan(value):
        return "NaN"
    if math.isinf(value):
        return "inf" if value > 0 else "-inf"
    text = repr(value)
    if "e" in text:
        mantissa, exponent = text.split("e")
        return f"{mantissa}e{int(exponent)}"
    return text


def debug_list(values):
    return "[" + ", ".join(debug_number(v) for v in values) + "]"
