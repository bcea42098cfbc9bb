"""extract_features and extract_features_batch as Python callers see them."""
import os
import pathlib
import subprocess
import sys

import pytest

import tarvo

SAMPLES = [
    "",
    "Free money now!!! Click http://x.example/abc",
    "Subject: lunch\r\n\r\nSee you at noon.",
    "ΣΊΣΥΦΟΣ ÜBER alles\u200b",
    "a\x00b",
]


def test_empty_text_gives_29_float_zeros():
    features = tarvo.extract_features("")
    assert features == [0.0] * 29
    assert all(type(v) is float for v in features)


def test_result_is_a_fresh_list_of_29_floats():
    a = tarvo.extract_features("Hello WORLD")
    b = tarvo.extract_features("Hello WORLD")
    assert type(a) is list and len(a) == 29 and all(type(v) is float for v in a)
    assert a == b and a is not b


def test_nul_inside_a_text_is_kept():
    # uppercase_ratio divides by the byte length: 2 of 3 bytes, not 1 of 1.
    assert tarvo.extract_features("A\x00A")[2] == pytest.approx(2 / 3)
    assert tarvo.extract_features("A\x00A") != tarvo.extract_features("A")


@pytest.mark.parametrize("container", [list, tuple], ids=["list", "tuple"])
def test_batch_equals_single(container):
    batch = tarvo.extract_features_batch(container(SAMPLES))
    assert type(batch) is list
    assert batch == [tarvo.extract_features(text) for text in SAMPLES]


@pytest.mark.parametrize("empty", [[], (), range(0)], ids=["list", "tuple", "range"])
def test_empty_batch(empty):
    assert tarvo.extract_features_batch(empty) == []


def test_batch_keeps_order_and_entries_are_separate_lists():
    texts = [f"word {'!' * i}" for i in range(200)]
    batch = tarvo.extract_features_batch(texts)
    assert [row[3] for row in batch] == [tarvo.extract_features(t)[3] for t in texts]
    assert len({id(row) for row in batch}) == len(batch)


def test_corpus_batch_equals_single(corpus_texts):
    assert tarvo.extract_features_batch(corpus_texts) == [
        tarvo.extract_features(text) for text in corpus_texts]


def test_batch_after_fork_in_the_child():
    """The parent's pool threads are not inherited; the child builds its own."""
    code = (
        "import os, sys, tarvo\n"
        "texts = ['Free money now %d!' % i for i in range(500)]\n"
        "before = tarvo.extract_features_batch(texts)\n"
        "pid = os.fork()\n"
        "if pid == 0:\n"
        "    os._exit(0 if tarvo.extract_features_batch(texts) == before else 3)\n"
        "_, status = os.waitpid(pid, 0)\n"
        "sys.exit(os.waitstatus_to_exitcode(status))\n")
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        [str(pathlib.Path(tarvo.__file__).parent), env.get("PYTHONPATH", "")])
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                            timeout=60, env=env)
    assert result.returncode == 0, result.stderr
