"""Classification metrics in plain Python, so evaluation needs nothing beyond the module.

A message counts as marked spam when its spam probability is above the threshold, which at 0.5
is the module's own labelling rule. Class 1 is spam (positive), class 0 clean. The ROC AUC is
the Mann-Whitney statistic with tied scores counted half, the value scikit-learn reports.
"""
import math
from itertools import groupby

# Shares of clean mail marked spam that a site may accept, for ham_limited_thresholds.
HAM_MARKED_SPAM_LIMITS: tuple[float, ...] = (0.0, 0.001, 0.005, 0.01, 0.02, 0.05)


def confusion(labels, spam_probabilities, threshold=0.5):
    """[[clean kept, clean marked spam], [spam missed, spam caught]]."""
    counts = [[0, 0], [0, 0]]
    for label, probability in zip(labels, spam_probabilities):
        counts[label][1 if probability > threshold else 0] += 1
    return counts


def roc_auc(labels, scores):
    """Probability that a random spam scores above a random clean message; None if a class is
    absent."""
    positives = sum(1 for label in labels if label == 1)
    negatives = len(labels) - positives
    if positives == 0 or negatives == 0:
        return None
    ordered = sorted(zip(scores, labels), key=lambda pair: pair[0])
    rank_sum = 0.0
    position = 0
    for _, group in groupby(ordered, key=lambda pair: pair[0]):
        members = list(group)
        mean_rank = position + (len(members) + 1) / 2.0
        rank_sum += mean_rank * sum(1 for _, label in members if label == 1)
        position += len(members)
    return (rank_sum - positives * (positives + 1) / 2.0) / (positives * negatives)


def _ratio(numerator, denominator):
    return numerator / denominator if denominator else None


def summary(labels, spam_probabilities, threshold=0.5):
    """Accuracy, precision, recall, false-positive rate on clean mail, ROC AUC, confusion."""
    labels = list(labels)
    spam_probabilities = list(spam_probabilities)
    (tn, fp), (fn, tp) = confusion(labels, spam_probabilities, threshold)
    return {
        "messages": len(labels),
        "accuracy": _ratio(tn + tp, len(labels)),
        "precision": _ratio(tp, tp + fp),
        "recall": _ratio(tp, tp + fn),
        "false_positive_rate": _ratio(fp, tn + fp),
        "roc_auc": roc_auc(labels, spam_probabilities),
        "confusion": [[tn, fp], [fn, tp]],
    }


def by_set(labels, spam_probabilities, sets, threshold=0.5):
    """summary() of every set of messages (for example easy and hard ham), in name order."""
    result = {}
    for name in sorted(set(sets)):
        chosen = [i for i, value in enumerate(sets) if value == name]
        result[name] = summary([labels[i] for i in chosen],
                               [spam_probabilities[i] for i in chosen], threshold)
    return result


def curve_points(labels, scores):
    """(false-positive rate, true-positive rate, precision) after each distinct threshold,
    from the highest score down; for ROC and precision-recall plots."""
    positives = sum(1 for label in labels if label == 1)
    negatives = len(labels) - positives
    ordered = sorted(zip(scores, labels), key=lambda pair: -pair[0])
    points = [(0.0, 0.0, 1.0)]
    tp = fp = 0
    for _, group in groupby(ordered, key=lambda pair: pair[0]):
        for _, label in group:
            tp += label == 1
            fp += label != 1
        points.append((_ratio(fp, negatives) or 0.0, _ratio(tp, positives) or 0.0,
                       tp / (tp + fp)))
    return points


def ham_limited_thresholds(labels, spam_probabilities, limits=HAM_MARKED_SPAM_LIMITS):
    """For each share of clean mail a site accepts to see marked spam, the lowest threshold
    that keeps to it, and what that threshold then does; none without clean mail.

    With the clean messages' probabilities in falling order h[0] >= h[1] >= ..., at most k of
    them lie above h[k], and any lower threshold has k + 1 above it. The threshold is h[k]
    rounded up to six decimals, the precision reports print, so that the row holds exactly for
    the threshold as printed and passed back as --threshold; the counts are taken at it.
    """
    labels = list(labels)
    spam_probabilities = list(spam_probabilities)
    clean = sorted((p for label, p in zip(labels, spam_probabilities) if label == 0),
                   reverse=True)
    rows = []
    for limit in limits if clean else ():
        # 0.001 * 3000 may come out a hair short of 3
        exact = clean[math.floor(limit * len(clean) + 1e-9)]
        threshold = math.ceil(exact * 1e6) / 1e6
        while threshold < exact:   # a product that came out a hair low
            threshold = (math.ceil(threshold * 1e6) + 1) / 1e6
        (_, fp), (fn, tp) = confusion(labels, spam_probabilities, threshold)
        rows.append({
            "ham_marked_spam_at_most": limit,
            "threshold": threshold,
            "ham_marked_spam": fp,
            "false_positive_rate": fp / len(clean),
            "spam_caught": tp,
            "recall": _ratio(tp, tp + fn),
        })
    return rows


def share_text(value: float) -> str:
    """A share as reports print it: 0.001 as 0.1%, 0.01 as 1%."""
    return f"{100 * value:g}%"


def rounded(value, digits=6):
    """Metrics with floats rounded, for reports and the manifest."""
    if isinstance(value, float):
        return round(value, digits)
    if isinstance(value, dict):
        return {key: rounded(item, digits) for key, item in value.items()}
    if isinstance(value, list):
        return [rounded(item, digits) for item in value]
    return value
