"""NativeEnsemble: loading model directories and the stacked prediction, on
small model directories whose results are worked out in plain Python."""
import math
import os
import pathlib
import subprocess
import sys
import threading

import msgpack
import pytest

import tarvo
import model_dirs
from model_dirs import (FEATURE_COUNT, debug_list, reference_stack, variant,
                        write_model_dir)

TEXTS = [
    "Free money now! FREE MONEY",
    "hello there, see you at the free lunch",
    "",
    "money now money now money",
    "Subject: minutes\n\nmonday meeting notes, nothing else",
]


def load(tmp_path, models=None, name="models"):
    return tarvo.NativeEnsemble.load(write_model_dir(tmp_path / name, models))


def os_error(number):
    return f"{os.strerror(number)} (os error {number})"


def run_python(code, timeout=60):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        [str(pathlib.Path(tarvo.__file__).parent), env.get("PYTHONPATH", "")])
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=timeout, env=env)


def small_models_trees():
    return model_dirs.small_models()["model4"]["trees"]


def assert_pair(actual, expected):
    assert type(actual) is tuple and len(actual) == 2
    assert actual == pytest.approx(expected, rel=1e-12, abs=1e-15)


# ------------------------------------------------------------ loading

def test_missing_directory(tmp_path):
    d = tmp_path / "absent"
    with pytest.raises(RuntimeError) as info:
        tarvo.NativeEnsemble.load(str(d))
    assert info.value.args == (f"Failed to open {d}/model1_tfidf.msgpack: {os_error(2)}",)


def test_first_failure_stops_before_later_files_are_opened(tmp_path):
    # Later files are FIFOs: opening one would block until the timeout.
    for name in model_dirs.ALL_FILES[1:]:
        os.mkfifo(tmp_path / name)
    result = run_python(
        "import tarvo\n"
        "try:\n"
        f"    tarvo.NativeEnsemble.load({str(tmp_path)!r})\n"
        "except RuntimeError as e:\n"
        "    print(e)\n", timeout=30)
    assert result.stdout.strip() == f"Failed to open {tmp_path}/model1_tfidf.msgpack: {os_error(2)}"


@pytest.mark.parametrize("suffix", ["/", "//"])
def test_trailing_slash_adds_no_separator(tmp_path, suffix):
    d = str(tmp_path / "absent")
    with pytest.raises(RuntimeError) as info:
        tarvo.NativeEnsemble.load(d + suffix)
    expected_dir = d + suffix[:-1]
    assert str(info.value) == f"Failed to open {expected_dir}/model1_tfidf.msgpack: {os_error(2)}"
    good = write_model_dir(tmp_path / "good")
    assert tarvo.NativeEnsemble.load(good + "/").predict_proba_batch(TEXTS) == \
        tarvo.NativeEnsemble.load(good).predict_proba_batch(TEXTS)


def test_empty_directory_text_reads_the_current_directory(tmp_path, monkeypatch):
    good = write_model_dir(tmp_path / "good")
    monkeypatch.chdir(good)
    assert tarvo.NativeEnsemble.load("").predict_proba_batch(TEXTS) == \
        tarvo.NativeEnsemble.load(good).predict_proba_batch(TEXTS)
    monkeypatch.chdir(tmp_path)
    with pytest.raises(RuntimeError) as info:
        tarvo.NativeEnsemble.load("")
    assert str(info.value) == f"Failed to open model1_tfidf.msgpack: {os_error(2)}"


def test_nul_in_the_directory_is_reported_not_cut(tmp_path):
    good = write_model_dir(tmp_path / "good")
    with pytest.raises(RuntimeError) as info:
        tarvo.NativeEnsemble.load(good + "\x00x")
    assert str(info.value) == (f"Failed to open {good}\x00x/model1_tfidf.msgpack: "
                               "file name contained an unexpected NUL byte")


def broken_file(name, content):
    """A fix for a good directory: replace one file by bytes or a directory."""
    def apply(d):
        path = d / name
        path.unlink()
        if content is None:
            path.mkdir()
        else:
            path.write_bytes(content)
    return apply


def missing_file(name):
    return lambda d: (d / name).unlink()


@pytest.mark.parametrize("fix, expected", [
    (missing_file("meta_classifier.msgpack"),
     "Failed to open {d}/meta_classifier.msgpack: " + os_error(2)),
    (missing_file("model3_tfidf.msgpack"),
     "Failed to open {d}/model3_tfidf.msgpack: " + os_error(2)),
    (broken_file("model1.msgpack", None), "Failed to read {d}/model1.msgpack: " + os_error(21)),
    (broken_file("model2.msgpack", b""),
     "Failed to deserialize {d}/model2.msgpack: "
     "IO error while reading marker: failed to fill whole buffer"),
    (broken_file("model4.msgpack", msgpack.packb(
        {"trees": [{"leaf": 1.0}], "n_estimators": 1, "learning_rate": 0.1, "base_score": 0.5,
         "classes": ["clean", "spam"]})),
     "Failed to deserialize tree: missing field `nodeid`"),
], ids=["meta missing", "tfidf missing", "directory", "empty file", "tree"])
def test_load_failures(tmp_path, fix, expected):
    d = pathlib.Path(write_model_dir(tmp_path / "m"))
    fix(d)
    with pytest.raises(RuntimeError) as info:
        tarvo.NativeEnsemble.load(str(d))
    assert info.value.args == (expected.format(d=d),)


def test_decoding_failure_names_the_file(tmp_path):
    models = variant(tfidf={2: {"idf": None}})
    d = write_model_dir(tmp_path / "m", models)
    with pytest.raises(RuntimeError) as info:
        tarvo.NativeEnsemble.load(d)
    assert str(info.value).startswith(f"Failed to deserialize {d}/model3_tfidf.msgpack: ")


def test_load_through_an_instance_gives_a_new_separate_object(tmp_path):
    first = load(tmp_path, name="a")
    before = first.predict_proba_batch(TEXTS)
    other = write_model_dir(tmp_path / "b", variant(meta={"intercept": [2.0]}))
    second = first.load(other)
    assert type(second) is tarvo.NativeEnsemble and second is not first
    assert first.predict_proba_batch(TEXTS) == before
    assert second.predict_proba_batch(TEXTS) != before


# ------------------------------------------------------------ predictions

def test_results_follow_the_stack_worked_out_by_hand(tmp_path):
    ensemble = load(tmp_path)
    expected = reference_stack(model_dirs.small_models(), TEXTS, tarvo.extract_features)
    proba = ensemble.predict_proba_batch(TEXTS)
    labels = ensemble.predict_batch(TEXTS)
    with_base = ensemble.predict_with_base_models(TEXTS)
    assert type(proba) is list and len(proba) == len(TEXTS)
    for i, (base_pairs, meta) in enumerate(expected):
        assert_pair(proba[i], meta)
        c, s = proba[i]
        assert labels[i] == (("spam", s) if c < s else ("clean", c))
        bases, final = with_base[i]
        assert type(bases) is list and len(bases) == 4
        for (label, spam), pair in zip(bases, base_pairs):
            assert spam == pytest.approx(pair[1], rel=1e-12)
            assert label == ("spam" if spam > 0.5 else "clean")
        assert final == (("spam" if s > c else "clean"), s)
    assert {label for label, _ in labels} == {"spam", "clean"}


def test_empty_batch_gives_empty_lists_and_no_trace(tmp_path, capfd):
    ensemble = load(tmp_path)
    assert ensemble.predict_batch([]) == []
    assert ensemble.predict_proba_batch(()) == []
    assert ensemble.predict_with_base_models([]) == []
    assert capfd.readouterr().err == ""


def test_tuple_is_accepted_like_a_list(tmp_path):
    ensemble = load(tmp_path)
    assert ensemble.predict_batch(tuple(TEXTS)) == ensemble.predict_batch(TEXTS)


def test_result_of_a_text_does_not_depend_on_the_batch(tmp_path):
    ensemble = load(tmp_path)
    together = ensemble.predict_with_base_models(TEXTS)
    alone = [ensemble.predict_with_base_models([t])[0] for t in TEXTS]
    reversed_batch = ensemble.predict_with_base_models(TEXTS[::-1])[::-1]
    assert together == alone == reversed_batch
    assert ensemble.predict_proba_batch(TEXTS) == \
        [ensemble.predict_proba_batch([t])[0] for t in TEXTS]


def test_corpus_in_chunks_equals_whole_batch(tmp_path, corpus_texts):
    ensemble = load(tmp_path)
    whole = ensemble.predict_proba_batch(corpus_texts)
    chunked = []
    for start in range(0, len(corpus_texts), 7):
        chunked.extend(ensemble.predict_proba_batch(corpus_texts[start:start + 7]))
    assert whole == chunked


# A tree whose walk fails on every row: it adds 0.0 and warns twice.
LOST_CHILD_TREE = {"nodeid": 0, "split": "f0", "split_condition": 0.5, "yes": 7, "no": 7,
                   "children": [{"nodeid": 1, "leaf": 3.0}]}
WARNINGS = ["WARNING: XGBoost tree traversal failed - child node 7 not found",
            "WARNING: XGBoost tree traversal failed - returning 0.0 fallback"]


@pytest.mark.parametrize("changes, warns", [
    # Trees that can warn: the batch runs in sub-batches.
    (dict(model4={"trees": small_models_trees() + [LOST_CHILD_TREE]}), True),
    # A broken term ("now" beyond the idf weights) the texts never hold: the
    # batch runs whole.
    (dict(tfidf={0: {"idf": [2.0, 1.0]}}), False),
], ids=["trees that warn", "broken term never met"])
def test_every_way_of_running_a_batch_gives_the_same_pairs(tmp_path, capfd, changes, warns):
    # Some five megabytes of distinct texts, without the word "now". The plain
    # small directory runs it text by text; the two variants give the same
    # numbers by other paths.
    texts = [f"Free money {i} " + "free money money free " * (i % 97) + "x" * (i % 5000)
             for i in range(4000)]
    expected = load(tmp_path, name="plain").predict_with_base_models(texts)
    ensemble = load(tmp_path, variant(**changes), name="variant")
    capfd.readouterr()
    assert ensemble.predict_with_base_models(texts) == expected
    lines = capfd.readouterr().err.splitlines()
    assert lines == (WARNINGS * len(texts) if warns else [])


@pytest.mark.parametrize("meta, batch, proba, with_base", [
    ({"coef": [[0.0] * 37], "intercept": [0.0]}, ("clean", 0.5), (0.5, 0.5), ("clean", 0.5)),
    ({"intercept": [800.0]}, ("spam", 1.0), (0.0, 1.0), ("spam", 1.0)),
    ({"intercept": [-800.0]}, ("clean", 1.0), (1.0, 0.0), ("clean", 0.0)),
], ids=["tie", "certain spam", "certain clean"])
def test_final_label_rules(tmp_path, meta, batch, proba, with_base):
    ensemble = load(tmp_path, variant(meta=meta))
    assert ensemble.predict_batch(["money", "free"]) == [batch] * 2
    assert ensemble.predict_proba_batch(["money", "free"]) == [proba] * 2
    assert [r[1] for r in ensemble.predict_with_base_models(["money", "free"])] == [with_base] * 2


def test_nan_meta_pair_gives_clean(tmp_path):
    ensemble = load(tmp_path, variant(meta={"intercept": [math.nan]}))
    [(label, probability)] = ensemble.predict_batch(["free money"])
    assert label == "clean" and math.isnan(probability)
    [(_, (final_label, spam))] = ensemble.predict_with_base_models(["free money"])
    assert final_label == "clean" and math.isnan(spam)


@pytest.mark.parametrize("intercept, label", [(0.0, "clean"), (1e-9, "spam"), (-1e-9, "clean")])
def test_base_label_is_spam_only_strictly_above_one_half(tmp_path, intercept, label):
    width = len(model_dirs.VOCABULARIES[1][0]) + FEATURE_COUNT
    ensemble = load(tmp_path, variant(model2={"coef": [[0.0] * width], "intercept": [intercept]}))
    [(bases, _)] = ensemble.predict_with_base_models(["free money"])
    assert bases[1][0] == label
    assert bases[1][1] == 1.0 / (math.exp(-intercept) + 1.0)


SCALERS = {
    "standard": {"scaler_type": "standard", "scaler_mean": [0.1 * j for j in range(29)],
                 "scaler_scale": [1.0 + 0.5 * j for j in range(29)]},
    "minmax": {"scaler_type": "minmax", "scaler_min": [0.05 * j for j in range(29)],
               "scaler_scale": [2.0 - 0.05 * j for j in range(29)]},
    "longer arrays": {"scaler_type": "standard", "scaler_mean": [0.5] * 40,
                      "scaler_scale": [3.0] * 40},
}
UNCHANGED = {
    "none": {"scaler_type": "none", "scaler_mean": [9.0] * 29, "scaler_scale": [9.0] * 29},
    "other text": {"scaler_type": "Standard", "scaler_mean": [9.0] * 29,
                   "scaler_scale": [9.0] * 29},
    "standard without mean": {"scaler_type": "standard", "scaler_scale": [9.0] * 29},
    "minmax without min": {"scaler_type": "minmax", "scaler_mean": [9.0] * 29,
                           "scaler_scale": [9.0] * 29},
    "type absent": {"scaler_mean": [9.0] * 29, "scaler_scale": [9.0] * 29},
}


@pytest.mark.parametrize("slot", range(4))
@pytest.mark.parametrize("name", SCALERS)
def test_scaled_features_feed_the_base_model(tmp_path, slot, name):
    models = variant(tfidf={slot: SCALERS[name]})
    got = load(tmp_path, models).predict_with_base_models(TEXTS)
    plain = load(tmp_path, name="plain").predict_with_base_models(TEXTS)
    expected = reference_stack(models, TEXTS, tarvo.extract_features)
    for (bases, final), (base_pairs, meta) in zip(got, expected):
        assert [spam for _, spam in bases] == pytest.approx([p[1] for p in base_pairs], rel=1e-12)
        assert final[1] == pytest.approx(meta[1], rel=1e-12)
    assert [b[0][slot] for b in got] != [b[0][slot] for b in plain]


@pytest.mark.parametrize("name", UNCHANGED)
def test_scalers_that_leave_features_raw(tmp_path, name):
    models = variant(tfidf={k: UNCHANGED[name] for k in range(4)})
    assert load(tmp_path, models).predict_with_base_models(TEXTS) == \
        load(tmp_path, name="plain").predict_with_base_models(TEXTS)


def test_zero_features_are_stored_for_base_models_not_for_the_meta_classifier(tmp_path):
    # A sparse weight row that ends before the feature columns faults on any
    # stored entry there: the empty text's zero features are stored in the base
    # model's matrix, but not in the meta matrix.
    narrow_base = variant(model2={"coef": [[0.5, 0.5]]})
    with pytest.raises(ValueError) as info:
        load(tmp_path, narrow_base, name="base").predict_proba_batch([""])
    assert str(info.value).startswith("model2.msgpack: ")
    narrow_meta = load(tmp_path, variant(meta={"coef": [[-1.0, 1.0] * 4]}), name="meta")
    [(c, s)] = narrow_meta.predict_proba_batch([""])
    assert 0.0 < s < 1.0 and c == 1.0 - s
    with pytest.raises(ValueError):
        narrow_meta.predict_proba_batch(["free money"])


# ------------------------------------------------------------ trace

TRACE_SCRIPT = """
import os, sys, tarvo
ensemble = tarvo.NativeEnsemble.load(sys.argv[1])
text = sys.argv[2]
def mark(name):
    os.write(2, ("--" + name + "--\\n").encode())
mark("batch"); ensemble.predict_batch([text])
mark("proba"); ensemble.predict_proba_batch([text])
mark("two"); ensemble.predict_batch([text, text]); ensemble.predict_proba_batch([text, text])
mark("base"); ensemble.predict_with_base_models([text])
mark("end")
"""


def test_single_email_trace(tmp_path):
    text = "Free money now! Reply to claim your FREE MONEY"
    models = variant(tfidf={k: SCALERS["standard"] for k in range(4)})
    d = write_model_dir(tmp_path / "m", models)
    result = run_python(TRACE_SCRIPT.replace("sys.argv[1]", repr(d)).replace(
        "sys.argv[2]", repr(text)))
    assert result.returncode == 0, result.stderr
    sections, name = {}, None
    for line in result.stderr.splitlines():
        if line.startswith("--") and line.endswith("--"):
            name = line.strip("-")
            sections[name] = []
        else:
            sections[name].append(line)

    [(bases, _)] = tarvo.NativeEnsemble.load(d).predict_with_base_models([text])
    pairs = [(1.0 - s, s) for _, s in bases]  # two-class pairs here: clean = 1 - spam
    features = tarvo.extract_features(text)
    meta_row = [v for pair in pairs for v in pair] + features
    expected = [f"DEBUG: Model {k + 1} predictions: clean={c:.6f}, spam={s:.6f}"
                for k, (c, s) in enumerate(pairs)]
    expected.append("DEBUG: Custom features (first 10): " + debug_list(features[:10]))
    expected.append("DEBUG: Full meta-features (first 16): " + debug_list(meta_row[:16]))
    for name in ("batch", "proba"):
        lines = sections[name]
        assert lines[-6:] == expected, name
        assert lines[0].startswith("DEBUG XGBoost: Input features shape: ")
        assert not any(line.startswith("DEBUG: ") for line in lines[:-6])
    assert sections["two"] == []
    assert sections["base"][0].startswith("DEBUG XGBoost: ")
    assert not any(line.startswith("DEBUG: ") for line in sections["base"])


def test_trace_features_are_unscaled(tmp_path):
    # The trace shows the meta-features, which never go through a scaler.
    text = "FREE money!!"
    models = variant(tfidf={k: SCALERS["minmax"] for k in range(4)})
    d = write_model_dir(tmp_path / "m", models)
    result = run_python(f"import tarvo\ntarvo.NativeEnsemble.load({d!r}).predict_batch([{text!r}])")
    features = tarvo.extract_features(text)
    assert "DEBUG: Custom features (first 10): " + debug_list(features[:10]) in \
        result.stderr.splitlines()


# ------------------------------------------------------------ internal faults

SHORT_SCALE = {"scaler_type": "minmax", "scaler_min": [0.0] * 29, "scaler_scale": [1.0] * 28}
FAULTS = [
    (variant(tfidf={1: {"scaler_type": "standard", "scaler_mean": [0.0] * 10,
                        "scaler_scale": [1.0] * 29}}),
     "model2_tfidf.msgpack: scaler_mean has 10 entries, the features need 29", None),
    (variant(tfidf={2: SHORT_SCALE}),
     "model3_tfidf.msgpack: scaler_scale has 28 entries, the features need 29", None),
    (variant(tfidf={0: {"vocabulary": {"free": 0, "money": 1, "now": 7}}}),
     "model1_tfidf.msgpack: ", "free money"),
    (variant(tfidf={3: {"idf": [1.0]}}), "model4_tfidf.msgpack: ", "money only"),
    (variant(model1={"feature_log_prob": [[0.0] * 10, [0.0] * 10]}),
     "model1.msgpack: NaiveBayesModel: ", None),
    (variant(model2={"coef": [[0.0] * 31, [0.0] * 31], "intercept": [0.0, 0.0],
                     "classes": ["only"]}),
     "model2.msgpack: LogisticRegressionModel: ", None),
    (variant(model3={"coef": [[0.1] * 5]}), "model3.msgpack: LinearSVMModel: ", None),
    (variant(meta={"coef": [[0.1] * 20]}), "meta_classifier.msgpack: LogisticRegressionModel: ",
     None),
]


@pytest.mark.parametrize("models, message, working_text", FAULTS,
                         ids=["scaler mean", "scaler scale", "vocabulary index",
                              "idf length", "naive Bayes width", "one class",
                              "svm width", "meta width"])
def test_internal_fault_raises_value_error_and_ensemble_stays_usable(
        tmp_path, models, message, working_text):
    ensemble = load(tmp_path, models)  # a directory that does not fit still loads
    for method in (ensemble.predict_batch, ensemble.predict_proba_batch,
                   ensemble.predict_with_base_models):
        for attempt in range(2):
            with pytest.raises(ValueError) as info:
                method(["free money now", "free money now"])
            assert str(info.value).startswith(message)
            if message.endswith("29"):
                assert str(info.value) == message
    assert ensemble.predict_proba_batch([]) == []
    if working_text is not None:
        [(c, s)] = ensemble.predict_proba_batch([working_text])
        assert c + s == pytest.approx(1.0)


# ------------------------------------------------------------ threads

def test_python_threads_sharing_one_instance_get_the_serial_results(tmp_path):
    ensemble = load(tmp_path)
    texts = [f"{t} {i}" for i in range(40) for t in TEXTS]
    serial = ensemble.predict_with_base_models(texts)
    results, errors = [], []

    def worker():
        try:
            for _ in range(5):
                results.append(ensemble.predict_with_base_models(texts))
        except Exception as error:  # pragma: no cover - reported below
            errors.append(error)

    threads = [threading.Thread(target=worker) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []
    assert len(results) == 20 and all(r == serial for r in results)
