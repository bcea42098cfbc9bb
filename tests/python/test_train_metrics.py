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
