#!/usr/bin/env python3
"""Benchmark of the tarvo module against the Python reference pipeline, in one run.

    python bench/harness/run_bench.py --build DIR [--model DIR] [--fitted FILE] [--plot]

DIR holds the built module (tarvo.abi3.so) and the C++ program ensemble_stages_bench
(`make bench` builds both in build/bench/release). Measured, each in a child process of its
own: the reference pipeline (the fitted objects of `tarvo train --keep-fitted`, applied stage
by stage in Python) on a subset of the corpus; predict_proba_batch on the whole corpus; the
time of each stage of the stacked prediction; single-message latency; model load time; peak
memory for a batch of 10,000 messages; throughput against batch size. Everything on one
thread and on all threads of the affinity mask. Prints a table, checks the performance goals
and writes the figures as JSON to bench/results/.

The reference needs the fitted objects behind a model directory. Without --fitted the harness
trains them once into build/bench (default options, as the default model; about ten minutes).
Training is not bit-for-bit repeatable across machines, so the agreement check (reference
against module, message by message) runs the module on the directory written with the fitted
objects, and the table says whether its files equal those of --model.
"""
import argparse
import datetime
import json
import os
import pathlib
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
REPO = HERE.parents[1]
sys.path.insert(0, str(HERE))

import classify_path  # noqa: E402  (the harness's own modules sit beside this file)
import report  # noqa: E402

DEFAULT_CORPUS = pathlib.Path(os.environ.get("TARVO_CORPUS", REPO.parent / "shared" / "corpus"))
DEFAULT_MODEL = REPO / "python" / "tarvo_tools" / "default_model"
WORK = REPO / "build" / "bench"
RESULTS = REPO / "bench" / "results"
MODEL_FILES = ("model1_tfidf.msgpack", "model2_tfidf.msgpack", "model3_tfidf.msgpack",
               "model4_tfidf.msgpack", "model1.msgpack", "model2.msgpack", "model3.msgpack",
               "model4.msgpack", "meta_classifier.msgpack")


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", required=True, help="directory of tarvo.abi3.so and the "
                   "C++ bench programs")
    p.add_argument("--model", default=str(DEFAULT_MODEL), help="model directory "
                   "(default: the packaged default model)")
    p.add_argument("--fitted", help="pickle of `tarvo train --keep-fitted` "
                   "(default: trained once into build/bench)")
    p.add_argument("--fitted-model", help="the model directory written with --fitted, for "
                   "the agreement check (default: --model)")
    p.add_argument("--corpus", default=str(DEFAULT_CORPUS))
    p.add_argument("--runs", type=int, default=5, help="timed runs per throughput figure")
    p.add_argument("--reference-messages", type=int, default=500,
                   help="corpus messages the reference pipeline classifies")
    p.add_argument("--reference-runs", type=int, default=3)
    p.add_argument("--memory-messages", type=int, default=10000)
    p.add_argument("--plot", action="store_true",
                   help="draw throughput against batch size and threads (needs matplotlib)")
    p.add_argument("--out", default=str(RESULTS), help="directory of the JSON results")
    p.add_argument("--check", action="store_true",
                   help="exit with status 1 when a performance goal is not met")
    return p.parse_args()


def child_env(build, one_thread):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(build), str(REPO / "python"), str(HERE)])
    if one_thread:
        env["OMP_NUM_THREADS"] = env["OPENBLAS_NUM_THREADS"] = "1"
    return env


def run_child(kind, arguments, build, threads):
    """One measurement in a fresh interpreter; threads=1 pins it to one processor."""
    arguments = dict(arguments, threads=threads)
    command = [sys.executable, str(HERE / "measure.py"), kind, json.dumps(arguments)]
    done = subprocess.run(command, env=child_env(build, threads == 1), capture_output=True,
                          text=True)
    if done.returncode != 0:
        sys.exit(f"run_bench: the {kind} measurement failed:\n{done.stderr[-3000:]}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def run_stages(build, model, corpus, runs, one_thread):
    program = pathlib.Path(build) / "ensemble_stages_bench"
    if not program.exists():
        sys.exit(f"run_bench: {program} not found (build the target ensemble_stages_bench)")
    allowed = sorted(os.sched_getaffinity(0))
    mask = set(allowed[:1]) if one_thread else set(allowed)
    done = subprocess.run([str(program), model, corpus, "--runs", str(runs), "--json"],
                          capture_output=True, text=True,
                          preexec_fn=lambda: os.sched_setaffinity(0, mask))
    if done.returncode != 0:
        sys.exit(f"run_bench: ensemble_stages_bench failed:\n{done.stderr[-3000:]}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def file_digests(directory):
    import hashlib
    return {name: hashlib.sha256((pathlib.Path(directory) / name).read_bytes()).hexdigest()
            for name in MODEL_FILES}


def ensure_fitted(args):
    """(fitted objects, the model directory written with them, whether that directory's
    files are those of args.model): given, or trained once into build/bench."""
    if args.fitted:
        fitted_model = args.fitted_model or args.model
        return args.fitted, fitted_model, file_digests(fitted_model) == file_digests(args.model)
    fitted, trained = WORK / "fitted.pkl", WORK / "model"
    if not fitted.exists():
        print(f"run_bench: training the reference objects once into {WORK} "
              "(default options; about ten minutes)", flush=True)
        command = [sys.executable, "-m", "tarvo_tools", "train", args.corpus, str(trained),
                   "--keep-fitted", str(fitted), "--quiet"]
        env = child_env(args.build, one_thread=True)
        if subprocess.run(command, env=env, stdout=subprocess.DEVNULL).returncode not in (0, 1):
            sys.exit("run_bench: tarvo train failed")
    return str(fitted), str(trained), file_digests(trained) == file_digests(args.model)


def model_bytes(directory):
    return sum((pathlib.Path(directory) / name).stat().st_size for name in MODEL_FILES)


def measure_all(args, fitted, fitted_model):
    threads_all = len(os.sched_getaffinity(0))
    base = {"model": args.model, "corpus": args.corpus}
    r = {"threads_available": threads_all}
    plan = [
        ("load", lambda: run_child("load", dict(base, runs=9), args.build, None)),
        ("throughput_1", lambda: run_child("throughput", dict(base, runs=args.runs),
                                           args.build, 1)),
        ("throughput_all", lambda: run_child(
            "throughput", dict(base, runs=args.runs, subset=args.reference_messages,
                               subset_model=fitted_model), args.build, None)),
        ("reference_1", lambda: run_child(
            "reference", dict(base, fitted=fitted, messages=args.reference_messages,
                              runs=args.reference_runs), args.build, 1)),
        ("reference_all", lambda: run_child(
            "reference", dict(base, fitted=fitted, messages=args.reference_messages,
                              runs=args.reference_runs), args.build, None)),
        ("stages_1", lambda: run_stages(args.build, args.model, args.corpus, args.runs, True)),
        ("stages_all", lambda: run_stages(args.build, args.model, args.corpus, args.runs,
                                          False)),
        ("latency_1", lambda: run_child("latency", dict(base, messages=2000), args.build, 1)),
        ("latency_all", lambda: run_child("latency", dict(base, messages=2000), args.build,
                                          None)),
        ("memory", lambda: run_child("memory", dict(base, messages=args.memory_messages),
                                     args.build, None)),
        ("classify_path", lambda: run_child("classify_path", dict(base, runs=args.runs),
                                            args.build, None)),
    ]
    sizes = [1, 4, 16, 64, 256, 1024, 4096]
    for threads in range(1, threads_all + 1):
        plan.append((f"sweep_{threads}", lambda t=threads: run_child(
            "sweep", dict(base, batch_sizes=sizes, messages=1500), args.build, t)))
    for name, measure in plan:
        start = time.perf_counter()
        print(f"  {name:<16}", end="", flush=True)
        r[name] = measure()
        print(f" {time.perf_counter() - start:6.1f} s", flush=True)
    return r


def main():
    args = parse_args()
    args.build = str(pathlib.Path(args.build).resolve())
    if not (pathlib.Path(args.corpus) / "ham").is_dir():
        sys.exit(f"run_bench: corpus not found at {args.corpus} (set TARVO_CORPUS or --corpus)")
    fitted, fitted_model, fitted_matches = ensure_fitted(args)
    started = time.perf_counter()
    load_before = os.getloadavg()
    print(f"run_bench: measuring (load average {load_before[0]:.2f}, "
          f"{len(os.sched_getaffinity(0))} processors)", flush=True)
    results = measure_all(args, fitted, fitted_model)
    results.update(
        date=datetime.datetime.now().isoformat(timespec="seconds"), model=args.model,
        model_bytes=model_bytes(args.model), fitted=fitted, fitted_model=fitted_model,
        fitted_matches_model=fitted_matches,
        load_average_before=load_before[0], load_average_after=os.getloadavg()[0],
        harness_seconds=time.perf_counter() - started)
    summary = report.summarise(results)
    summary["goals"].append(classify_path.goal(results))
    results["summary"] = summary
    print()
    print(report.render(results, summary))
    print()
    print(classify_path.render(results))

    out = pathlib.Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    stamp = datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
    for name in (f"bench-{stamp}.json", "latest.json"):
        (out / name).write_text(json.dumps(results, indent=1) + "\n")
    print(f"\nresults: {out / f'bench-{stamp}.json'}")
    if args.plot:
        import plot
        plot.draw(results, out / f"throughput-{stamp}.png")
    missed = [goal["name"] for goal in summary["goals"] if not goal["met"]]
    return 1 if args.check and missed else 0


if __name__ == "__main__":
    sys.exit(main())
