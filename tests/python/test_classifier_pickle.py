"""A Classifier pickles as a reference to its model directory: plain pickle and cloudpickle
carry it, process pools with spawn use it as it is, the model is loaded on first use once per
process, and a model directory that changed since is refused."""
import concurrent.futures
import json
import multiprocessing
import pathlib
import pickle
import subprocess
import sys

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "python"))
from tarvo_tools import Classifier, ModelError, native  # noqa: E402

tarvo = pytest.importorskip("tarvo")
from conftest import child_env  # noqa: E402
from model_dirs import small_models, write_model_dir  # noqa: E402
from test_classifier import MESSAGES  # noqa: E402


def verdicts(classifier, messages=MESSAGES):
    return [(r.label, r.spam_probability) for r in classifier.classify_many(messages)]


def pickle_round_trips():
    cloudpickle = pytest.importorskip("cloudpickle")
    trips = {f"pickle protocol {p}": (lambda c, p=p: pickle.loads(pickle.dumps(c, protocol=p)))
             for p in range(2, pickle.HIGHEST_PROTOCOL + 1)}
    trips["cloudpickle"] = lambda c: cloudpickle.loads(cloudpickle.dumps(c))
    return trips


def test_pickles_as_a_small_reference(tmp_path):
    directory = write_model_dir(tmp_path / "model")
    for original in (Classifier(), Classifier(directory, threshold=0.25, raw=True)):
        assert len(pickle.dumps(original)) < 500  # the directory's name, never its models
        for name, trip in pickle_round_trips().items():
            copy = trip(original)
            assert (copy.model_dir, copy.threshold, copy.raw, copy.identity, copy.preparation) == \
                (original.model_dir, original.threshold, original.raw, original.identity,
                 original.preparation), name
            assert verdicts(copy) == verdicts(original), name
    # The default model is named as "the default", not by where this process found it.
    assert native.DEFAULT_MODEL_DIR.encode() not in pickle.dumps(Classifier())


LOADS_CHILD = """
import json, pickle, sys
sys.path.insert(0, {python!r})
from tarvo_tools import models
data = bytes.fromhex(sys.stdin.read())
first, second = pickle.loads(data), pickle.loads(data)
loads = [models.shared_model_loads()]
first.classify(b"free money")
second.classify(b"free money")
loads.append(models.shared_model_loads())
print(json.dumps(loads))
"""


def test_the_model_is_loaded_on_first_use_once_per_process():
    child = subprocess.run(
        [sys.executable, "-c", LOADS_CHILD.format(python=str(REPO / "python"))],
        input=pickle.dumps(Classifier()).hex(), capture_output=True, text=True,
        env=child_env(), timeout=120)
    assert child.returncode == 0, child.stderr
    assert json.loads(child.stdout) == [0, 1]


def test_a_model_directory_changed_since_pickling_is_refused(tmp_path):
    directory = write_model_dir(tmp_path / "model")
    data = pickle.dumps(Classifier(directory))
    retrained = small_models()
    retrained["meta"]["intercept"] = [3.0]
    write_model_dir(tmp_path / "model", retrained)
    copy = pickle.loads(data)  # unpickling alone reads nothing
    with pytest.raises(ModelError, match="the Classifier was made with tarvo-"):
        copy.classify(MESSAGES[0])
    assert verdicts(pickle.loads(pickle.dumps(Classifier(directory))))  # the new one is fine


def classify_with(pool_kind, classifier, messages):
    spawn = multiprocessing.get_context("spawn")
    if pool_kind == "multiprocessing spawn":
        with spawn.Pool(2) as pool:
            return pool.map(classifier.classify, messages)
    context = spawn if pool_kind == "ProcessPoolExecutor spawn" else None
    with concurrent.futures.ProcessPoolExecutor(2, mp_context=context) as executor:
        return list(executor.map(classifier.classify, messages))


@pytest.mark.parametrize("pool_kind", ["multiprocessing spawn", "ProcessPoolExecutor spawn",
                                       "ProcessPoolExecutor"])
def test_process_pools_use_a_classifier_as_it_is(tmp_path, pool_kind):
    paths = []
    for i, data in enumerate(MESSAGES * 3):
        paths.append(tmp_path / f"{i}.eml")
        paths[-1].write_bytes(data)
    classifier = Classifier(threshold=0.3)
    results = classify_with(pool_kind, classifier, paths)
    assert [(r.label, r.spam_probability) for r in results] == verdicts(classifier, paths)
