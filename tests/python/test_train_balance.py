"""How training shares each class's weight among the sources or sets that hold it, in the base
classifiers and in the meta-classifier."""
import pathlib
import sys

import numpy as np
import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "python"))
from tarvo_tools import tokens, training  # noqa: E402

tarvo = pytest.importorskip("tarvo")

LABELS = np.array([0, 0, 0, 0, 0, 0, 1, 1])
UNITS = np.array(["a", "a", "a", "a", "b", "b", "a", "c"])


@pytest.mark.parametrize("weigh, expected", [
    # Slots: ham keeps its 6, shared 3 and 3 between a (4 rows) and b (2 rows); spam keeps its
    # 2, one for each unit.
    (training.slot_weights, [0.75] * 4 + [1.5] * 2 + [1.0, 1.0]),
    # Meta-classifier: each class half of the 8 rows, shared equally among its units.
    (training.balance_weights, [0.5] * 4 + [1.0] * 2 + [2.0, 2.0]),
])
def test_each_unit_of_a_class_gets_an_equal_share(weigh, expected):
    np.testing.assert_allclose(weigh(LABELS, UNITS), expected)


def test_sets_are_units_of_their_own_only_when_asked():
    data = training.LabelledData(counts=[], labels=LABELS[:4], features=np.zeros((4, 29)),
                                 sources=np.array(["s", "s", "s", "t"]),
                                 sets=np.array(["easy", "easy", "hard", "t"]),
                                 held_out=np.zeros(4, dtype=bool))
    assert training.balance_units(data, "sets").tolist() == ["s/easy", "s/easy", "s/hard", "t/t"]
    assert training.balance_units(data, "sources").tolist() == ["s", "s", "s", "t"]
    # A unit's rows are counted within each class: "s/easy" holds one spam and one ham row,
    # and each is the only row of its unit in its class.
    weights = training.slot_weights(np.array([1, 0, 0, 0]), training.balance_units(data, "sets"))
    np.testing.assert_allclose(weights, [1.0, 1.0, 1.0, 1.0])


def small_sets():
    """Plenty of ordinary ham, a few wanted commercial messages, and spam, half of which reads
    word for word like them: fitted as the rows come, the commercial ham is drowned by the
    spam."""
    texts, labels, units = [], [], []
    def add(count, words, label, unit):
        for i in range(count):
            texts.append(f"Subject: note {i}\n\n{words(i)}\n")
            labels.append(label)
            units.append(unit)
    add(40, lambda i: f"meeting notes agenda patch review item{i % 5}", 0, "lists")
    add(4, lambda i: f"offer discount sale order item{i % 5}", 0, "commercial")
    add(40, lambda i: f"offer discount sale order item{i % 5}" + " winner" * (i % 2), 1, "spam")
    return texts, np.array(labels), np.array(units)


@pytest.mark.parametrize("slot", range(4))
def test_slot_balance_lifts_a_small_set_out_of_the_other_class(slot):
    texts, labels, units = small_sets()
    lowered = [tokens.lowercase(text) for text in texts]
    counts = training.tfidf.count_terms(lowered, tokens.MODES[slot], 1)
    features = np.array(tarvo.extract_features_batch(texts))
    rows = np.arange(len(texts))
    commercial = units == "commercial"
    spam_scores = {}
    for balance in ("none", "sets"):
        options = training.TrainOptions(min_df=1, min_sources=1, content_share=0.0, trees=20,
                                        max_features=(100, 100, 200, 100),
                                        slot_balance=balance)
        fitted = training.fit_slot(slot, counts, rows, labels, features, options, units, units)
        spam_scores[balance] = training.slot_scores(slot, counts, rows, fitted, features)
    # The weighted fit puts every commercial message further from spam, and still keeps the
    # spam on its side of the ordinary ham.
    assert (spam_scores["sets"][commercial] < spam_scores["none"][commercial]).all(), spam_scores
    assert spam_scores["sets"][labels == 1].min() > spam_scores["sets"][units == "lists"].max()
