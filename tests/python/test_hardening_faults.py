"""A loaded directory that breaks a limit prediction relies on.

Loading compares no sizes, so every limit of the vectorizers, the feature
scalers and the classifiers can only be met during a prediction. Each row of
the table breaks one limit in the small model directory of model_dirs and
checks that all three prediction methods raise ValueError naming the model
file and the limit, again and again, and that the same ensemble then answers
calls that do not reach the limit. (test_ensemble.py holds the first cases:
a short scaler_mean or scaler_scale, a vocabulary index beyond both limits,
a short idf for slot 4, a narrow naive Bayes, SVM or meta weight row, and a
two-row logistic regression with one class.)
"""
import copy

import pytest

import tarvo
from model_dirs import variant, write_model_dir

BATCH = ["free money now", "Free money now! the free money is yours"]
TWO = ["clean", "spam"]
THREE = ["clean", "spam", "other"]


def rows(count, width):
    return [[0.01 * (k + 1)] * width for k in range(count)]


NB = "model1.msgpack: NaiveBayesModel: "
LR = "model2.msgpack: LogisticRegressionModel: "
SVM = "model3.msgpack: LinearSVMModel: "
META = "meta_classifier.msgpack: LogisticRegressionModel: "
META_DENSE = {"scaler_mean": [0.0] * 37}  # the meta rows standardised in dense form

# (id, changes to the small directory, start of the message, text that does
# not reach the limit or None when every non-empty batch does)
FAULTS = [
    # TF-IDF vectorizers: a column at or beyond the vocabulary size V, or
    # beyond the idf weights, met only by a text that holds that term.
    ("unigram index beyond V inside idf",
     dict(tfidf={0: {"vocabulary": {"free": 0, "money": 1, "now": 5}, "idf": [1.0] * 6}}),
     "model1_tfidf.msgpack: TF-IDF vectorizer: vocabulary index 5 of term 'now' is not below "
     "the vocabulary size 3", "free money"),
    ("bigram index beyond idf inside V",
     dict(tfidf={1: {"idf": [1.0]}}),
     "model2_tfidf.msgpack: TF-IDF vectorizer: vocabulary index 1 of term 'money now' is not "
     "below the idf length 1", "free money"),
    ("trigram index beyond both",
     dict(tfidf={2: {"vocabulary": {"fre": 0, "ree": 1, "mon": 9}}}),
     "model3_tfidf.msgpack: TF-IDF vectorizer: vocabulary index 9 of term 'mon' is not below",
     "free"),
    ("combined-mode bigram beyond V",
     dict(tfidf={3: {"vocabulary": {"free": 0, "free money": 2}, "idf": [1.0] * 3}}),
     "model4_tfidf.msgpack: TF-IDF vectorizer: vocabulary index 2 of term 'free money' is not "
     "below the vocabulary size 2", "money free"),
    # Feature scalers: every array the formula reads needs the 29 features.
    ("standard scale short",
     dict(tfidf={0: {"scaler_type": "standard", "scaler_mean": [0.0] * 29,
                     "scaler_scale": [1.0] * 28}}),
     "model1_tfidf.msgpack: scaler_scale has 28 entries, the features need 29", None),
    ("minmax min short",
     dict(tfidf={3: {"scaler_type": "minmax", "scaler_min": [], "scaler_scale": [1.0] * 40}}),
     "model4_tfidf.msgpack: scaler_min has 0 entries, the features need 29", None),
    # Naive Bayes (always the softmax of its classes).
    ("naive Bayes no classes", dict(model1={"classes": []}),
     NB + "classes has 0 entries, at least 2 are needed", None),
    ("naive Bayes one class", dict(model1={"classes": ["spam"]}),
     NB + "classes has 1 entry, at least 2 are needed", None),
    ("naive Bayes short prior", dict(model1={"class_log_prior": [-0.5]}),
     NB + "class_log_prior has 1 entry, 2 are needed", None),
    ("naive Bayes missing row", dict(model1={"feature_log_prob": rows(2, 32), "classes": THREE,
                                             "class_log_prior": [-1.0] * 3}),
     NB + "feature_log_prob has 2 rows, 3 are needed", None),
    # Linear SVM: one weight row takes the sigmoid, any other count the softmax.
    ("svm no intercept", dict(model3={"intercept": []}),
     SVM + "intercept has 0 entries, at least 1 is needed", None),
    ("svm two rows no classes", dict(model3={"coef": rows(2, 32), "intercept": [0.0] * 2,
                                             "classes": []}),
     SVM + "classes has 0 entries, at least 2 are needed", None),
    ("svm two rows one class", dict(model3={"coef": rows(2, 32), "intercept": [0.0] * 2,
                                            "classes": ["spam"]}),
     SVM + "classes has 1 entry, at least 2 are needed", None),
    ("svm short intercept", dict(model3={"coef": rows(2, 32), "intercept": [0.0],
                                         "classes": TWO}),
     SVM + "intercept has 1 entry, 2 are needed", None),
    ("svm missing row", dict(model3={"coef": rows(2, 32), "intercept": [0.0] * 3,
                                     "classes": THREE}),
     SVM + "coef has 2 rows, 3 are needed", None),
    ("svm narrow second row", dict(model3={"coef": [[0.1] * 32, [0.1] * 31],
                                           "intercept": [0.0] * 2, "classes": TWO}),
     SVM + "column 31 is beyond coef row 1 (31 entries)", None),
    # Logistic regression as base model 2, sparse and dense form.
    ("logistic no intercept", dict(model2={"intercept": []}),
     LR + "intercept has 0 entries, at least 1 is needed", None),
    ("logistic two rows no classes", dict(model2={"coef": rows(2, 31), "intercept": [0.0] * 2,
                                                  "classes": []}),
     LR + "classes has 0 entries, at least 2 are needed", None),
    ("logistic short intercept", dict(model2={"coef": rows(3, 31), "intercept": [0.0] * 2,
                                              "classes": THREE}),
     LR + "intercept has 2 entries, 3 are needed", None),
    ("logistic missing row", dict(model2={"coef": rows(2, 31), "intercept": [0.0] * 3,
                                          "classes": THREE}),
     LR + "coef has 2 rows, 3 are needed", None),
    ("logistic narrow second row", dict(model2={"coef": [[0.1] * 31, [0.1] * 3],
                                                "intercept": [0.0] * 2, "classes": TWO}),
     LR + "column 3 is beyond coef row 1 (3 entries)", None),
    ("logistic dense missing row", dict(model2={"coef": rows(2, 31), "intercept": [0.0] * 3,
                                                "classes": THREE, "scaler_mean": [0.0] * 31,
                                                "scaler_scale": [1.0] * 31}),
     LR + "coef has 2 rows, 3 are needed", None),
    # Logistic regression as the meta-classifier over 37 columns.
    ("meta no intercept", dict(meta={"intercept": []}),
     META + "intercept has 0 entries, at least 1 is needed", None),
    ("meta two rows one class", dict(meta={"coef": rows(2, 37), "intercept": [0.0] * 2,
                                           "classes": ["spam"]}),
     META + "classes has 1 entry, at least 2 are needed", None),
    ("meta short intercept", dict(meta={"coef": rows(2, 37), "intercept": [],
                                        "classes": TWO}),
     META + "intercept has 0 entries, 2 are needed", None),
    ("meta missing row", dict(meta={"coef": rows(2, 37), "intercept": [0.0] * 3,
                                    "classes": THREE}),
     META + "coef has 2 rows, 3 are needed", None),
    ("meta dense missing row", dict(meta={"coef": rows(2, 37), "intercept": [0.0] * 3,
                                          "classes": THREE, **META_DENSE}),
     META + "coef has 2 rows, 3 are needed", None),
]


@pytest.mark.parametrize("changes, message, working_text",
                         [row[1:] for row in FAULTS], ids=[row[0] for row in FAULTS])
def test_broken_limit_raises_value_error_and_the_ensemble_stays_usable(
        tmp_path, changes, message, working_text):
    ensemble = tarvo.NativeEnsemble.load(write_model_dir(tmp_path / "m", variant(**changes)))
    for method in (ensemble.predict_batch, ensemble.predict_proba_batch,
                   ensemble.predict_with_base_models):
        for batch in (BATCH, BATCH[:1]):  # a single text goes the traced way
            with pytest.raises(ValueError) as info:
                method(batch)
            assert str(info.value).startswith(message)
    assert ensemble.predict_proba_batch([]) == []
    if working_text is not None:
        [(c, s)] = ensemble.predict_proba_batch([working_text])
        assert 0.0 <= s <= 1.0 and c == pytest.approx(1.0 - s)
        with pytest.raises(ValueError):  # the broken term still faults afterwards
            ensemble.predict_proba_batch([working_text, BATCH[0]])


# A trigram term that only the last text of a batch holds, breaking both limits.
LATE_TERM = {"fre": 0, "ree": 1, "zqx": 9}
LATE_MESSAGE = ("model3_tfidf.msgpack: TF-IDF vectorizer: vocabulary index 9 of term 'zqx' is "
                "not below")
# Some six megabytes: a batch the stack would split into sub-batches.
LARGE_BATCH = ["Free money now! the free money is yours " * 25] * 6000 + ["zqx"]


@pytest.mark.parametrize("changes, message",
                         [row[1:3] for row in FAULTS if row[3] is None],
                         ids=[row[0] for row in FAULTS if row[3] is None])
def test_large_batch_reports_the_fault_of_one_whole_run(tmp_path, changes, message):
    # Every text meets the limit of the row; only the last one meets the broken
    # trigram term. One run vectorises the whole batch before anything is
    # scaled or scored, so the vocabulary fault is the one reported; a batch
    # cut into sub-batches would meet the other limit in its first part.
    changes = copy.deepcopy(changes)
    changes.setdefault("tfidf", {})[2] = {"vocabulary": LATE_TERM}
    ensemble = tarvo.NativeEnsemble.load(write_model_dir(tmp_path / "m", variant(**changes)))
    with pytest.raises(ValueError) as info:
        ensemble.predict_proba_batch(LARGE_BATCH)
    assert str(info.value).startswith(LATE_MESSAGE)
    with pytest.raises(ValueError) as info:
        ensemble.predict_proba_batch(LARGE_BATCH[:-1])
    assert str(info.value).startswith(message)


@pytest.mark.parametrize("changes", [
    dict(tfidf={0: {"scaler_type": "standard", "scaler_mean": [0.0] * 29,
                    "scaler_scale": [1.0] * 29}}),
    dict(tfidf={3: {"scaler_type": "minmax", "scaler_min": [0.0] * 29,
                    "scaler_scale": [1.0] * 29}}),
    dict(meta={"coef": [[0.1] * 36], **META_DENSE}),  # dense form skips the 37th column
    dict(model3={"coef": rows(2, 32), "intercept": [0.0] * 2, "classes": TWO}),
], ids=["standard 29", "minmax 29", "meta dense narrow", "svm two rows"])
def test_limits_met_exactly_give_results(tmp_path, changes):
    ensemble = tarvo.NativeEnsemble.load(write_model_dir(tmp_path / "m", variant(**changes)))
    for c, s in ensemble.predict_proba_batch(BATCH):
        assert 0.0 <= s <= 1.0 and 0.0 <= c <= 1.0


def test_a_fault_leaves_other_instances_and_later_calls_alone(tmp_path):
    good = tarvo.NativeEnsemble.load(write_model_dir(tmp_path / "good"))
    expected = good.predict_with_base_models(BATCH)
    broken = tarvo.NativeEnsemble.load(write_model_dir(
        tmp_path / "broken", variant(tfidf={1: {"idf": [1.0]}})))
    for _ in range(3):
        with pytest.raises(ValueError):
            broken.predict_batch(BATCH)
        assert good.predict_with_base_models(BATCH) == expected
    assert broken.predict_with_base_models(["free money"])[0][1][0] in ("spam", "clean")
