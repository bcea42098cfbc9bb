"""`tarvo train` end to end on a small slice of the corpus, and what the module makes of it.

The module's four base spam probabilities must equal the fitted scikit-learn/XGBoost objects'
own outputs (naive Bayes and logistic regression predict_proba, the sigmoid of the SVM decision
value, the sigmoid of the trees' margin), and its meta pair must equal the fitted meta-classifier
applied to the module's own base probabilities and features. Training twice must give the same
bytes. Training here is kept small: about 200 messages, tiny vocabularies, a few trees.
"""
import json
import multiprocessing
import os
import pathlib
import pickle
import random
import resource
import shutil
import signal
import subprocess
import sys

import numpy as np
import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "python"))
from tarvo_tools import Classifier, command_train, model_files, training  # noqa: E402
from tarvo_tools.native import FEATURE_NAMES  # noqa: E402

from conftest import CORPORA, CORPUS, corpus_files  # noqa: E402
from model_dirs import write_model_dir  # noqa: E402

tarvo = pytest.importorskip("tarvo")

SMALL_OPTIONS = ["--folds", "3", "--unigram-vocabulary", "300", "--bigram-vocabulary", "300",
                 "--trigram-vocabulary", "400", "--tree-vocabulary", "200", "--trees", "8",
                 "--tree-depth", "3", "--quiet"]


def run_cli(*args, stdin=None, file_size_limit=None):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        [str(REPO / "python"), str(pathlib.Path(tarvo.__file__).parent),
         env.get("PYTHONPATH", "")])

    def limit_file_size():
        # Writing past the limit fails with EFBIG, as a full disk fails with ENOSPC (Python
        # ignores SIGXFSZ, so the write returns the error).
        resource.setrlimit(resource.RLIMIT_FSIZE, (file_size_limit, file_size_limit))

    return subprocess.run([sys.executable, "-m", "tarvo_tools", *map(str, args)], input=stdin,
                          capture_output=True, env=env,
                          preexec_fn=None if file_size_limit is None else limit_file_size)


@pytest.fixture(scope="module")
def small_corpus(tmp_path_factory):
    if not (CORPUS / "ham").is_dir():
        pytest.skip(f"corpus not found at {CORPUS} (set TARVO_CORPUS)")
    root = tmp_path_factory.mktemp("corpus")
    ham = corpus_files("ham")
    chosen = {"ham": [p for p in ham if p.name.startswith("easy")][::25] +
              [p for p in ham if p.name.startswith("hard")][::12],
              "spam": corpus_files("spam")[::8]}
    for folder, paths in chosen.items():
        (root / folder).mkdir()
        for path in paths:
            shutil.copyfile(path, root / folder / path.name)
    (root / "ham" / "easy-ham-99999.invalid.eml").write_bytes(b"Subject: caf\xe9\n\nlunch?\n")
    os.symlink(root / "gone.eml", root / "spam" / "broken-link.eml")
    return root


@pytest.fixture(scope="module")
def trained(small_corpus, tmp_path_factory):
    out = tmp_path_factory.mktemp("model")
    fitted_path = out.parent / (out.name + "-fitted.pkl")
    result = run_cli("train", small_corpus, out, *SMALL_OPTIONS, "--keep-fitted", fitted_path)
    assert result.returncode == 1, result.stderr.decode()  # 1: the broken link was skipped
    with open(fitted_path, "rb") as stream:
        fitted = pickle.load(stream)
    return out, fitted, result


def texts_of(paths):
    return [p.read_bytes().decode("utf-8", "replace") for p in paths]


def test_module_agrees_with_the_fitted_objects(trained, small_corpus):
    model_dir, fitted, _ = trained
    # Training messages and unseen ones, with some edge texts.
    texts = texts_of(sorted(small_corpus.glob("*/*.eml"))[:60])
    texts += texts_of(corpus_files()[3::97]) + ["", "x", "FREE MONEY!!! click here now"]
    ensemble = tarvo.NativeEnsemble.load(str(model_dir))
    native = ensemble.predict_with_base_models(texts)
    native_base = np.array([[p for _, p in base] for base, _ in native])
    native_meta = np.array(ensemble.predict_proba_batch(texts))
    features = np.array(tarvo.extract_features_batch(texts))

    base, _ = training.stack_predict(fitted, texts, features)
    base_gap = np.abs(native_base - base[:, :, 1]).max(axis=0)
    assert (base_gap[:3] <= 1e-9).all(), base_gap
    assert base_gap[3] <= 1e-5, base_gap

    pairs = np.stack([1.0 - native_base, native_base], axis=2)
    expected_meta = training.meta_pairs(fitted.meta_scaler, fitted.meta_model,
                                        training.meta_rows(pairs, features))
    meta_gap = np.abs(native_meta - expected_meta).max()
    assert meta_gap <= 1e-9, meta_gap
    print(f"largest differences: base {base_gap.tolist()}, meta {meta_gap}")


def test_training_is_reproducible(trained, small_corpus, tmp_path):
    model_dir, _, _ = trained
    result = run_cli("train", small_corpus, tmp_path, *SMALL_OPTIONS)
    assert result.returncode == 1, result.stderr.decode()
    for name in model_files.ALL_FILES + [model_files.MANIFEST_FILE]:
        assert (tmp_path / name).read_bytes() == (model_dir / name).read_bytes(), name


def test_retraining_in_place_that_cannot_write_keeps_the_old_model(trained, small_corpus,
                                                                   tmp_path):
    # Retraining the directory a milter serves from when the disk fills: the files used to be
    # replaced one by one, leaving the old model gone and the new one incomplete.
    model_dir, _, _ = trained
    served = pathlib.Path(write_model_dir(tmp_path / "served"))
    before = {path.name: path.read_bytes() for path in served.iterdir()}
    names = model_files.ALL_FILES + [model_files.MANIFEST_FILE]
    sizes = [(model_dir / name).stat().st_size for name in names]
    limit = max(sizes) - 1
    assert sizes[0] <= limit  # files are written before the one that fails
    failed = run_cli("train", small_corpus, served, *SMALL_OPTIONS, file_size_limit=limit)
    assert failed.returncode == 2
    assert failed.stderr.decode().endswith(
        f"tarvo train: error: cannot write the model files to {served}: File too large (it is "
        "left as it was)\n")
    assert {path.name: path.read_bytes() for path in served.iterdir()} == before
    # Where nothing can be written at all, that is found before the training, not after it.
    refused = run_cli("train", small_corpus, served, *SMALL_OPTIONS[:-1], file_size_limit=0)
    assert refused.returncode == 2
    assert refused.stderr.decode().endswith(
        f"tarvo train: error: cannot write the model files to {served}: File too large\n")
    assert "tokenizing" not in refused.stderr.decode()
    assert {path.name: path.read_bytes() for path in served.iterdir()} == before
    retrained = run_cli("train", small_corpus, served, *SMALL_OPTIONS)
    assert retrained.returncode == 1, retrained.stderr.decode()
    assert {path.name: path.read_bytes() for path in served.iterdir()} == \
        {name: (model_dir / name).read_bytes() for name in names}


@pytest.mark.parametrize("place, reason", [
    ("missing/fitted.pkl", "No such file or directory"),
    (".", "Is a directory"),
])
def test_keep_fitted_where_it_cannot_be_written_is_refused_before_the_training(
        small_corpus, tmp_path, place, reason):
    # It used to be found out after the whole training, with the model already written.
    out = tmp_path / "model"
    refused = run_cli("train", small_corpus, out, *SMALL_OPTIONS, "--keep-fitted",
                      tmp_path / place)
    assert refused.returncode == 2
    assert refused.stderr.decode().endswith(
        f"tarvo train: error: cannot write --keep-fitted {tmp_path / place}: {reason}\n")
    assert list(out.iterdir()) == []


def test_keep_fitted_that_fails_leaves_the_earlier_pickle(tmp_path):
    class Unpicklable:
        def __reduce__(self):
            raise pickle.PicklingError("not this one")

    kept = tmp_path / "fitted.pkl"
    kept.write_bytes(b"the earlier pickle")
    with pytest.raises(pickle.PicklingError):
        command_train.keep_fitted(str(kept), [b"x" * 1_000_000, Unpicklable()])
    assert [path.name for path in tmp_path.iterdir()] == ["fitted.pkl"]
    assert kept.read_bytes() == b"the earlier pickle"


# Runs `tarvo train` with the address space bounded a little above what the imports took.
TRAIN_IN_LITTLE_MEMORY = """
import resource, sys
import tarvo, _tarvo_mime  # noqa: F401
from tarvo_tools import cli, command_train, training  # noqa: F401 (the libraries training uses)
import msgpack, numpy, scipy.sparse, sklearn.linear_model, sklearn.svm, xgboost  # noqa: F401
size = next(int(line.split()[1]) for line in open("/proc/self/status")
            if line.startswith("VmSize:")) * 1024 + (64 << 20)
resource.setrlimit(resource.RLIMIT_AS, (size, size))
sys.exit(cli.main(sys.argv[1:]))
"""


# The children of the address-space tests run OpenMP and BLAS on one thread: on a machine of
# many processors their pools' stacks and arenas, reserved as they start, took the room the cap
# leaves, and libgomp ended the child ("Thread creation failed") before training's or XGBoost's
# own allocation could fail.
ONE_THREAD = {"OMP_NUM_THREADS": "1", "OPENBLAS_NUM_THREADS": "1"}


@pytest.mark.heavy  # the sanitizers reserve terabytes of address space: no cap
def test_training_out_of_memory_says_so(tmp_path):
    # Training a corpus larger than the machine allows ended in a traceback with exit status 1
    # (numpy's MemoryError, or XGBoost's own error when its histograms could not be allocated).
    # This corpus's token counts alone take far more than the 64 MB allowed.
    generator = random.Random(5)
    for label in ("ham", "spam"):
        (tmp_path / "corpus" / label).mkdir(parents=True)
        for number in range(20):
            words = generator.randbytes(800_000).hex(" ", 4)
            (tmp_path / "corpus" / label / f"{number}.eml").write_text(
                f"From: a@example.org\nSubject: {label} {number}\n\n{words}\n")
    (tmp_path / "model").mkdir()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [str(REPO / "python"), str(pathlib.Path(tarvo.__file__).parent)]), **ONE_THREAD)
    result = subprocess.run(
        [sys.executable, "-c", TRAIN_IN_LITTLE_MEMORY, "train", tmp_path / "corpus",
         tmp_path / "model", "--folds", "3", "--quiet"], capture_output=True, env=env)
    assert result.returncode == 2, result.stderr.decode()[-2000:]
    assert result.stderr.decode() == (
        "tarvo train: error: out of memory (training holds every message's token counts at "
        "once: the training guide says how much memory a corpus needs and how to sample one)\n")
    assert not list((tmp_path / "model").iterdir())


@pytest.mark.heavy  # the sanitizers reserve terabytes of address space: no cap
def test_xgboost_allocation_failures_are_recognised():
    # XGBoost reports them in its own words; an XGBoost upgrade that changes them must show.
    child = """
import resource, sys
import numpy as np, scipy.sparse as sp, xgboost
from tarvo_tools import training
size = next(int(line.split()[1]) for line in open("/proc/self/status")
            if line.startswith("VmSize:")) * 1024 + (64 << 20)
matrix = sp.random(2000, 5000, density=0.05, format="csr", random_state=0)
labels = np.arange(2000) % 2
resource.setrlimit(resource.RLIMIT_AS, (size, size))
try:
    xgboost.XGBClassifier(n_estimators=5, max_depth=8, n_jobs=1, tree_method="hist").fit(
        matrix, labels)
except xgboost.core.XGBoostError as error:
    sys.exit(0 if training.failed_allocation(error) else str(error))
sys.exit("fitted in less memory than expected")
"""
    env = dict(os.environ, PYTHONPATH=str(REPO / "python"), **ONE_THREAD)
    result = subprocess.run([sys.executable, "-c", child], capture_output=True, env=env)
    assert result.returncode == 0, result.stderr.decode()[-2000:]
    error = pytest.importorskip("xgboost").core.XGBoostError("Invalid Parameter format")
    assert not training.failed_allocation(error)


def test_a_rename_that_fails_is_reported_and_leaves_no_unfinished_files(tmp_path, monkeypatch):
    # A rename can fail after every file was written (the directory's permissions changed,
    # an I/O error); it was reported in the system's words about a .tmp file, with no word on
    # what became of the directory.
    files = {name: b"new" for name in model_files.ALL_FILES + [model_files.MANIFEST_FILE]}
    renamed = []

    def replace(source, target):
        if len(renamed) == 3:
            raise PermissionError(13, "Permission denied", source)
        renamed.append(target)
        os.rename(source, target)

    monkeypatch.setattr(model_files.os, "replace", replace)
    with pytest.raises(model_files.ModelWriteError,
                       match=f"^cannot write the model files to {tmp_path}: Permission denied "
                       r"\(it holds part of the new model and is refused until a model is "
                       r"written there again\)$"):
        model_files.write_files(str(tmp_path), files)
    assert sorted(path.name for path in tmp_path.iterdir()) == \
        sorted(os.path.basename(target) for target in renamed)


def test_sigterm_while_writing_takes_effect_once_the_model_is_in_place(tmp_path):
    # kill, timeout(1) or a stopping service in the last seconds of a training used to leave
    # the unfinished .tmp files and, during the renames, a directory holding part of a model.
    child = """
import os, signal, sys
from tarvo_tools import model_files
synced = os.fsync
def fsync(descriptor):
    if not hasattr(fsync, "sent"):
        fsync.sent = os.kill(os.getpid(), signal.SIGTERM)
    synced(descriptor)
model_files.os.fsync = fsync
names = model_files.ALL_FILES + [model_files.MANIFEST_FILE]
model_files.write_files(sys.argv[1], {name: name.encode() * 1000 for name in names})
print("lived on")
"""
    result = subprocess.run([sys.executable, "-c", child, str(tmp_path)], capture_output=True,
                            env=dict(os.environ, PYTHONPATH=str(REPO / "python")))
    assert result.returncode == -signal.SIGTERM, result.stderr.decode()[-2000:]
    assert result.stdout == b""
    names = model_files.ALL_FILES + [model_files.MANIFEST_FILE]
    assert {path.name: path.read_bytes() for path in tmp_path.iterdir()} == \
        {name: name.encode() * 1000 for name in names}


def _write_rounds(directory, letter, size, start, end, rounds):
    files = {name: letter * size for name in model_files.ALL_FILES + [model_files.MANIFEST_FILE]}
    try:
        for _ in range(rounds):
            start.wait()
            model_files.write_files(directory, files)
            end.wait()
    except BaseException:
        start.abort()  # the test fails now, not at the barrier's timeout
        end.abort()
        raise


def test_two_trainings_writing_one_directory_leave_one_whole_model(tmp_path):
    # Two `tarvo train` runs into one directory at once (a cron job and a hand run) used to share
    # the unfinished files' names, so one truncated the other's, and their renames interleaved.
    rounds, size = 8, 256 * 1024
    context = multiprocessing.get_context("fork")
    start, end = context.Barrier(3, timeout=60), context.Barrier(3, timeout=60)
    writers = [context.Process(target=_write_rounds, args=(tmp_path, letter, size, start, end,
                                                           rounds)) for letter in (b"a", b"b")]
    for writer in writers:
        writer.start()
    try:
        for _ in range(rounds):
            start.wait()
            end.wait()
            contents = {path.name: path.read_bytes() for path in tmp_path.iterdir()}
            assert sorted(contents) == sorted(model_files.ALL_FILES + [model_files.MANIFEST_FILE])
            assert len(set(contents.values())) == 1, "files of both runs mixed"
            assert set(contents.values()) <= {b"a" * size, b"b" * size}
    except BaseException:
        start.abort()  # writers waiting on a failed round end at once (never after the last
        end.abort()  # round: a writer not yet woken from it would find the barrier broken)
        raise
    finally:
        for writer in writers:
            writer.join(timeout=60)
            writer.kill()
    assert [writer.exitcode for writer in writers] == [0, 0]


def marked(data, spam):
    """The message as a site's filters leave it in a mailbox: their verdicts on top, after
    an mbox envelope line."""
    fields = (b"X-Spam-Flag: YES\nX-Spam-Status: Yes, probability=0.981234 threshold=0.5 "
              b"model=tarvo-0123456789ab\nX-Spam-Report: free money, click now\n" if spam else
              b"X-Spam-Flag: NO\nX-Spam-Status: No, score=-2.6 required=5.0\n\ttests=BAYES_00\n")
    fields += b"X-Virus-Scanned: ClamAV using ClamSMTP\n"
    envelope, _, rest = data.partition(b"\n") if data.startswith(b"From ") else (b"", b"", data)
    return (envelope + b"\n" if envelope else b"") + fields + rest


def test_filter_verdicts_in_the_corpus_train_nothing(trained, small_corpus, tmp_path):
    # A site retrains on mailboxes its filters (ours among them) marked: the model must be
    # the one the same mail gives unmarked, not one that learned the marks.
    model_dir, _, _ = trained
    corpus = tmp_path / small_corpus.name
    for path in small_corpus.glob("*/*"):
        (corpus / path.parent.name).mkdir(parents=True, exist_ok=True)
        if path.is_symlink():
            os.symlink(os.readlink(path), corpus / path.parent.name / path.name)
        else:
            (corpus / path.parent.name / path.name).write_bytes(
                marked(path.read_bytes(), path.parent.name == "spam"))
    result = run_cli("train", corpus, tmp_path / "model", *SMALL_OPTIONS)
    assert result.returncode == 1, result.stderr.decode()
    for name in model_files.ALL_FILES:
        assert (tmp_path / "model" / name).read_bytes() == (model_dir / name).read_bytes(), name


def test_manifest_and_warnings(trained, small_corpus):
    model_dir, fitted, result = trained
    manifest = json.loads((model_dir / model_files.MANIFEST_FILE).read_text())
    ham = len(list((small_corpus / "ham").iterdir()))
    assert manifest["corpus"]["ham"] == ham
    assert manifest["corpus"]["spam"] == len(list((small_corpus / "spam").iterdir())) - 1
    assert manifest["corpus"]["skipped"] == 1 and manifest["corpus"]["not_utf8"] >= 1
    assert set(manifest["corpus"]["sets"]) == {"easy-ham", "hard-ham", "spam"}
    assert manifest["seed"] == fitted.options.seed
    assert manifest["options"]["max_features"] == [300, 300, 400, 200]
    cv = manifest["cross_validation"]
    assert sum(map(sum, cv["meta"]["confusion"])) == manifest["corpus"]["ham"] + \
        manifest["corpus"]["spam"]
    assert set(cv["base_models"]) == set(training.SLOT_NAMES)
    for name, entry in manifest["files"].items():
        assert (model_dir / name).stat().st_size == entry["bytes"]
    stderr = result.stderr.decode()
    assert "broken-link.eml" in stderr and "not valid UTF-8" in stderr
    assert "Traceback" not in stderr


@pytest.mark.parametrize("layout, message", [
    ({"ham": 4, "spam": 0}, "spam holds no readable messages"),
    ({"ham": 4}, "is missing"),
    ({"ham": 6, "spam": 2}, "needs at least 3 of each class"),
    (None, "does not exist"),
])
def test_train_refuses_unusable_corpora(tmp_path, layout, message):
    root = tmp_path / "corpus"
    for folder, count in (layout or {}).items():
        (root / folder).mkdir(parents=True)
        for i in range(count):
            (root / folder / f"{i}.eml").write_bytes(b"Subject: %d\n\nhello there\n" % i)
    result = run_cli("train", root, tmp_path / "out", "--folds", "3")
    stderr = result.stderr.decode()
    assert result.returncode == 2, stderr
    assert message in stderr and stderr.startswith("tarvo train: error: ")
    assert "Traceback" not in stderr
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("option, value, message", [
    # each used to end in a traceback of scikit-learn, XGBoost or numpy, some after the corpus
    # was read and tokenized
    ("--folds", "1", "is fewer than the 2 folds cross-validation needs"),
    ("--seed", "-1", "is not a seed from 0 to 4294967295"),
    ("--seed", str(2 ** 32), "is not a seed from 0 to 4294967295"),
    ("--learning-rate", "-1", "is not a positive number"),
    ("--learning-rate", "1.5", "is not a step size above 0 and at most 1"),
    ("--nb-alpha", "0", "is not a positive number"),
    ("--lr-c", "inf", "is not a positive number"),
    ("--svm-c", "nan", "is not a positive number"),
    ("--meta-c", "-0.5", "is not a positive number"),
])
def test_train_refuses_options_out_of_range(tmp_path, option, value, message):
    result = run_cli("train", tmp_path / "corpus", tmp_path / "out", f"{option}={value}")
    stderr = result.stderr.decode()
    assert result.returncode == 2, stderr
    assert stderr.splitlines()[-1] == f"tarvo train: error: argument {option}: {value} {message}"


def test_evaluate_reports_the_module_predictions(trained, small_corpus):
    model_dir, _, _ = trained
    result = run_cli("evaluate", model_dir, small_corpus, "--json", "--quiet")
    assert result.returncode == 1  # the broken link is reported and skipped
    report = json.loads(result.stdout)
    skm = pytest.importorskip("sklearn.metrics")
    paths = sorted((small_corpus / "ham").iterdir()) + sorted(
        p for p in (small_corpus / "spam").iterdir() if p.exists())
    labels = [0 if p.parent.name == "ham" else 1 for p in paths]
    # evaluate hands the module each message prepared as the model records (mime-1 for a
    # trained directory), so the expected predictions are made from the same texts
    prepare = Classifier(model_dir).prepare
    results = tarvo.NativeEnsemble.load(str(model_dir)).predict_with_base_models(
        [prepare(p.read_bytes()) for p in paths])
    meta = [spam for _, (_, spam) in results]
    predicted = [1 if label == "spam" else 0 for _, (label, _) in results]
    (tn, fp), (fn, tp) = skm.confusion_matrix(labels, predicted)
    assert report["meta"]["confusion"] == [[tn, fp], [fn, tp]]
    assert report["meta"]["roc_auc"] == pytest.approx(skm.roc_auc_score(labels, meta), abs=1e-6)
    for k, name in enumerate(training.SLOT_NAMES):
        scores = [base[k][1] for base, _ in results]
        assert report["base_models"][name]["roc_auc"] == pytest.approx(
            skm.roc_auc_score(labels, scores), abs=1e-6)
    assert set(report["meta_by_set"]) == {"easy-ham", "hard-ham", "spam"}


def test_evaluate_thresholds_hold_when_given_back_as_threshold(trained, small_corpus):
    """Each row of the threshold table promises what --threshold with its printed value does."""
    model_dir, _, _ = trained
    rows = json.loads(run_cli("evaluate", model_dir, small_corpus, "--json", "--quiet")
                      .stdout)["thresholds"]
    assert rows
    for row in rows[:1] + rows[-1:]:
        again = run_cli("evaluate", model_dir, small_corpus, "--json", "--quiet",
                        "--threshold", f"{row['threshold']:.6f}")
        (_, fp), (_, tp) = json.loads(again.stdout)["meta"]["confusion"]
        assert (fp, tp) == (row["ham_marked_spam"], row["spam_caught"])
    text = run_cli("evaluate", model_dir, small_corpus, "--quiet").stdout.decode()
    assert f"{rows[0]['threshold']:.6f}" in text.split("lowest threshold")[1]


def test_evaluate_plot_needs_matplotlib(trained, small_corpus, tmp_path):
    model_dir, _, _ = trained
    result = run_cli("evaluate", model_dir, small_corpus, "--plot", tmp_path / "curves.png",
                     "--quiet")
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        assert result.returncode == 2
        assert b"--plot needs matplotlib" in result.stderr
        assert b"Traceback" not in result.stderr
    else:
        assert (tmp_path / "curves.png").stat().st_size > 0


@pytest.mark.parametrize("name, message", [
    ("curves.txt", "--plot {path}: the name must end in the suffix of an image format: "),
    ("curves", "--plot {path}: the name must end in the suffix of an image format: "),
    ("missing/curves.png", "cannot write --plot {path}: No such file or directory"),
])
def test_evaluate_plot_names_refused_before_the_evaluation(trained, small_corpus, tmp_path,
                                                           name, message):
    # They were found out when the curves were saved, after the whole evaluation: an unknown
    # suffix as a traceback, no suffix as curves.png written and "wrote curves" reported.
    pytest.importorskip("matplotlib")
    model_dir, _, _ = trained
    result = run_cli("evaluate", model_dir, small_corpus, "--plot", tmp_path / name, "--quiet")
    assert (result.returncode, result.stdout) == (2, b"")
    assert result.stderr.decode().startswith(
        "tarvo evaluate: error: " + message.format(path=tmp_path / name))
    assert list(tmp_path.iterdir()) == []


def test_train_refuses_an_output_path_that_is_a_file(tmp_path):
    (tmp_path / "out").write_bytes(b"")
    result = run_cli("train", tmp_path, tmp_path / "out")
    assert result.returncode == 2
    assert result.stderr.decode() == f"tarvo train: error: {tmp_path / 'out'} exists and is " \
                                     "not a directory\n"


# --- several sources ------------------------------------------------------------------------

@pytest.fixture(scope="module")
def sources(tmp_path_factory):
    """Slices of four sources: the 2002 corpus without its hard ham, the hard ham alone (one
    class), csdmc2010 (both classes), and phishing-pot to hold out."""
    if not (CORPUS / "ham").is_dir() or not (CORPORA / "csdmc2010").is_dir():
        pytest.skip(f"corpora not found at {CORPUS} and {CORPORA} (set TARVO_CORPUS and "
                    "TARVO_CORPORA)")
    root = tmp_path_factory.mktemp("sources")
    ham = corpus_files("ham")
    chosen = {
        ("mail2002", "ham"): [p for p in ham if p.name.startswith("easy")][::50],
        ("mail2002", "spam"): corpus_files("spam")[::10],
        ("hard", "ham"): [p for p in ham if p.name.startswith("hard")][::10],
        ("csdmc", "ham"): sorted((CORPORA / "csdmc2010" / "ham").glob("*.eml"))[::40],
        ("csdmc", "spam"): sorted((CORPORA / "csdmc2010" / "spam").glob("*.eml"))[::25],
        ("phish", "spam"): sorted((CORPORA / "phishing-pot" / "spam").glob("*.eml"))[::100],
    }
    for (source, folder), paths in chosen.items():
        (root / source / folder).mkdir(parents=True)
        for path in paths:
            shutil.copyfile(path, root / source / folder / path.name)
    return root


@pytest.fixture(scope="module")
def trained_on_sources(sources, tmp_path_factory):
    out = tmp_path_factory.mktemp("model")
    fitted_path = out.parent / (out.name + "-fitted.pkl")
    result = run_cli("train", sources / "mail2002", sources / "hard", sources / "csdmc", out,
                     "--held-out", sources / "phish", "--calibrate", "--meta-ignores",
                     "mailing_list,reply_marker", "--leave-one-out", "--slot-balance", "sets",
                     "--keep-fitted", fitted_path, *SMALL_OPTIONS)
    assert result.returncode == 0, result.stderr.decode()
    with open(fitted_path, "rb") as stream:
        return out, pickle.load(stream), result


def test_module_agrees_with_calibrated_fitted_objects(trained_on_sources, sources):
    """Calibration is folded into the files (naive Bayes log probabilities and prior, linear
    weights and intercepts, tree leaves and base_score); the module must still give what the
    fitted objects give with the calibration applied."""
    model_dir, fitted, _ = trained_on_sources
    assert all(pair != training.UNCALIBRATED for pair in fitted.calibrations)
    prepare = Classifier(model_dir).prepare
    texts = [prepare(p.read_bytes()) for p in sorted(sources.glob("*/*/*.eml"))[::3]]
    texts += ["", "x", "FREE MONEY!!! click here now"]
    ensemble = tarvo.NativeEnsemble.load(str(model_dir))
    native = ensemble.predict_with_base_models(texts)
    native_base = np.array([[p for _, p in base] for base, _ in native])
    features = np.array(tarvo.extract_features_batch(texts))
    base, meta = training.stack_predict(fitted, texts, features)
    base_gap = np.abs(native_base - base[:, :, 1]).max(axis=0)
    assert (base_gap[:3] <= 1e-9).all(), base_gap
    assert base_gap[3] <= 1e-5, base_gap
    assert np.abs(np.array(ensemble.predict_proba_batch(texts)) - meta).max() <= 1e-5


def test_manifest_of_several_sources(trained_on_sources, sources):
    model_dir, fitted, result = trained_on_sources
    manifest = json.loads((model_dir / model_files.MANIFEST_FILE).read_text())
    assert manifest["meta_folds"] == "sources"
    assert (manifest["options"]["slot_balance"], manifest["options"]["slot_balance_power"]) == \
        ("sets", 0.5)
    counts = manifest["corpus"]["sources"]
    assert list(counts) == ["mail2002", "hard", "csdmc"]
    assert counts["hard"] == {"ham": 25, "spam": 0}
    assert set(manifest["corpus"]["sets"]) == {"mail2002/easy-ham", "mail2002/spam",
                                               "hard/hard-ham", "csdmc/csdmc2010"}
    assert manifest["held_out"]["corpus"]["sources"] == {"phish": {"ham": 0, "spam": 15}}
    assert set(manifest["held_out"]["meta_by_source"]) == {"phish"}
    # Every source, then every set of the one source with several, left out in turn.
    loo = manifest["leave_one_out"]
    assert list(loo["units"]) == ["mail2002", "hard", "csdmc", "mail2002/easy-ham",
                                  "mail2002/spam"]
    assert loo["units"]["hard"]["roc_auc_paired_with"].startswith("spam of the held-out")
    assert loo["units"]["mail2002/spam"]["roc_auc_paired_with"].startswith("ham of the other")
    assert sum(map(sum, loo["pooled"]["confusion"])) == manifest["corpus"]["ham"] + \
        manifest["corpus"]["spam"]
    # The meta-classifier gives the ignored features no weight.
    meta = model_files.read_record(model_dir, model_files.META_FILE)
    for name in ("mailing_list", "reply_marker"):
        assert meta["coef"][0][8 + FEATURE_NAMES.index(name)] == 0.0
    assert "phish" in result.stdout.decode() and "left out" in result.stdout.decode()


def test_evaluate_reports_sources_and_sets(trained_on_sources, sources):
    model_dir, _, _ = trained_on_sources
    result = run_cli("evaluate", model_dir, sources / "mail2002", sources / "phish", "--json",
                     "--quiet")
    assert result.returncode == 0, result.stderr.decode()
    report = json.loads(result.stdout)
    assert report["meta_by_source"]["phish"]["messages"] == 15
    assert set(report["meta_by_set"]) == {"mail2002/easy-ham", "mail2002/spam",
                                          "phish/phishing-pot"}
    assert sum(m["messages"] for m in report["meta_by_source"].values()) == \
        report["meta"]["messages"]
    # --model names the model; every path is then a corpus.
    named = run_cli("evaluate", "--model", model_dir, sources / "phish", "--json", "--quiet")
    assert json.loads(named.stdout)["meta"] == report["meta_by_source"]["phish"]


def write_messages(folder, count, words):
    folder.mkdir(parents=True, exist_ok=True)
    for i in range(count):
        (folder / f"{i}.eml").write_bytes(b"Subject: %d\n\n%s %d\n" % (i, words, i))


def test_sources_that_cannot_be_left_out(tmp_path):
    """A source whose absence would leave one class cannot be a fold: the meta-classifier then
    learns from random folds, and leave-one-out says which units it could not fit."""
    write_messages(tmp_path / "lists" / "ham", 6, b"meeting notes agenda minutes")
    write_messages(tmp_path / "more" / "ham", 4, b"patch review kernel thanks")
    write_messages(tmp_path / "phish" / "spam", 6, b"verify your account password now")
    result = run_cli("train", tmp_path / "lists", tmp_path / "more", tmp_path / "phish",
                     tmp_path / "out", "--leave-one-out", "--folds", "3", "--trees", "4")
    assert result.returncode == 0, result.stderr.decode()
    manifest = json.loads((tmp_path / "out" / model_files.MANIFEST_FILE).read_text())
    assert manifest["meta_folds"] == "random"
    assert manifest["leave_one_out"]["skipped"] == {
        "phish": "no spam is left to train on"}
    assert "phish" not in manifest["leave_one_out"]["units"]


def test_relabelled_messages_train_and_count_as_their_corrected_class(tmp_path):
    write_messages(tmp_path / "lists" / "ham", 6, b"meeting notes agenda minutes")
    write_messages(tmp_path / "phish" / "spam", 6, b"verify your account password now")
    fixes = tmp_path / "fixes.tsv"
    fixes.write_text("lists/ham/4.eml\tspam\nlists/ham/5.eml\tspam\nphish/spam/0.eml\tham\n")
    model = tmp_path / "model"
    result = run_cli("train", tmp_path / "lists", model, "--held-out", tmp_path / "phish",
                     "--relabel", fixes, "--folds", "2", "--trees", "4")
    assert result.returncode == 0, result.stderr.decode()
    manifest = json.loads((model / model_files.MANIFEST_FILE).read_text())
    assert manifest["corpus"]["sources"] == {"lists": {"ham": 4, "spam": 2}}
    assert manifest["corpus"]["relabelled"] == {"lists/ham/4.eml": "spam",
                                                "lists/ham/5.eml": "spam"}
    assert manifest["held_out"]["corpus"]["relabelled"] == {"phish/spam/0.eml": "ham"}
    report = run_cli("evaluate", model, tmp_path / "lists", "--relabel", fixes, "--json",
                     "--quiet")
    assert report.returncode == 0, report.stderr.decode()
    assert [sum(row) for row in json.loads(report.stdout)["meta"]["confusion"]] == [4, 2]
    # A file that names messages the corpora do not hold is refused before any fitting.
    fixes.write_text("lists/ham/9.eml\tspam\n")
    refused = run_cli("train", tmp_path / "lists", tmp_path / "phish", tmp_path / "out",
                      "--relabel", fixes)
    assert refused.returncode == 2
    assert refused.stderr.decode() == ("tarvo train: error: the label corrections name "
                                       "lists/ham/9.eml, which the corpora do not hold\n")


@pytest.mark.parametrize("corpora, extra, message", [
    (["lists"], [], "lists/spam is missing"),
    (["lists", "more"], [], "none of the corpora has a spam/ folder"),
    (["lists", "phish"], ["--held-out", "phish"], "phish is both trained on and held out"),
    (["lists", "phish", "empty"], [], "has neither a ham/ nor a spam/ folder"),
])
def test_train_refuses_unusable_sources(tmp_path, corpora, extra, message):
    write_messages(tmp_path / "lists" / "ham", 6, b"meeting notes")
    write_messages(tmp_path / "more" / "ham", 4, b"patch review")
    write_messages(tmp_path / "phish" / "spam", 6, b"verify your account")
    (tmp_path / "empty").mkdir()
    arguments = [tmp_path / name for name in corpora] + [tmp_path / "out", "--folds", "3"]
    extra = [tmp_path / e if e in ("phish",) else e for e in extra]
    result = run_cli("train", *arguments, *extra)
    stderr = result.stderr.decode()
    assert result.returncode == 2, stderr
    assert message in stderr and stderr.startswith("tarvo train: error: ")
    assert "Traceback" not in stderr


def test_leave_one_out_never_fits_on_what_it_leaves_out():
    """Every fit of leave-one-out is named by the parts it leaves out and shared between the
    designs that need it; none may train on a message of a part its name leaves out (the
    unit scored, or the inner fold), or a unit's score would have seen the unit."""
    from tarvo_tools import validation
    from tarvo_tools.progress import Progress
    words = {0: "meeting notes agenda patch review thanks", 1: "verify account password prize"}
    layout = [("a", "easy", 0), ("a", "spam", 1), ("a", "hard", 0), ("b", "b", 0),
              ("c", "c", 1), ("d", "d", 0), ("d", "d", 1)]
    texts, labels, sources, sets = [], [], [], []
    for source, set_name, label in layout:
        for i in range(6):
            texts.append(f"Subject: {source} {i}\n\n{words[label]} {set_name}{i % 3}\n")
            labels.append(label), sources.append(source), sets.append(set_name)
    options = training.TrainOptions(folds=3, max_features=(50, 50, 50, 50), trees=3,
                                    min_sources=1, content_share=0.0)
    progress = Progress("test", quiet=True)
    data = training.LabelledData(
        counts=training.count_all(texts, options, progress), labels=np.array(labels),
        features=np.array(tarvo.extract_features_batch(texts)), sources=np.array(sources),
        sets=np.array(sets), held_out=np.zeros(len(texts), dtype=bool))
    fits = training.SlotFits(data, options, progress)
    parts = data.parts()
    trained_on = {}
    original = training.fit_slot

    def recording_fit_slot(slot, counts, rows, *args, **kwargs):
        trained_on.setdefault(current[0], set()).update(parts[rows].tolist())
        return original(slot, counts, rows, *args, **kwargs)

    current = [None]
    scores = fits.scores

    def recording_scores(key, excluded):
        current[0] = key
        return scores(key, excluded)

    fits.scores = recording_scores
    training.fit_slot = recording_fit_slot
    try:
        report = validation.leave_one_out(fits, progress)
    finally:
        training.fit_slot = original
    assert set(report["units"]) == {"a", "b", "c", "d", "a/easy", "a/spam", "a/hard"}
    assert len(trained_on) > 6
    for key, seen in trained_on.items():
        assert not seen & set(key), (key, seen & set(key))
