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
    # Slots, equal shares: ham keeps its 6, shared 3 and 3 between a (4 rows) and b (2 rows);
    # spam keeps its 2, one for each unit.
    (lambda labels, units: training.slot_weights(labels, units, 1.0),
     [0.75] * 4 + [1.5] * 2 + [1.0, 1.0]),
    # Slots, square-root shares: a gets 6 * 2 / (2 + sqrt 2) of the ham, b the rest.
    (lambda labels, units: training.slot_weights(labels, units, 0.5),
     [3 / (2 + 2 ** 0.5)] * 4 + [3 * 2 ** 0.5 / (2 + 2 ** 0.5)] * 2 + [1.0, 1.0]),
    # Power 0: the rows as they come.
    (lambda labels, units: training.slot_weights(labels, units, 0.0), [1.0] * 8),
    # Meta-classifier: each class half of the 8 rows, shared equally among its units.
    (training.balance_weights, [0.5] * 4 + [1.0] * 2 + [2.0, 2.0]),
])
def test_each_unit_of_a_class_gets_its_share(weigh, expected):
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
    weights = training.slot_weights(np.array([1, 0, 0, 0]), training.balance_units(data, "sets"),
                                    1.0)
    np.testing.assert_allclose(weights, [1.0, 1.0, 1.0, 1.0])


def test_relabelled_rows_weigh_as_average_rows_of_their_class():
    # A list archive of 4 ham holding 1 spam that a correction relabelled, beside a spam
    # collection of 3: as a unit of its own the corrected row would take half the spam.
    labels = np.array([0, 0, 0, 0, 1, 1, 1, 1])
    data = training.LabelledData(counts=[], labels=labels, features=np.zeros((8, 29)),
                                 sources=np.array(["list"] * 5 + ["spam"] * 3),
                                 sets=np.array(["list"] * 5 + ["spam"] * 3),
                                 held_out=np.zeros(8, dtype=bool),
                                 relabelled=np.array([False] * 4 + [True] + [False] * 3))
    for balance in ("sources", "sets"):
        units = training.balance_units(data, balance)
        # Meta-classifier: of spam's half (4) the corrected row takes the class mean, 1, and the
        # spam collection the rest; slots: every row of a class that has one unit weighs 1.
        np.testing.assert_allclose(training.balance_weights(labels, units), [1.0] * 8)
        np.testing.assert_allclose(training.slot_weights(labels, units, 0.5), [1.0] * 8)
    # Without the mark the row is the list's unit of spam, as heavy as the whole collection.
    data.relabelled = None
    units = training.balance_units(data, "sources")
    np.testing.assert_allclose(training.balance_weights(labels, units),
                               [1.0] * 4 + [2.0] + [2 / 3] * 3)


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


@pytest.mark.parametrize("balance, units_seen", [
    ("sets", {"mail/lists", "mail/commercial", "mail/spam", "other/other"}),
    ("sources", {"mail", "other"}),
    ("none", set()),
])
def test_training_weighs_every_slot_fit_by_the_units_asked_for(monkeypatch, balance, units_seen):
    """The held-out fits of the meta-classifier's folds and the final slots all take the
    weights; a fit left unweighted would give the meta-classifier probabilities unlike those of
    the slots it ships."""
    from tarvo_tools.progress import Progress
    texts, labels, sets = small_sets()
    texts += ["Subject: other\n\nagenda offer winner\n"] * 3 + ["Subject: other\n\nnotes\n"] * 3
    labels = np.concatenate([labels, [1, 1, 1, 0, 0, 0]])
    sets = np.concatenate([sets, ["other"] * 6])
    sources = np.where(sets == "other", "other", "mail")
    options = training.TrainOptions(folds=3, min_df=1, min_sources=1, content_share=0.0,
                                    trees=3, max_features=(50, 50, 50, 50),
                                    slot_balance=balance)
    progress = Progress("test", quiet=True)
    data = training.LabelledData(
        counts=training.count_all(texts, options, progress), labels=labels,
        features=np.array(tarvo.extract_features_batch(texts)), sources=sources, sets=sets,
        held_out=np.zeros(len(texts), dtype=bool))
    weighed = []
    original = training.slot_weights
    monkeypatch.setattr(training, "slot_weights", lambda labels, units, power: (
        weighed.append(set(units.tolist())), original(labels, units, power))[1])
    training.train(data, options, progress)
    # Two source folds and the final fit, four slots each.
    assert len(weighed) == (0 if balance == "none" else 3 * 4)
    assert set().union(*weighed) == units_seen


def test_calibration_balance_keeps_one_large_source_from_setting_the_offset():
    # A large ham source that a slot misjudges when left out (scores near the spam) beside a
    # small one it judges well: balanced by classes alone, the large source sets where a score
    # turns spam; shared among the sources, both ham sources count alike.
    rng = np.random.default_rng(1)
    sizes = {("large", 0): 90, ("small", 0): 10, ("spam", 1): 50}
    centres = {"large": 1.0, "small": -3.0, "spam": 3.0}
    sources = np.array([source for (source, _), n in sizes.items() for _ in range(n)])
    labels = np.array([label for (_, label), n in sizes.items() for _ in range(n)])
    scores = np.array([centres[source] for source in sources]) + rng.normal(0, 1, len(labels))
    data = training.LabelledData(counts=[], labels=labels, features=np.zeros((len(labels), 29)),
                                 sources=sources, sets=sources,
                                 held_out=np.zeros(len(labels), dtype=bool))
    rows = np.arange(len(labels))
    held_scores = np.repeat(scores[:, None], 4, axis=1)
    boundary = {}
    for balance in ("classes", "sources"):
        options = training.TrainOptions(calibration_balance=balance)
        calibrations = training.fit_top(data, options, held_scores, rows)[0]
        assert len(set(calibrations)) == 1
        slope, offset = calibrations[0]
        boundary[balance] = -offset / slope
    # Both put the boundary between the large ham source and the spam, where they overlap;
    # weighing that source half the ham instead of nine tenths moves it towards the ham, by
    # about log(0.9 / 0.5) over the slope (about 2 here).
    assert 1.0 < boundary["sources"] < boundary["classes"] - 0.1 < 3.0, boundary
