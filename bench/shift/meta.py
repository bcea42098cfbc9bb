"""Leave-one-unit-out figures of meta-classifier designs from cached base scores.

For every unit u (a source, or a set of the 2002 corpus) the base scores of u's messages come
from slots fitted without u; the meta-classifier is fitted on the other units' rows, whose base
scores are out-of-source (each from the fit that left its own source out) or out-of-fold
(random folds over everything). The meta's training rows thus come from slots that saw u, a
small leak that strict nesting (`tarvo train --leave-one-out`) removes; these figures are for
comparing designs quickly.
"""
import pathlib
import sys

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import scores as shift_scores  # noqa: E402

from tarvo_tools import metrics, scaling, training  # noqa: E402

SOURCE_UNITS = ["corpus", "linux-mips", "usrp-users", "linux-api", "csdmc2010",
                "nazario-phishing"]
SET_UNITS = ["corpus/easy-ham", "corpus/hard-ham", "corpus/spam"]
VALIDATION = "phishing-pot"


def sigmoid(z):
    with np.errstate(over="ignore"):
        return 1.0 / (np.exp(-z) + 1.0)


def random_folds(record, folds=5, seed=2002):
    from sklearn.model_selection import StratifiedKFold
    rows = np.flatnonzero(~shift_scores.excluded_mask(record, []))
    splitter = StratifiedKFold(n_splits=folds, shuffle=True, random_state=seed)
    fold_of = np.full(len(record["labels"]), -1)
    for k, (_, held) in enumerate(splitter.split(rows, record["labels"][rows])):
        fold_of[rows[held]] = k
    return fold_of


class BaseScores:
    """Cached scores of one slot design: by unit left out, by random fold, and of the full fit."""

    def __init__(self, record, options=None, extra=None, fit_slot=None, random=True,
                 slots=range(4), views=None):
        self.record = record
        fit = lambda units: shift_scores.fit_excluding(record, units, options, extra=extra,  # noqa
                                                       fit_slot=fit_slot, slots=slots,
                                                       views=views)
        self.by_unit = {u: fit([u]) for u in SOURCE_UNITS + SET_UNITS}
        self.full = fit([])
        # The held-out rows of every fit scored in other views of the messages.
        self.views = {}
        for view_name, view in (views or {}).items():
            by_unit = {u: shift_scores.view_result(record, shift_scores.unit_name([u]),
                                                   options, extra, view_name)
                       for u in SOURCE_UNITS + SET_UNITS}
            by_unit[VALIDATION] = shift_scores.view_result(record, shift_scores.unit_name([]),
                                                           options, extra, view_name)
            self.views[view_name] = (view, by_unit)
        self.out_of_source = np.full((len(record["labels"]), 4), np.nan)
        for u in SOURCE_UNITS:
            mask = shift_scores.unit_mask(record, u)
            self.out_of_source[mask] = self.by_unit[u][mask]
        self.out_of_fold = None
        if random:
            fold_of = random_folds(record)
            self.out_of_fold = np.full((len(record["labels"]), 4), np.nan)
            for k in range(fold_of.max() + 1):
                rows = fold_of == k
                # A random fold is "left out" like a unit: the fit excludes its rows.
                self.out_of_fold[rows] = shift_scores.fit_without(
                    record, f"fold{k}", rows, options, extra, fit_slot)[rows]


def meta_inputs(scores, features, calibration=None, columns=None):
    """The 37 meta inputs from log-odds scores: (clean, spam) of slots 1 to 4, features."""
    a, b = (np.ones(4), np.zeros(4)) if calibration is None else calibration
    spam = sigmoid(scores * a + b)
    pairs = np.stack([1.0 - spam, spam], axis=2).reshape(len(scores), 8)
    rows = np.column_stack([pairs, features])
    return rows if columns is None else rows[:, columns]


# The meta inputs of the shipped design: the calibrated (clean, spam) pairs of slots 2 to 4.
DEFAULT_COLUMNS = "2,3,4,5,6,7"


def add_columns_option(parser):
    """--columns: the meta inputs a design may weigh, as positions of the 37 (features 8-36);
    kept as given, for the titles, and turned into indices by column_indices."""
    parser.add_argument("--columns", default=DEFAULT_COLUMNS)


def column_indices(text):
    return np.array([int(c) for c in text.split(",")])


def fit_meta(rows, labels, c=0.03, class_weight="balanced", weights=None):
    from sklearn.linear_model import LogisticRegression
    scaler = scaling.fit_scaler("standard", rows)
    model = LogisticRegression(C=c, class_weight=class_weight, max_iter=5000)
    model.fit(scaling.apply_scaler(scaler, rows), labels, sample_weight=weights)
    return scaler, model


def meta_spam(fitted, rows):
    scaler, model = fitted
    return model.predict_proba(scaling.apply_scaler(scaler, rows))[:, 1]


def fit_platt(scores, labels):
    """Slope and offset of a logistic fit of labels on one slot's scores."""
    from sklearn.linear_model import LogisticRegression
    finite = np.isfinite(scores)
    model = LogisticRegression(C=1e4, class_weight="balanced", max_iter=5000)
    model.fit(scores[finite].reshape(-1, 1), labels[finite])
    return float(model.coef_[0, 0]), float(model.intercept_[0])


def evaluate_design(base, meta_source="source", c=0.03, columns=None, calibrate=False,
                    class_weight="balanced", source_weights=False, units=None, view=None,
                    balance="sources"):
    """Held-out meta spam probabilities: {unit: (of the unit's messages, of the validation
    source's messages from the same fit)}; the validation source's own entry comes from the
    meta fitted on everything."""
    record = base.record
    labels = record["labels"]
    features = record["features"]
    learned = base.out_of_source if meta_source == "source" else base.out_of_fold
    trainable = ~shift_scores.excluded_mask(record, [])
    validation = record["sources"] == VALIDATION
    result = {}
    for unit in (units or SOURCE_UNITS + SET_UNITS) + [VALIDATION]:
        if unit == VALIDATION:
            held = validation
            rows = trainable
            unit_scores = base.full
        else:
            held = shift_scores.unit_mask(record, unit)
            rows = trainable & ~held
            unit_scores = base.by_unit[unit]
        calibration = None
        if calibrate:
            pairs = [fit_platt(learned[rows, k], labels[rows]) for k in range(4)]
            calibration = (np.array([p[0] for p in pairs]), np.array([p[1] for p in pairs]))
        inputs = meta_inputs(learned[rows], features[rows], calibration, columns)
        weights = None
        if source_weights:
            weights = training.balance_weights(
                labels[rows], shift_scores.balance_units(record, balance)[rows])
            class_weight = None
        fitted = fit_meta(inputs, labels[rows], c, class_weight, weights)
        unit_features = features
        if view is not None:
            view_record, by_unit = base.views[view]
            unit_scores = by_unit[unit]
            unit_features = view_record["features"]
        result[unit] = tuple(meta_spam(fitted, meta_inputs(unit_scores[mask],
                                                           unit_features[mask],
                                                           calibration, columns))
                             for mask in (held, validation))
    return result


def slot_alone(base, slot):
    record = base.record
    validation = record["sources"] == VALIDATION
    result = {}
    for unit in SOURCE_UNITS + SET_UNITS + [VALIDATION]:
        scores = base.full if unit == VALIDATION else base.by_unit[unit]
        held = validation if unit == VALIDATION else shift_scores.unit_mask(record, unit)
        result[unit] = (sigmoid(scores[held, slot]), sigmoid(scores[validation, slot]))
    return result


def unit_labels(record, unit):
    if unit == VALIDATION:
        return record["labels"][record["sources"] == VALIDATION]
    return record["labels"][shift_scores.unit_mask(record, unit)]


HAM_LISTS = ("linux-mips", "usrp-users", "linux-api")


def table(record, result, title, file=sys.stdout):
    """One line per unit: messages, accuracy, ham marked spam, spam recall, and a ROC AUC: of the
    unit itself when it holds both classes; of held-out ham against the validation source's spam
    scored by the same fit; of held-out spam against the held-out ham of the list sources."""
    print(f"## {title}", file=file)
    worst = 1.0
    summary = {}
    for unit, (spam, validation_spam) in result.items():
        labels = unit_labels(record, unit)
        m = metrics.summary(labels.tolist(), spam.tolist())
        if m["roc_auc"] is not None:
            auc = m["roc_auc"]
        elif labels[0] == 0:
            auc = metrics.roc_auc([0] * len(spam) + [1] * len(validation_spam),
                                  spam.tolist() + validation_spam.tolist())
        else:
            ham = np.concatenate([result[u][0] for u in HAM_LISTS if u != unit])
            auc = metrics.roc_auc([1] * len(spam) + [0] * len(ham),
                                  spam.tolist() + ham.tolist())
        worst = min(worst, m["accuracy"])
        summary[unit] = (m["accuracy"], m["false_positive_rate"], m["recall"], auc)
        fp = "-" if m["false_positive_rate"] is None else f"{100 * m['false_positive_rate']:.2f}"
        rc = "-" if m["recall"] is None else f"{100 * m['recall']:.2f}"
        print(f"  {unit:<18} {m['messages']:>5}  acc {100 * m['accuracy']:6.2f}  "
              f"ham->spam {fp:>6}  recall {rc:>6}  auc {auc:.4f}", file=file)
    print(f"  worst accuracy {100 * worst:.2f}", file=file, flush=True)
    return summary


def cross_validation(base, c=0.03, columns=None, calibrate=True, balance="sources"):
    """Random-fold figures as `tarvo train` reports them: each fold scored by slots fitted
    without it, through calibrations and a meta-classifier fitted on the out-of-source
    predictions of the other folds' rows. Returns the meta spam probability of every trainable
    message (NaN elsewhere)."""
    record = base.record
    labels = record["labels"]
    features = record["features"]
    fold_of = random_folds(record)
    learned = base.out_of_source
    spam = np.full(len(labels), np.nan)
    for k in range(fold_of.max() + 1):
        held = fold_of == k
        rows = (fold_of >= 0) & ~held
        calibration = None
        if calibrate:
            pairs = [fit_platt(learned[rows, j], labels[rows]) for j in range(4)]
            calibration = (np.array([p[0] for p in pairs]), np.array([p[1] for p in pairs]))
        weights = training.balance_weights(
            labels[rows], shift_scores.balance_units(record, balance)[rows])
        fitted = fit_meta(meta_inputs(learned[rows], features[rows], calibration, columns),
                          labels[rows], c, None, weights)
        spam[held] = meta_spam(fitted, meta_inputs(base.out_of_fold[held], features[held],
                                                   calibration, columns))
    return spam


def cv_table(record, spam, title, file=sys.stdout):
    """Hard ham marked spam, 2002 spam recall, and the whole, from cross_validation."""
    labels = record["labels"]
    found = np.isfinite(spam)
    said = spam >= 0.5
    def rate(mask):
        return 100 * np.mean(said[mask & found])
    hard = shift_scores.unit_mask(record, "corpus/hard-ham")
    easy = shift_scores.unit_mask(record, "corpus/easy-ham")
    spam02 = shift_scores.unit_mask(record, "corpus/spam")
    overall = 100 * np.mean(said[found] == (labels[found] == 1))
    figures = {"hard": rate(hard), "easy": rate(easy), "spam02": rate(spam02),
               "ham": rate(labels == 0), "recall": rate(labels == 1), "acc": overall}
    print(f"## CV {title}: hard-ham->spam {figures['hard']:.1f}  easy-ham->spam "
          f"{figures['easy']:.2f}  2002 spam recall {figures['spam02']:.1f}  ham->spam "
          f"{figures['ham']:.2f}  recall {figures['recall']:.2f}  acc {figures['acc']:.2f}",
          file=file, flush=True)
    return figures
