"""Running out of memory: an address-space cap over a batch of large texts.

A mail service near its memory limit must get MemoryError from a call that
cannot finish, and the module must stay usable. A child interpreter loads
the model and makes 64 texts of about 1.5 MB; for each margin a forked copy
of it caps its address space (RLIMIT_AS) that far above what it uses, calls
one entry point twice, lifts the cap and calls once more. Every capped call
must give MemoryError or the full result, no copy may die, and the call
after the cap must give the result of an uncapped call bit for bit. The
margins make the failure fall at different points of a call: starting the
worker threads, the UTF-8 copies of the texts, the scratch of the pool
threads, the results.

The sanitizers reserve terabytes of address space and cannot run under a
cap, so these runs are heavy (left out of make test-sanitize); the C++
allocation-failure sweep covers the same paths there.

The interpreter's side of a call (reading the arguments, the UTF-8 forms of
the texts, building the result lists) is swept with _testcapi's allocation
hook: every interpreter allocation of a call fails in turn.
"""
import json
import os
import pathlib
import signal
import subprocess
import sys

import pytest

import tarvo
from model_dirs import variant, write_model_dir
from tarvo_tools.native import DEFAULT_MODEL_DIR

CHILD = """
import json, os, random, resource, signal, sys, traceback, tarvo
model_dir, entry, margins = sys.argv[1], sys.argv[2], [int(m) for m in sys.argv[3:]]

WORDS = ["free", "money", "now", "<b>offer</b>", "hello", "meeting", "http://example.com/a?b=1",
         "CLICK", "here!!", "unsubscribe", "$100", "report", "the", "a", "Dear", "friend,"]
rng = random.Random(18)
def text(i):
    block = " ".join(rng.choice(WORDS) for _ in range(4000)) + f" {i}\\n"
    # One text in four is not ASCII: the module then needs a UTF-8 copy of it.
    return block * (1_500_000 // len(block)) + ("\\u00e9t\\u00e9 \\U0001F600" if i % 4 == 0 else "")
texts = [text(i) for i in range(64)]

ensemble = tarvo.NativeEnsemble.load(model_dir)
call = {"extract_features_batch": tarvo.extract_features_batch,
        "predict_proba_batch": ensemble.predict_proba_batch,
        "predict_with_base_models": ensemble.predict_with_base_models,
        "predict_batch": ensemble.predict_batch}[entry]

def address_space():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024

def plain(result):  # tuples as lists, as the parent reads them back
    return json.loads(json.dumps(result))

def capped_run(margin):
    # Two calls under the cap, one after it is lifted.
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    capped = []
    resource.setrlimit(resource.RLIMIT_AS, (address_space() + margin, hard))
    for _ in range(2):
        try:
            capped.append(call(texts))
        except MemoryError:
            capped.append(None)
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    after = call(texts)
    return {"capped": [None if r is None else plain(r) for r in capped], "after": plain(after)}

# Each margin in a forked copy of this process, which has made no call yet:
# loading and the texts are shared, and no run inherits memory another freed.
runs = []
for margin in margins:
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        signal.alarm(300)  # a hang ends the copy, and shows as SIGALRM
        try:
            with os.fdopen(write_end, "w") as out:
                out.write(json.dumps(capped_run(margin)))
        except BaseException:
            traceback.print_exc()
            os._exit(1)
        os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end) as pipe:
        report = pipe.read()
    _, status = os.waitpid(pid, 0)
    runs.append({"margin": margin, "status": status, "report": report})
print(json.dumps({"reference": plain(call(texts)), "runs": runs}))
"""

# Margins in MB around the band where a call of each way of running starts to
# succeed on a small machine (text by text; one whole run, which holds the
# lowered texts and every matrix of the batch at once).
MARGINS_MB = {"shipped": [24, 32, 40, 48, 56, 64, 80], "broken limit": [128, 192, 208, 224, 256]}


def run_child(model_dir, entry, margins_mb, timeout=900):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        [str(pathlib.Path(tarvo.__file__).parent), env.get("PYTHONPATH", "")])
    margins = [str(mb << 20) for mb in margins_mb]
    child = subprocess.Popen([sys.executable, "-c", CHILD, model_dir, entry, *margins],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
                             start_new_session=True)
    try:
        out, err = child.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(child.pid, signal.SIGKILL)
        out, err = child.communicate()
        pytest.fail(f"no answer within {timeout}s\n{err[-3000:]}")
    assert child.returncode == 0, err[-3000:]
    return json.loads(out.splitlines()[-1]), err


def model_dir_for(kind, tmp_path):
    if kind == "shipped":  # quiet: runs text by text
        return DEFAULT_MODEL_DIR
    # A limit broken by a term these texts never hold: one whole run.
    models = variant(tfidf={0: {"vocabulary": {"free": 0, "money": 1, "zqxj": 5},
                                "idf": [1.0] * 6}})
    return write_model_dir(tmp_path / "m", models)


@pytest.mark.heavy
@pytest.mark.parametrize("kind, entry", [
    ("shipped", "extract_features_batch"),
    ("shipped", "predict_proba_batch"),
    ("shipped", "predict_with_base_models"),
    ("shipped", "predict_batch"),
    ("broken limit", "predict_batch"),
])
def test_capped_address_space_gives_memory_error_or_the_result(tmp_path, kind, entry):
    out, err = run_child(model_dir_for(kind, tmp_path), entry, MARGINS_MB[kind])
    reference = out["reference"]
    outcomes = []
    for run in out["runs"]:
        margin = run["margin"] >> 20
        status = run["status"]
        assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, (
            f"{margin} MB: " + (f"killed by {signal.Signals(os.WTERMSIG(status)).name}"
                                if os.WIFSIGNALED(status) else
                                f"exit status {os.WEXITSTATUS(status)}") + "\n" + err[-3000:])
        report = json.loads(run["report"])
        for result in report["capped"]:
            assert result is None or result == reference, f"{margin} MB: a capped call"
        assert report["after"] == reference, f"{margin} MB: the call after the cap"
        outcomes.append(["MemoryError" if r is None else "result" for r in report["capped"]])
    # The smallest margins must fall inside the call, or nothing was tried.
    assert any("MemoryError" in pair for pair in outcomes), outcomes


# ------------------------------------------------------------ interpreter allocations

SMALL_TEXTS = ["Free money now!", "caf\u00e9 r\u00e9sum\u00e9 <b>offer</b>", "", "\U0001F600 hi"]


def fresh_texts():
    """New str objects, so that their UTF-8 forms are made inside the call."""
    return ["".join([t, ""]) if t.isascii() else "".join([t[:1], t[1:]]) for t in SMALL_TEXTS]


@pytest.fixture(scope="module")
def shipped():
    return tarvo.NativeEnsemble.load(DEFAULT_MODEL_DIR)


# (entry point, call(ensemble, texts), comparable form of its result)
ENTRY_POINTS = [
    ("extract_features", lambda e, t: tarvo.extract_features(t[1]), lambda r: r),
    ("extract_features_batch", lambda e, t: tarvo.extract_features_batch(t), lambda r: r),
    ("predict_batch", lambda e, t: e.predict_batch(t), lambda r: r),
    ("predict_proba_batch", lambda e, t: e.predict_proba_batch(t), lambda r: r),
    ("predict_with_base_models", lambda e, t: e.predict_with_base_models(t), lambda r: r),
    ("load", lambda e, t: tarvo.NativeEnsemble.load(DEFAULT_MODEL_DIR),
     lambda r: r.predict_proba_batch(SMALL_TEXTS)),
]


def call_failing(call, start, stop):
    """call() with the interpreter's allocations after the start-th (up to
    the stop-th; 0: all of them) failing; its result, or None for MemoryError."""
    texts = fresh_texts()
    _testcapi = pytest.importorskip("_testcapi")
    _testcapi.set_nomemory(start, stop)
    try:
        return call(texts)
    except MemoryError:
        return None
    finally:
        _testcapi.remove_mem_hooks()


@pytest.mark.parametrize("name, call, comparable", ENTRY_POINTS, ids=[e[0] for e in ENTRY_POINTS])
def test_each_interpreter_allocation_of_a_call_may_fail(shipped, name, call, comparable):
    def bound(texts):
        return call(shipped, texts)

    expected = comparable(bound(fresh_texts()))
    # All allocations after the n-th fail, until n is past the call's last.
    end = None
    for n in range(2000):
        result = call_failing(bound, n, 0)
        if result is not None:
            assert comparable(result) == expected, (name, "all after", n)
            end = n
            break
        assert comparable(bound(fresh_texts())) == expected, (name, "the call after", n)
    assert end is not None and end > 0, name
    # Only the n-th fails: the call either recovers or raises MemoryError.
    for n in range(end + 1):
        result = call_failing(bound, n, n + 1)
        assert result is None or comparable(result) == expected, (name, "only", n)
        assert comparable(bound(fresh_texts())) == expected, (name, "the call after", n)
