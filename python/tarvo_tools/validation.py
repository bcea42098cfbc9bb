"""How a training design does on mail it was not fitted on: random folds, sources left out one
at a time, and corpora that are only ever scored.

- Cross-validation: k stratified random folds over the training messages; each fold is scored by
  slots fitted on the other folds and by the meta-classifier the design fits without the fold.
  Every fold shares the collections of the others, so this measures mail like the training mail.
- Leave one out: for every source, and every set of a source that has several (the 2002
  corpus's easy ham, hard ham and spam), the whole design (held-out predictions, calibrations,
  meta-classifier, slots) is fitted on everything else and scores the unit left out. This is
  what a collection the model has never seen meets.
- Held-out corpora are never fitted on; the final model scores them, and every leave-one-out
  fit scores them too.

A unit of one class has no ROC AUC of its own; it is paired with held-out messages of the other
class from other sources: held-out ham with the spam of the held-out corpora scored by the same
fit (or, without any, with the spam of the other units), held-out spam with the ham of the other
sources' units.
"""
import numpy as np

from . import metrics, training
from .native import BASE_MODEL_NAMES


def cross_validation(fits, design, progress):
    data, options = fits.data, fits.options
    rows = design.rows
    # With random folds as the design's own folds these are the same fits.
    plan = training.random_folds(data, rows, frozenset(), options)
    fits.planned = fits.done + sum(1 for key, _, _ in plan if key not in fits.cache)
    progress.start(f"{options.folds}-fold cross-validation")
    scores = np.full((len(data.labels), 4), np.nan)
    spam = np.full(len(data.labels), np.nan)
    for key, held, excluded in plan:
        scores[held] = fits.scores(key, excluded)[held]
        top = training.fit_top(data, options, design.held_scores, rows[~held[rows]])
        spam[held] = spam_of(top, scores[held], data.features[held])
    progress.finish()
    report = {"folds": options.folds, "threshold": 0.5}
    report.update(breakdown(data, rows, spam[rows]))
    report["base_models"] = {
        name: metrics.summary(data.labels[rows].tolist(), training.sigmoid(
            training.calibrated(scores[rows, slot], design.calibrations[slot])).tolist())
        for slot, name in enumerate(BASE_MODEL_NAMES)}
    return metrics.rounded(report)


def spam_of(top, scores, features):
    calibrations, scaler, model = top
    rows = training.meta_inputs(scores, calibrations, features)
    return training.meta_pairs(scaler, model, rows)[:, 1]


def qualified_parts(data):
    from .corpus import qualified_sets
    return np.array(qualified_sets(data.sources.tolist(), data.sets.tolist()))


def breakdown(data, rows, spam):
    labels = data.labels[rows].tolist()
    spam = list(map(float, spam))
    return {"meta": metrics.summary(labels, spam),
            "meta_by_source": metrics.by_set(labels, spam, data.sources[rows].tolist()),
            "meta_by_set": metrics.by_set(labels, spam, qualified_parts(data)[rows].tolist())}


def units(data):
    """(name, mask) of every unit to leave out: each source, then each set of a source that has
    more than one set."""
    trainable = ~data.held_out
    found = []
    sources = list(dict.fromkeys(data.sources[trainable].tolist()))
    for source in sources:
        found.append((source, trainable & (data.sources == source)))
    for source in sources:
        in_source = trainable & (data.sources == source)
        names = list(dict.fromkeys(data.sets[in_source].tolist()))
        if len(names) > 1:
            for name in names:
                found.append((f"{source}/{name}", in_source & (data.sets == name)))
    return found


def leave_one_out(fits, progress, final_held_spam=None):
    """Every unit scored by the design fitted without it; see the module comment."""
    data, options = fits.data, fits.options
    parts = data.parts()
    trainable = ~data.held_out
    plan = units(data)
    fits.planned = fits.done + len(plan) * (len(set(data.sources[trainable].tolist())))
    progress.start(f"leaving out {len(plan)} units one at a time")
    scored, skipped = {}, {}
    for name, mask in plan:
        rows = np.flatnonzero(trainable & ~mask)
        excluded = frozenset(parts[mask].tolist())
        missing = [kind for label, kind in ((0, "ham"), (1, "spam"))
                   if not np.any(data.labels[rows] == label)]
        if missing:
            skipped[name] = f"no {missing[0]} is left to train on"
            continue
        try:
            design = training.fit_design(fits, rows, excluded)
            scores = fits.scores(excluded, mask)
        except training.TrainingError as error:
            skipped[name] = str(error)
            continue
        held = data.held_out
        scored[name] = (mask,
                        training.design_spam(design, scores[mask], data.features[mask]),
                        training.design_spam(design, scores[held], data.features[held]))
    progress.finish()
    return metrics.rounded(loo_report(data, scored, skipped))


def loo_report(data, scored, skipped):
    labels = data.labels
    held_labels = labels[data.held_out]
    units_report = {}
    for name, (mask, spam, held_spam) in scored.items():
        unit_labels = labels[mask]
        entry = metrics.summary(unit_labels.tolist(), spam.tolist())
        source = name.split("/", 1)[0]
        if entry["roc_auc"] is None:
            entry["roc_auc"], entry["roc_auc_paired_with"] = paired_auc(
                data, scored, name, source, unit_labels[0], spam, held_labels, held_spam)
        units_report[name] = entry
    report = {"threshold": 0.5, "units": units_report}
    # Every message once, from the unit of its whole source.
    pooled_labels, pooled_spam = [], []
    for name, (mask, spam, _) in scored.items():
        if "/" not in name:
            pooled_labels += labels[mask].tolist()
            pooled_spam += spam.tolist()
    if pooled_labels:
        report["pooled"] = metrics.summary(pooled_labels, pooled_spam)
    if skipped:
        report["skipped"] = skipped
    return report


def paired_auc(data, scored, name, source, label, spam, held_labels, held_spam):
    other = 1 - int(label)
    if label == 0 and np.any(held_labels == other):
        partner = held_spam[held_labels == other]
        described = "spam of the held-out corpora, same fit"
    else:
        pieces = [s[data.labels[m] == other] for n, (m, s, _) in scored.items()
                  if "/" not in n and n != source]
        partner = np.concatenate(pieces) if pieces else np.array([])
        described = f"{'spam' if other else 'ham'} of the other sources, each left out"
    if len(partner) == 0:
        return None, None
    auc_labels = [int(label)] * len(spam) + [other] * len(partner)
    return metrics.roc_auc(auc_labels, spam.tolist() + partner.tolist()), described


def held_out_report(data, spam):
    held = data.held_out
    return breakdown(data, np.flatnonzero(held), spam)
