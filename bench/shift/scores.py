"""Base-model scores of the shift experiments, fitted on some units and scored on the rest,
cached on disk so that meta-classifier experiments need no refitting.

A unit is a source ("linux-mips") or one set of a source ("corpus/hard-ham"). fit_excluding(E)
fits the four slots on every message outside the units of E and outside the validation-only
sources, and scores every message outside the training rows. Scores are log-odds (the naive
Bayes log-likelihood difference, the decision values of the linear models, the tree margin), so
calibrations can be tried afterwards.
"""
import hashlib
import json
import pathlib
import sys
import time

import numpy as np
import scipy.sparse as sp

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import data as shift_data  # noqa: E402

from tarvo_tools import native, training  # noqa: E402
from tarvo_tools.train_options import TrainOptions  # noqa: E402

VALIDATION_ONLY = ("phishing-pot",)


def unit_mask(record, unit):
    if "/" in unit:
        source, set_name = unit.split("/", 1)
        return (record["sources"] == source) & (record["sets"] == set_name)
    return record["sources"] == unit


def excluded_mask(record, units):
    mask = np.isin(record["sources"], VALIDATION_ONLY)
    for unit in units:
        mask |= unit_mask(record, unit)
    return mask


def slot_scores(slot, counts, rows, fitted_slot, features):
    fit, columns, scaler, model = fitted_slot
    matrix = training.model_matrix(slot, training.tfidf.transform_counts(counts, rows, columns, fit),
                                   training.scaling.apply_scaler(scaler, features[rows]))
    return training.raw_scores(slot, model, matrix)


# The slot options of the first experiments; a cache folder is named by what differs from them,
# so that new options (at their neutral values) keep finding the old scores.
BASELINE = {"seed": 2002, "folds": 5, "min_df": 2, "max_df": 1.0,
            "max_features": [20000, 20000, 30000, 5000], "nb_alpha": 0.01, "lr_c": 10.0,
            "svm_c": 1.0, "trees": 200, "tree_depth": 4, "learning_rate": 0.1, "subsample": 0.8,
            "colsample": 0.5, "meta_c": 0.03, "min_sources": 1, "content_share": 0.0,
            "slot_features": True, "slot_balance": "none"}


def options_key(options, extra):
    # The slot weights' power came after the folders of its first runs were named, as an extra
    # of its own; naming every run with unequal shares the same way keeps one folder per design.
    if options.slot_balance != "none" and options.slot_balance_power != 1.0:
        extra = dict(extra or {})
        extra.setdefault("slot_weight_power", options.slot_balance_power)
    values = options.as_dict()
    changed = {key: value for key, value in values.items()
               if key in BASELINE and BASELINE[key] != value and key not in ("meta_c", "folds")}
    if not changed and extra is None:
        return "baseline"
    text = json.dumps([changed, extra], sort_keys=True)
    return hashlib.sha256(text.encode()).hexdigest()[:16]


def balance_units(record, balance):
    """The unit of every message that a class's weight is shared among: its source, its set, or
    ("kinds") its set with the 2002 ham split further by kind (data.corpus_ham_kinds). A
    relabelled message has none, as in training (training.balance_units)."""
    units = record["sources"]
    if balance in ("sets", "kinds"):
        units = np.char.add(np.char.add(record["sources"].astype(str), "/"),
                            record["sets"].astype(str))
        if balance == "kinds":
            kinds = shift_data.corpus_ham_kinds(record).astype(str)
            units = np.where(kinds != "", np.char.add(np.char.add(units, "/"), kinds), units)
    return np.where(record["relabelled"], training.NO_UNIT, units)


def unit_name(units):
    return "excluding-" + ("+".join(u.replace("/", "~") for u in sorted(units)) or "nothing")


def zeroing_fit_slot(names, fit_slot=None):
    """A fit_slot whose classifiers see the named feature columns empty, and the cache extra
    that names the variant. Such a slot gives those features no weight (linear models: 0; naive
    Bayes: the same log probability in both classes; trees: no split), which the model files
    can hold, so the module's real feature values change nothing and scoring the held-out rows
    with them gives the module's scores."""
    fit_slot = fit_slot or training.fit_slot
    names = sorted(set(names))
    unknown = [name for name in names if name not in native.FEATURE_NAMES]
    if unknown:
        raise ValueError(f"unknown feature names {unknown}")
    indices = np.array([native.FEATURE_NAMES.index(name) for name in names], dtype=int)

    def fit(slot, counts, rows, labels, features, options, *args, **kwargs):
        emptied = np.array(features, dtype=np.float64, copy=True)
        emptied[:, indices] = 0.0
        fitted = fit_slot(slot, counts, rows, labels, emptied, options, *args, **kwargs)
        if slot == 0:
            # Naive Bayes fitted on an empty column still tells the classes apart by their
            # totals; equal log probabilities make the column's real values count for nothing.
            _, columns, _, model = fitted
            model.feature_log_prob_[1, len(columns) + indices] = \
                model.feature_log_prob_[0, len(columns) + indices]
        return fitted

    return fit, {"zero_features": names}


def constraining_fit_slot(names, mode, fit_slot=None):
    """A fit_slot whose trees may use the named features only in interactions of the given
    kind, and the cache extra that names the variant (it changes slot 4 only, so the other
    slots' cached scores are shared with the plain design). mode "features": a path that
    splits on them splits on custom features only, never on terms; "alone": they only form
    paths of their own, so each adds to the margin what it adds whatever the terms say.
    XGBoost's interaction constraints; the trees that come out are plain trees."""
    fit_slot = fit_slot or training.fit_slot
    names = sorted(set(names))
    unknown = [name for name in names if name not in native.FEATURE_NAMES]
    if unknown:
        raise ValueError(f"unknown feature names {unknown}")
    if mode not in ("features", "alone"):
        raise ValueError(f"unknown constraint mode {mode!r}")
    picked = [native.FEATURE_NAMES.index(name) for name in names]
    feature_count = len(native.FEATURE_NAMES)

    def constraints(width):
        first = width - feature_count
        isolated = [first + i for i in picked]
        rest = [j for j in range(width) if j not in isolated]
        if mode == "alone":
            return [rest] + [[j] for j in isolated]
        others = [first + i for i in range(feature_count) if i not in picked]
        return [rest, isolated + others]

    def fit(slot, counts, rows, labels, features, options, *args, **kwargs):
        if slot != 3:
            return fit_slot(slot, counts, rows, labels, features, options, *args, **kwargs)
        plain = training.make_classifier

        def constrained(slot, options):
            model = plain(slot, options)
            fit_model = model.fit

            def fit_with_constraints(matrix, y, **fit_kwargs):
                # As text: a list is read as feature names, which these matrices have none of.
                model.set_params(
                    interaction_constraints=json.dumps(constraints(matrix.shape[1])))
                return fit_model(matrix, y, **fit_kwargs)

            model.fit = fit_with_constraints
            return model

        training.make_classifier = constrained
        try:
            return fit_slot(slot, counts, rows, labels, features, options, *args, **kwargs)
        finally:
            training.make_classifier = plain

    return fit, {"tree_constraints": names, "mode": mode, "slots": [3]}


def add_variant_options(parser):
    parser.add_argument("--zero-features", action="append", default=[])
    parser.add_argument("--constrain-trees", action="append", default=[],
                        help="features the trees may use only in interactions of --constraint-mode")
    parser.add_argument("--constraint-mode", default="features", choices=("features", "alone"))


def variant_fit_slot(args):
    """The fit_slot and cache extra of the slot variant the options ask for (None, None: the
    plain design), and the words that name it in titles."""
    if args.zero_features and args.constrain_trees:
        raise SystemExit("--zero-features and --constrain-trees are tried one at a time")
    if args.zero_features:
        fit_slot, extra = zeroing_fit_slot(args.zero_features)
        return fit_slot, extra, "zeroed " + ",".join(sorted(set(args.zero_features)))
    if args.constrain_trees:
        fit_slot, extra = constraining_fit_slot(args.constrain_trees, args.constraint_mode)
        names = ",".join(sorted(set(args.constrain_trees)))
        return fit_slot, extra, f"trees: {names} with {args.constraint_mode}"
    return None, None, ""


def slot_extra(extra, slot):
    """The variant as it concerns one slot: an extra that names the slots it changes leaves the
    others' scores in the cache folder of the design without it."""
    if extra is not None and slot not in extra.get("slots", [slot]):
        return None
    return extra


def fit_excluding(record, units, options=None, extra=None, fit_slot=None, slots=range(4),
                  views=None):
    """Scores (n, 4) with NaN on the training rows; cached by options, units and variant."""
    return fit_without(record, unit_name(units), excluded_mask(record, units), options, extra,
                       fit_slot, slots, views=views)


def view_scores(slot, view, rows, fitted_slot):
    """Scores of a fitted slot on another view of some messages (the same rows of another
    cache, tokenized afresh): the fit's terms looked up among the view's columns."""
    fit, _, scaler, model = fitted_slot
    counts = view["counts"][slot]
    position = {term: j for j, term in enumerate(counts.terms)}
    ordered = sorted(fit.vocabulary, key=fit.vocabulary.get)
    found = [(i, position[t]) for i, t in enumerate(ordered) if t in position]
    sub = counts.counts[rows][:, [j for _, j in found]].tocoo()
    matrix = sp.csr_matrix((sub.data, (sub.row, np.array([i for i, _ in found])[sub.col])),
                           shape=(len(rows), len(ordered)))
    tfidf_rows = training.tfidf.weigh(matrix, counts.lengths[rows], fit)
    matrix = training.model_matrix(slot, tfidf_rows,
                                   training.scaling.apply_scaler(scaler, view["features"][rows]))
    return training.raw_scores(slot, model, matrix)


def fit_without(record, name, excluded, options=None, extra=None, fit_slot=None,
                slots=range(4), verbose=True, views=None):
    """Fit on the rows outside `excluded` (and outside the validation-only sources), score the
    rest; cached under `name`. views: {view name: record of another view of the same messages},
    whose held-out rows are scored too (cached beside, read back by view_result)."""
    options = options or TrainOptions()
    fit_slot = fit_slot or training.fit_slot
    root = shift_data.record_folder(record) / "scores"
    excluded = excluded | np.isin(record["sources"], VALIDATION_ONLY)
    result = np.full((len(record["labels"]), 4), np.nan)
    train_rows = np.flatnonzero(~excluded)
    held_out = np.flatnonzero(excluded)
    labels = record["labels"]
    views = views or {}
    for slot in slots:
        folder = root / options_key(options, slot_extra(extra, slot))
        folder.mkdir(parents=True, exist_ok=True)
        with open(folder / "options.json", "w") as stream:
            json.dump([options.as_dict(), slot_extra(extra, slot)], stream, default=str)
        path = folder / f"{name}.slot{slot}.npy"
        view_paths = {v: folder / f"{name}.slot{slot}.view-{v}.npy" for v in views}
        if path.exists() and all(p.exists() for p in view_paths.values()):
            result[:, slot] = np.load(path)
            continue
        started = time.time()
        unit_kwargs = {}
        if options.slot_balance != "none":
            unit_kwargs["weight_units"] = balance_units(record, options.slot_balance)
        fitted = fit_slot(slot, record["counts"][slot], train_rows, labels, record["features"],
                          options, sources=record["sources"], **unit_kwargs)
        column = np.full(len(labels), np.nan)
        column[held_out] = slot_scores(slot, record["counts"][slot], held_out, fitted,
                                       record["features"])
        np.save(path, column)
        result[:, slot] = column
        for view_name, view in views.items():
            view_column = np.full(len(labels), np.nan)
            view_column[held_out] = view_scores(slot, view, held_out, fitted)
            np.save(view_paths[view_name], view_column)
        if verbose:
            print(f"  {name} slot {slot}: {time.time() - started:.0f} s", flush=True)
    return result


def view_result(record, name, options, extra, view_name):
    root = shift_data.record_folder(record) / "scores"
    return np.column_stack([
        np.load(root / options_key(options, slot_extra(extra, slot)) /
                f"{name}.slot{slot}.view-{view_name}.npy")
        for slot in range(4)])
