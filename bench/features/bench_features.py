#!/usr/bin/env python3
"""Throughput of tarvo.extract_features_batch over the corpus.

    python bench/features/bench_features.py [--corpus DIR] [--runs N]

Extracts the 29 features of the whole corpus as one batch, once on a single
processor and once with every processor of the process, each in a fresh child
process (the worker pool sizes itself from the affinity mask on first use, so
the mask is set before the module is imported). Prints the median of N timed
runs after one warm-up run, as messages per second and MB of UTF-8 text per
second; the time includes converting the strings in and the lists out.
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
    tarvo.extract_features_batch(texts)  # warm-up: pool start, page faults
    seconds = []
    for _ in range(args.runs):
        start = time.perf_counter()
        tarvo.extract_features_batch(texts)
        seconds.append(time.perf_counter() - start)
    print(json.dumps({"messages": len(texts), "megabytes": megabytes,
                      "median_s": statistics.median(seconds), "min_s": min(seconds),
                      "max_s": max(seconds), "threads": len(os.sched_getaffinity(0))}))


def run_child(args, one_cpu):
    command = [sys.executable, __file__, "--corpus", str(args.corpus), "--runs", str(args.runs),
               "--child"] + (["--one-cpu"] if one_cpu else [])
    out = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--corpus", default=str(DEFAULT_CORPUS))
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--one-cpu", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        return child(args)

    print(f"extract_features_batch, {args.runs} runs, median (min..max)")
    for label, one_cpu in (("1 thread", True), ("all threads", False)):
        r = run_child(args, one_cpu)
        print(f"  {label:<12} ({r['threads']} cpu): {r['messages'] / r['median_s']:9.0f} messages/s"
              f"  {r['megabytes'] / r['median_s']:7.1f} MB/s  "
              f"[{r['median_s'] * 1e3:.1f} ms ({r['min_s'] * 1e3:.1f}..{r['max_s'] * 1e3:.1f}) "
              f"for {r['messages']} messages, {r['megabytes']:.1f} MB]")


if __name__ == "__main__":
    sys.exit(main())
