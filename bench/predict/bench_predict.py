#!/usr/bin/env python3
"""Throughput of NativeEnsemble.predict_proba_batch over the corpus.

    python bench/predict/bench_predict.py MODEL_DIR [--corpus DIR] [--runs N]

Classifies the whole corpus as one batch, once on a single processor and once
with every processor of the process, each in a fresh child process (the
worker pool sizes itself from the affinity mask on first use, so the mask is
set before the module is imported). Prints the median of N timed runs after
one warm-up run: messages per second and MB of UTF-8 text per second.
"""
import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys
import time

DEFAULT_CORPUS = pathlib.Path(__file__).resolve().parents[3] / "shared" / "corpus"


def corpus_texts(corpus):
    paths = sorted(pathlib.Path(corpus).rglob("*.eml"))
    if not paths:
        raise SystemExit(f"no *.eml files under {corpus}")
    return [p.read_bytes().decode("utf-8", "replace") for p in paths]


def child(args):
    if args.one_cpu:
        os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
    import tarvo  # after the affinity is set

    texts = corpus_texts(args.corpus)
    megabytes = sum(len(t.encode("utf-8")) for t in texts) / 1e6
    ensemble = tarvo.NativeEnsemble.load(args.model_dir)
    ensemble.predict_proba_batch(texts)  # warm-up: pool start, page faults
    seconds = []
    for _ in range(args.runs):
        start = time.perf_counter()
        ensemble.predict_proba_batch(texts)
        seconds.append(time.perf_counter() - start)
    median = statistics.median(seconds)
    print(json.dumps({"messages": len(texts), "megabytes": megabytes, "median_s": median,
                      "min_s": min(seconds), "max_s": max(seconds),
                      "threads": len(os.sched_getaffinity(0))}))


def run_child(args, one_cpu):
    command = [sys.executable, __file__, args.model_dir, "--corpus", str(args.corpus),
               "--runs", str(args.runs), "--child"] + (["--one-cpu"] if one_cpu else [])
    out = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("model_dir")
    parser.add_argument("--corpus", default=str(DEFAULT_CORPUS))
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--one-cpu", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        return child(args)

    print(f"predict_proba_batch, {args.runs} runs, median (min..max)")
    for label, one_cpu in (("1 thread", True), ("all threads", False)):
        r = run_child(args, one_cpu)
        rate = r["messages"] / r["median_s"]
        print(f"  {label:<12} ({r['threads']} cpu): {rate:9.0f} messages/s  "
              f"{r['megabytes'] / r['median_s']:7.2f} MB/s  "
              f"[{r['median_s'] * 1e3:.1f} ms ({r['min_s'] * 1e3:.1f}..{r['max_s'] * 1e3:.1f}) "
              f"for {r['messages']} messages, {r['megabytes']:.1f} MB]")


if __name__ == "__main__":
    sys.exit(main())
