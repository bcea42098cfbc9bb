#!/usr/bin/env python3
"""Time per message of "mime-1" preparation: the Python reading against the native one, and of
"mime-2", the default, which takes the filter verdicts out of its text.

    .venv/bin/python bench/preparation_bench.py [--runs N] [--threads N] [SOURCE...]

For each source (default: the 2002 corpus and every source of ../shared/corpora) its messages
are read into memory once; then each way of preparing them runs over all of them, --runs times
(default 7), and the median wall time per message is reported:

- python:  preparation.prepare_mime_reference, the Python reading alone;
- native:  _tarvo_mime.prepare_mime alone (None for the messages it leaves to Python);
- checked: preparation.prepare_mime_checked, the "mime-1" text as every path makes it
           (native, then Python for the messages the native reading leaves);
- mime-2:  preparation.prepare_checked(data, "mime-2"), what the default preparation costs.

Also the share of messages the native reading takes, and python/checked, the speed-up the
tools see. The process keeps to --threads processors (default 1: preparation is one thread's
work). The figures go to the terminal and to bench/results/preparation.json.
"""
import argparse
import json
import os
import pathlib
import statistics
import sys
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "python"))
from tarvo_tools import preparation  # noqa: E402

SHARED = REPO.parent / "shared"
RESULTS = REPO / "bench" / "results"
DEFAULT_SOURCES = [pathlib.Path(os.environ.get("TARVO_CORPUS", SHARED / "corpus"))] + sorted(
    path for path in (SHARED / "corpora").glob("*") if path.is_dir())


def median_microseconds(prepare, messages, runs):
    prepare(messages[0])  # warm-up
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        for data in messages:
            prepare(data)
        times.append((time.perf_counter() - start) / len(messages) * 1e6)
    return statistics.median(times)


def measure(source, runs, native):
    messages = [path.read_bytes() for path in sorted(source.rglob("*.eml"))]
    if not messages:
        return None
    taken = sum(native(data) is not None for data in messages)
    row = {"source": source.name, "messages": len(messages),
           "mean_bytes": round(sum(map(len, messages)) / len(messages)),
           "taken": taken / len(messages)}
    for name, prepare in (("python", preparation.prepare_mime_reference), ("native", native),
                          ("checked", preparation.prepare_mime_checked),
                          ("mime2", lambda data: preparation.prepare_checked(data, "mime-2"))):
        row[name + "_us"] = median_microseconds(prepare, messages, runs)
    row["speedup"] = row["python_us"] / row["checked_us"]
    return row


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("sources", nargs="*", type=pathlib.Path, default=DEFAULT_SOURCES)
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--threads", type=int, default=1)
    args = parser.parse_args(argv)
    native = preparation.NATIVE_MIME
    if native is None:
        print("preparation_bench: the _tarvo_mime extension is not importable (make module)",
              file=sys.stderr)
        return 2
    allowed = sorted(os.sched_getaffinity(0))
    os.sched_setaffinity(0, set(allowed[:args.threads]))
    load_before = os.getloadavg()[0]
    rows = [row for row in (measure(source, args.runs, native) for source in args.sources) if row]
    header = (f"{'source':<18} {'messages':>8} {'mean B':>7} {'taken':>7} {'python':>9} "
              f"{'native':>9} {'checked':>9} {'speed-up':>8} {'mime-2':>9}")
    print("median µs per message of preparation, one thread (mime-1 but for the last column)")
    print(header)
    for r in rows:
        print(f"{r['source']:<18} {r['messages']:>8} {r['mean_bytes']:>7} {r['taken']:>7.1%} "
              f"{r['python_us']:>9.2f} {r['native_us']:>9.2f} {r['checked_us']:>9.2f} "
              f"{r['speedup']:>7.1f}x {r['mime2_us']:>9.2f}")
    load_after = os.getloadavg()[0]
    print(f"load average {load_before:.2f} before, {load_after:.2f} after")
    RESULTS.mkdir(parents=True, exist_ok=True)
    out = RESULTS / "preparation.json"
    out.write_text(json.dumps({"runs": args.runs, "threads": args.threads, "rows": rows,
                               "load_average": [load_before, load_after]}, indent=2) + "\n")
    print(f"wrote {out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
