"""Memory: repeated calls, loads and failures leave the resident size flat,
and valgrind finds no block lost by the module.

The model directory here has vocabularies of a few thousand terms, so one
ensemble takes megabytes: a load that left its ensemble behind would show as
gigabytes after a thousand loads, well beyond the bound. The measurements run
in child interpreters and read the resident size from /proc/self/statm after a
warm-up (the allocator, the worker pool and the interpreter's caches settle
first) and at the end.
"""
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

import tarvo
from model_dirs import FEATURE_COUNT, small_models, write_model_dir

GROWTH_BOUND_MB = 10.0
TERMS = 3000


def wide_models(terms=TERMS):
    """small_models() with `terms` more entries in every vocabulary."""
    models = small_models()
    for slot, record in enumerate(models["tfidf"]):
        vocabulary = record["vocabulary"]
        for i in range(terms):
            term = {0: f"w{i}", 1: f"w{i} w{i + 1}", 2: f"{i % 1000:03d}", 3: f"v{i}"}[slot]
            vocabulary.setdefault(term, len(vocabulary))
        record["idf"] = [1.0 + (c % 5) * 0.25 for c in range(len(vocabulary))]
    widths = [len(r["vocabulary"]) + FEATURE_COUNT for r in models["tfidf"]]
    models["model1"]["feature_log_prob"] = [[-3.0 - (c % 3) * 0.5 for c in range(widths[0])],
                                            [-3.5 + (c % 2) * 0.5 for c in range(widths[0])]]
    models["model2"]["coef"] = [[0.01 * ((c % 7) - 3) for c in range(widths[1])]]
    models["model3"]["coef"] = [[0.01 * ((c % 5) - 2) for c in range(widths[2])]]
    return models


def run_child(code, timeout=600, prefix=()):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        [str(pathlib.Path(tarvo.__file__).parent), env.get("PYTHONPATH", "")])
    result = subprocess.run([*prefix, sys.executable, "-c", code], capture_output=True,
                            text=True, timeout=timeout, env=env)
    return result


MEASURE = """
import json, os, tarvo
PAGE_MB = os.sysconf("SC_PAGE_SIZE") / 2**20
def rss_mb():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * PAGE_MB
GOOD, BROKEN, FAULTY = {good!r}, {broken!r}, {faulty!r}
TEXTS = ["Free money now! w1 w2 w3 " + "w%d " % i * (i % 9) + "x" * i for i in range(24)] + ["", "\\x00"]
"""

CALLS = MEASURE + """
ensemble = tarvo.NativeEnsemble.load(GOOD)
def calls(n):
    for i in range(n):
        batch = TEXTS[i % 20:i % 20 + 1 + i % 6]
        [ensemble.predict_batch, ensemble.predict_proba_batch,
         ensemble.predict_with_base_models, tarvo.extract_features_batch][i % 4](batch)
calls(1000)
start = rss_mb()
calls(10000)
print(json.dumps({{"start": start, "end": rss_mb()}}))
"""

LOADS = MEASURE + """
faulty = tarvo.NativeEnsemble.load(FAULTY)
def cycle(n):
    for i in range(n):
        ensemble = tarvo.NativeEnsemble.load(GOOD)
        ensemble.predict_proba_batch(TEXTS[:2 + i % 3])
        del ensemble
        try:
            tarvo.NativeEnsemble.load(BROKEN)
        except RuntimeError:
            pass
        try:
            faulty.predict_proba_batch(TEXTS[:3])
        except ValueError:
            pass
cycle(50)
start = rss_mb()
cycle(1000)
print(json.dumps({{"start": start, "end": rss_mb()}}))
"""


@pytest.fixture(scope="module")
def directories(tmp_path_factory):
    base = tmp_path_factory.mktemp("memory")
    models = wide_models()
    good = write_model_dir(base / "good", models)
    # Broken: eight large files decode, then the meta-classifier does not.
    broken = write_model_dir(base / "broken", models)
    (pathlib.Path(broken) / "meta_classifier.msgpack").write_bytes(b"\xc1")
    faulty_models = wide_models()
    faulty_models["meta"]["coef"] = [[0.1] * 20]  # too narrow for the 37 meta columns
    faulty = write_model_dir(base / "faulty", faulty_models)
    return {"good": good, "broken": broken, "faulty": faulty}


def measure(code, directories):
    result = run_child(code.format(**directories))
    assert result.returncode == 0, result.stderr[-3000:]
    out = json.loads(result.stdout.splitlines()[-1])
    return out["start"], out["end"]


@pytest.mark.heavy
def test_ten_thousand_calls_leave_resident_memory_flat(directories):
    start, end = measure(CALLS, directories)
    print(f"10,000 calls: resident {start:.1f} MB after warm-up, {end:.1f} MB at the end")
    assert end - start < GROWTH_BOUND_MB


@pytest.mark.heavy
def test_a_thousand_loads_drops_and_failures_leave_resident_memory_flat(directories):
    start, end = measure(LOADS, directories)
    print(f"1,000 load cycles: resident {start:.1f} MB after warm-up, {end:.1f} MB at the end")
    assert end - start < GROWTH_BOUND_MB


VALGRIND_SCRIPT = MEASURE + """
for _ in range(3):
    ensemble = tarvo.NativeEnsemble.load(GOOD)
    ensemble.predict_batch(TEXTS[:1])
    ensemble.predict_with_base_models(TEXTS)
    tarvo.extract_features_batch(TEXTS)
    del ensemble
    try:
        tarvo.NativeEnsemble.load(BROKEN)
    except RuntimeError:
        pass
    try:
        tarvo.NativeEnsemble.load(FAULTY).predict_proba_batch(TEXTS)
    except ValueError:
        pass
print(json.dumps({{}}))
"""


@pytest.mark.heavy
@pytest.mark.skipif(shutil.which("valgrind") is None, reason="valgrind is not installed")
def test_valgrind_finds_no_block_lost_by_the_module(directories, tmp_path):
    # The interpreter itself leaves blocks behind at exit; only loss records
    # whose allocation stack passes through the module count.
    small = {"good": write_model_dir(tmp_path / "good"), "broken": directories["broken"],
             "faulty": directories["faulty"]}
    log = tmp_path / "valgrind.log"
    result = run_child(VALGRIND_SCRIPT.format(**small), timeout=1200, prefix=(
        "env", "PYTHONMALLOC=malloc", "valgrind", "--leak-check=full",
        "--show-leak-kinds=definite,indirect", "--errors-for-leak-kinds=none",
        "--num-callers=40", f"--log-file={log}"))
    assert result.returncode == 0, result.stderr[-3000:]
    report = log.read_text()
    assert "ERROR SUMMARY" in report
    records = re.split(r"\n==\d+== \n", report)
    in_module = re.compile(r"tarvo::|tarvo\.abi3\.so|PyInit_tarvo")
    lost = [r for r in records if " lost in loss record " in r and in_module.search(r)]
    assert lost == [], "\n\n".join(lost[:3])
    invalid = [r for r in records if re.search(r"Invalid (read|write|free)|uninitialised", r)
               and in_module.search(r)]
    assert invalid == [], "\n\n".join(invalid[:3])
