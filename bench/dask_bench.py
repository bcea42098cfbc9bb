#!/usr/bin/env python3
"""Messages per second of `tarvo classify` on this machine: the plain command against the same
command on a Dask cluster of one and of two worker processes.

    .venv/bin/python bench/dask_bench.py [--corpus DIR] [--repeat N] [--runs N]

The input is the corpus folder named --repeat times (3 x 3,250 messages by default). Each figure
is the median of --runs timed runs of the whole command, from start to exit, with its output
thrown away: `tarvo classify --json INPUT...` and `tarvo classify --dask ADDRESS --json
INPUT...`. The cluster (`dask scheduler`, `dask worker --nworkers N --nthreads 1`) is started
beforehand and warmed up by one untimed run, as a standing cluster would be; the model is then
loaded in every worker. For scale, also the rate of Classifier.classify_many on the same
messages held in memory (no reading, no output), and the time each command takes for a single
message (start-up, model load, connecting to the cluster). The load average before and after
tells how busy the machine was; the figures go to the terminal and to bench/results/dask.json.
"""
import argparse
import json
import os
import pathlib
import socket
import statistics
import subprocess
import sys
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
VENV_BIN = pathlib.Path(sys.executable).parent
DEFAULT_CORPUS = pathlib.Path(os.environ.get("TARVO_CORPUS", REPO.parent / "shared" / "corpus"))
RESULTS = REPO / "bench" / "results"


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--corpus", default=str(DEFAULT_CORPUS))
    p.add_argument("--repeat", type=int, default=3, help="times the corpus is named")
    p.add_argument("--runs", type=int, default=5, help="timed runs per figure")
    p.add_argument("--workers", default="1,2", help="cluster sizes to measure")
    return p.parse_args()


def load_average():
    return os.getloadavg()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def timed(command, runs):
    seconds = []
    for _ in range(runs):
        start = time.perf_counter()
        done = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        seconds.append(time.perf_counter() - start)
        if done.returncode != 0:
            sys.exit(f"{' '.join(command)} failed: {done.stderr.decode()}")
    return seconds


def in_memory_rate(inputs, runs):
    sys.path.insert(0, str(REPO / "python"))
    from tarvo_tools import Classifier, mail_sources
    datas = [m.data for m in mail_sources.input_messages(inputs, lambda *error: None)]
    classifier = Classifier()
    seconds = []
    for _ in range(runs):
        start = time.perf_counter()
        for _ in classifier.classify_many(datas):
            pass
        seconds.append(time.perf_counter() - start)
    return len(datas), seconds


class Cluster:
    """A scheduler and N single-threaded worker processes, as `dask` starts them."""

    def __init__(self, workers):
        self.address = f"tcp://127.0.0.1:{free_port()}"
        self.workers = workers
        self.processes = []

    def __enter__(self):
        dask = str(VENV_BIN / "dask")
        port = self.address.rsplit(":", 1)[1]
        self.processes.append(subprocess.Popen(
            [dask, "scheduler", "--host", "127.0.0.1", "--port", port,
             "--dashboard-address", ":0"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        self.processes.append(subprocess.Popen(
            [dask, "worker", self.address, "--nworkers", str(self.workers), "--nthreads", "1",
             "--no-dashboard"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        import distributed
        with distributed.Client(self.address, timeout=60) as client:
            client.wait_for_workers(self.workers, timeout=120)
        return self

    def __exit__(self, *exc):
        for process in reversed(self.processes):
            process.terminate()
        for process in reversed(self.processes):
            try:
                process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


def main():
    args = parse_args()
    inputs = [args.corpus] * args.repeat
    tarvo = str(VENV_BIN / "tarvo")
    before = load_average()
    count, memory_seconds = in_memory_rate(inputs, args.runs)
    figures = {"messages": count, "cores": os.cpu_count(), "runs": args.runs,
               "load_average_before": before}
    figures["classify_many in memory"] = memory_seconds
    one = [str(next(pathlib.Path(args.corpus).glob("*/*.eml")))]
    figures["tarvo classify"] = timed([tarvo, "classify", "--json", *inputs], args.runs)
    startup = {"tarvo classify": timed([tarvo, "classify", "--json", *one], args.runs)}
    for workers in map(int, args.workers.split(",")):
        with Cluster(workers) as cluster:
            command = [tarvo, "classify", "--dask", cluster.address, "--json"]
            timed(command + one, 1)  # workers import tarvo_tools and load the model
            name = f"--dask, {workers} worker{'s' * (workers > 1)}"
            figures[name] = timed(command + inputs, args.runs)
            startup[name] = timed(command + one, args.runs)
    figures["load_average_after"] = load_average()
    figures["one message"] = startup

    plain = count / statistics.median(figures["tarvo classify"])
    print(f"{count} messages, {os.cpu_count()} cores, load average before "
          f"{before[0]:.1f}/{before[1]:.1f}/{before[2]:.1f}, after "
          f"{figures['load_average_after'][0]:.1f}; medians of {args.runs} runs")
    print(f"{'':32} {'messages/s':>10} {'seconds':>8} {'vs plain':>9} {'one message':>12}")
    for name, seconds in figures.items():
        if not isinstance(seconds, list) or name.startswith("load"):
            continue
        median = statistics.median(seconds)
        alone = f"{statistics.median(startup[name]):11.2f}s" if name in startup else ""
        print(f"{name:32} {count / median:10.0f} {median:8.2f} {count / median / plain:8.2f}x"
              f" {alone:>12}")
    RESULTS.mkdir(parents=True, exist_ok=True)
    (RESULTS / "dask.json").write_text(json.dumps(figures, indent=2) + "\n")


if __name__ == "__main__":
    main()
