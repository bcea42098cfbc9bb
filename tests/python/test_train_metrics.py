"""The plain-Python metrics of `tarvo evaluate` and the training manifest against
scikit-learn's."""
import pathlib
import sys

import numpy as np
import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "python"))
from tarvo_tools import metrics  # noqa: E402

skm = pytest.importorskip("sklearn.metrics")


@pytest.mark.parametrize("seed, size, levels, threshold", [
    (0, 200, None, 0.5),   # continuous scores
    (1, 300, 7, 0.5),      # many ties, some exactly at the threshold
    (2, 50, 3, 0.3),
    (3, 40, None, 0.99),   # few or no messages marked spam
])
def test_summary_matches_scikit_learn(seed, size, levels, threshold):
    rng = np.random.default_rng(seed)
    labels = rng.integers(0, 2, size)
    scores = rng.random(size) if levels is None else rng.integers(0, levels, size) / (levels - 1)
    scores = np.clip(scores * 0.6 + labels * 0.3, 0, 1)
    predicted = (scores > threshold).astype(int)
    found = metrics.summary(labels.tolist(), scores.tolist(), threshold)
    (tn, fp), (fn, tp) = skm.confusion_matrix(labels, predicted, labels=[0, 1])
    assert found["confusion"] == [[tn, fp], [fn, tp]]
    assert found["accuracy"] == pytest.approx(skm.accuracy_score(labels, predicted))
    if tp + fp:
        assert found["precision"] == pytest.approx(skm.precision_score(labels, predicted))
    else:
        assert found["precision"] is None
    assert found["recall"] == pytest.approx(skm.recall_score(labels, predicted))
    assert found["false_positive_rate"] == pytest.approx(fp / (tn + fp))
    assert found["roc_auc"] == pytest.approx(skm.roc_auc_score(labels, scores), abs=1e-12)


def test_one_class_has_no_auc_and_no_rates_for_the_missing_class():
    found = metrics.summary([0, 0, 0], [0.1, 0.7, 0.2])
    assert found["roc_auc"] is None and found["recall"] is None
    assert found["false_positive_rate"] == pytest.approx(1 / 3)


def test_curve_points_match_scikit_learn():
    rng = np.random.default_rng(5)
    labels = rng.integers(0, 2, 120)
    scores = np.round(rng.random(120) * 0.7 + labels * 0.3, 2)
    points = metrics.curve_points(labels.tolist(), scores.tolist())
    fpr, tpr, _ = skm.roc_curve(labels, scores, drop_intermediate=False)
    np.testing.assert_allclose([p[0] for p in points], fpr)
    np.testing.assert_allclose([p[1] for p in points], tpr)
    precision, recall, _ = skm.precision_recall_curve(labels, scores, drop_intermediate=False)
    # scikit-learn lists recall ascending and ends with the (recall 0, precision 1) point.
    np.testing.assert_allclose([p[2] for p in points[1:]], precision[:-1][::-1])
    np.testing.assert_allclose([p[1] for p in points[1:]], recall[:-1][::-1])


@pytest.mark.parametrize("seed, size, levels", [
    (6, 400, None),   # continuous scores, none on the printed grid
    (7, 300, 5),      # ties on the grid, some at 0 and 1
    (8, 3, None),     # fewer clean messages than any share reaches
])
def test_ham_limited_thresholds_are_the_lowest_printed_values_that_keep_the_limit(
        seed, size, levels):
    rng = np.random.default_rng(seed)
    labels = rng.integers(0, 2, size).tolist()
    labels[:2] = [0, 1]
    scores = rng.random(size) if levels is None else rng.integers(0, levels, size) / (levels - 1)
    scores = np.clip(scores * 0.7 + np.array(labels) * 0.3, 0, 1).tolist()
    clean = labels.count(0)
    rows = metrics.ham_limited_thresholds(labels, scores)
    assert [row["ham_marked_spam_at_most"] for row in rows] == list(
        metrics.HAM_MARKED_SPAM_LIMITS)
    for row in rows:
        threshold = row["threshold"]
        assert float(f"{threshold:.6f}") == threshold
        allowed = int(row["ham_marked_spam_at_most"] * clean + 1e-9)
        (_, fp), (fn, tp) = metrics.confusion(labels, scores, threshold)
        assert (row["ham_marked_spam"], row["spam_caught"]) == (fp, tp)
        assert fp <= allowed
        assert row["recall"] == pytest.approx(tp / (tp + fn))
        if threshold >= 1e-6:
            (_, fp_below), _ = metrics.confusion(labels, scores, threshold - 1e-6)
            assert fp_below > allowed


def test_ham_limited_thresholds_need_clean_mail():
    assert metrics.ham_limited_thresholds([1, 1], [0.9, 0.2]) == []
    only_clean = metrics.ham_limited_thresholds([0, 0], [0.25, 0.75])
    assert only_clean[0]["threshold"] == 0.75 and only_clean[0]["recall"] is None
