"""Python threads, an instance dropped during a call, and fork.

Every scenario runs in a child interpreter in its own session with a time
limit; on a timeout the whole session is killed, so a deadlock fails the test
instead of hanging it. Each child prints one JSON line with what it saw.

What the interpreter lock allows to be shown: every entry point keeps the
lock for its whole duration, so Python threads enter the module one after
another and a Python thread can run in the middle of a call only where the
call itself runs Python code, that is while it reads its argument (the
iteration of the list of texts). The tests below use exactly that moment to
drop the instance and to call the module again from the same and from another
thread. For the same reason os.fork() from Python never happens in the middle
of a pool step: the forking thread needs the lock, which the busy thread holds
until its step has finished. The fork tests therefore show a child forked
from a parent whose pool workers are alive and were busy a moment before
(possibly still leaving their last step); a fork in the middle of a step can
only come from a non-Python thread and is covered by the worker pool's C++
tests.
"""
import json
import os
import pathlib
import signal
import subprocess
import sys
import textwrap

import pytest

import tarvo
from model_dirs import write_model_dir

PRELUDE = """
import json, os, sys, threading, time, tarvo
MODELS = {models!r}
TEXTS = ["Free money now! " + str(i) + " <b>offer</b>" * (i % 7) for i in range(300)] + \\
        ["", "\\x00", "hello there, see you at the free lunch", "\\U0001F600" * 20]
"""


def run_isolated(models, body, timeout=120):
    """Runs PRELUDE + body in a new interpreter and session; returns its JSON line."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        [str(pathlib.Path(tarvo.__file__).parent), env.get("PYTHONPATH", "")])
    code = PRELUDE.format(models=models) + textwrap.dedent(body)
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=env,
                             start_new_session=True)
    try:
        out, err = child.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(child.pid, signal.SIGKILL)  # the child and anything it forked
        out, err = child.communicate()
        pytest.fail(f"no answer within {timeout}s (deadlock?)\n{err[-3000:]}")
    assert child.returncode == 0, err[-3000:]
    return json.loads(out.splitlines()[-1])


@pytest.fixture
def models(tmp_path):
    return write_model_dir(tmp_path / "m")


def test_threads_mixing_every_entry_point_on_shared_and_own_instances(models):
    out = run_isolated(models, """
        shared = tarvo.NativeEnsemble.load(MODELS)
        expected = {
            "batch": shared.predict_batch(TEXTS),
            "proba": shared.predict_proba_batch(TEXTS),
            "base": shared.predict_with_base_models(TEXTS),
            "features": tarvo.extract_features_batch(TEXTS),
        }
        failures, calls = [], [0]

        def worker(n):
            own = tarvo.NativeEnsemble.load(MODELS)
            for i in range(12):
                ensemble = shared if (n + i) % 2 else own
                name = ["batch", "proba", "base", "features"][(n + i) % 4]
                got = (tarvo.extract_features_batch(TEXTS) if name == "features" else
                       getattr(ensemble, {"batch": "predict_batch", "proba":
                               "predict_proba_batch", "base": "predict_with_base_models"}[name])(TEXTS))
                calls[0] += 1
                if got != expected[name]:
                    failures.append((n, i, name))

        threads = [threading.Thread(target=worker, args=(n,)) for n in range(8)]
        for t in threads: t.start()
        for t in threads: t.join(90)
        print(json.dumps({"alive": sum(t.is_alive() for t in threads), "calls": calls[0],
                          "failures": failures}))
    """)
    assert out == {"alive": 0, "calls": 96, "failures": []}


def test_instance_dropped_by_another_thread_during_a_call(models):
    # While the call reads its texts, the same thread calls the same instance
    # again, then another thread drops the last outside reference and runs its
    # own calls. The interpreter's stack and the call itself still hold the
    # instance (read straight from its reference count, without taking one);
    # the call finishes with the results of an untouched instance.
    out = run_isolated(models, """
        import ctypes, gc
        expected = tarvo.NativeEnsemble.load(MODELS).predict_with_base_models(TEXTS)
        features = tarvo.extract_features_batch(TEXTS)
        report = {"rounds": 0, "wrong": 0, "nested_wrong": 0, "counts": set()}

        for round in range(30):
            holder = [tarvo.NativeEnsemble.load(MODELS)]
            address = id(holder[0])
            asked, dropped = threading.Event(), threading.Event()

            def dropper():
                asked.wait(30)
                holder.clear()
                gc.collect()
                other = tarvo.NativeEnsemble.load(MODELS)
                if other.predict_with_base_models(TEXTS[:50]) != expected[:50]:
                    report["nested_wrong"] += 1
                if tarvo.extract_features_batch(TEXTS) != features:
                    report["nested_wrong"] += 1
                dropped.set()

            class Texts:
                def __len__(self):
                    return len(TEXTS)

                def __getitem__(self, i):
                    if i == 0 and holder[0].predict_with_base_models(TEXTS[:3]) != expected[:3]:
                        report["nested_wrong"] += 1  # the same instance, re-entered
                    if i == len(TEXTS) // 2:
                        asked.set()
                        if not dropped.wait(30):
                            raise RuntimeError("the other thread did not run")
                        report["counts"].add(ctypes.c_ssize_t.from_address(address).value)
                    return TEXTS[i]

            thread = threading.Thread(target=dropper)
            thread.start()
            got = holder[0].predict_with_base_models(Texts())
            thread.join(30)
            report["rounds"] += 1
            report["wrong"] += got != expected
        report["counts"] = sorted(report["counts"])
        print(json.dumps(report))
    """)
    assert out["rounds"] == 30 and out["wrong"] == 0 and out["nested_wrong"] == 0
    # One reference is the caller's stack, one the call's own.
    assert out["counts"] and min(out["counts"]) >= 2, out


def test_fork_start_method_after_the_parent_has_predicted(models):
    out = run_isolated(models, """
        import multiprocessing
        ensemble = tarvo.NativeEnsemble.load(MODELS)
        pairs = ensemble.predict_proba_batch(TEXTS)       # the parent's pool is running
        features = tarvo.extract_features_batch(TEXTS)

        def child(i):
            return (ensemble.predict_proba_batch(TEXTS) == pairs and
                    tarvo.extract_features_batch(TEXTS) == features and
                    tarvo.NativeEnsemble.load(MODELS).predict_proba_batch(TEXTS[:9]) == pairs[:9])

        context = multiprocessing.get_context("fork")
        with context.Pool(2) as pool:
            answers = pool.map_async(child, range(8)).get(timeout=90)
        print(json.dumps({"answers": answers, "parent_again":
                          ensemble.predict_proba_batch(TEXTS) == pairs}))
    """)
    assert out == {"answers": [True] * 8, "parent_again": True}


def test_fork_while_another_thread_keeps_the_pool_busy(models):
    out = run_isolated(models, """
        ensemble = tarvo.NativeEnsemble.load(MODELS)
        pairs = ensemble.predict_proba_batch(TEXTS)
        features = tarvo.extract_features_batch(TEXTS)
        stop, busy_calls = threading.Event(), [0]

        def busy():
            while not stop.is_set():
                tarvo.extract_features_batch(TEXTS * 4)
                busy_calls[0] += 1

        thread = threading.Thread(target=busy)
        thread.start()
        statuses = []
        for _ in range(20):
            time.sleep(0.005)  # lets the busy thread take the lock between forks
            pid = os.fork()
            if pid == 0:
                ok = (tarvo.extract_features_batch(TEXTS) == features and
                      ensemble.predict_proba_batch(TEXTS) == pairs)
                os._exit(0 if ok else 1)
            deadline = time.monotonic() + 30
            while True:
                done, status = os.waitpid(pid, os.WNOHANG)
                if done:
                    statuses.append(os.waitstatus_to_exitcode(status))
                    break
                if time.monotonic() > deadline:
                    os.kill(pid, 9)
                    os.waitpid(pid, 0)
                    statuses.append("timeout")
                    break
                time.sleep(0.01)
        stop.set()
        thread.join(30)
        print(json.dumps({"statuses": statuses, "busy_calls_during": busy_calls[0] > 0,
                          "busy_alive": thread.is_alive()}))
    """)
    assert out == {"statuses": [0] * 20, "busy_calls_during": True, "busy_alive": False}
