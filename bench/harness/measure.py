"""One measurement, run in a fresh child process: python measure.py KIND JSON_ARGS.

Every measurement gets a process of its own, so that the worker pool (which sizes itself from
the affinity mask on first use), the BLAS thread count and the peak resident size belong to that
measurement alone. The child pins itself before importing anything that starts threads and
prints one JSON object on its last line of standard output.
"""
import json
import os
import pathlib
import resource
import statistics
import sys
import time


def corpus_paths(corpus):
    """The messages of ham/ then spam/, sorted, as the tests read them."""
    corpus = pathlib.Path(corpus)
    paths = []
    for label in ("ham", "spam"):
        paths.extend(sorted((corpus / label).glob("*.eml")))
    return paths


def corpus_texts(corpus):
    return [path.read_bytes().decode("utf-8", "replace") for path in corpus_paths(corpus)]


def subset(texts, count):
    """`count` messages spread evenly over the corpus (so ham and spam both take part)."""
    step = max(1, len(texts) // count)
    return texts[::step][:count]


def utf8_bytes(texts):
    return sum(len(text.encode("utf-8")) for text in texts)


def pin(threads):
    """Keep this process on `threads` processors (None: leave the mask as it is)."""
    if threads:
        allowed = sorted(os.sched_getaffinity(0))
        os.sched_setaffinity(0, set(allowed[:threads]))


def silence_fd2():
    """The module writes its trace of one-message calls to file descriptor 2."""
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 2)
    os.close(devnull)


def timed_runs(body, runs):
    """Median wall and processor seconds of `runs` calls, after one warm-up call."""
    body()
    walls, cpus = [], []
    for _ in range(runs):
        cpu, wall = time.process_time(), time.perf_counter()
        body()
        walls.append(time.perf_counter() - wall)
        cpus.append(time.process_time() - cpu)
    return {"wall_s": statistics.median(walls), "cpu_s": statistics.median(cpus),
            "min_wall_s": min(walls), "max_wall_s": max(walls), "runs": runs}


def interleaved_runs(bodies, runs):
    """timed_runs of each of `bodies` (name: callable), taken in turn round by round, so that
    a machine that slows down or speeds up meanwhile weighs on all of them alike. Each result
    also keeps its runs' wall times in round order ("walls"), for ratios taken per round."""
    for body in bodies.values():
        body()
    times = {name: ([], []) for name in bodies}
    for _ in range(runs):
        for name, body in bodies.items():
            cpu, wall = time.process_time(), time.perf_counter()
            body()
            times[name][0].append(time.perf_counter() - wall)
            times[name][1].append(time.process_time() - cpu)
    return {name: {"wall_s": statistics.median(walls), "cpu_s": statistics.median(cpus),
                   "min_wall_s": min(walls), "max_wall_s": max(walls), "runs": runs,
                   "walls": walls, "cpus": cpus}
            for name, (walls, cpus) in times.items()}


def load_ensemble(model):
    import tarvo
    return tarvo.NativeEnsemble.load(model)


def measure_throughput(a):
    """predict_proba_batch over the whole corpus as one batch; also the pairs of the
    reference subset (with the model the reference's objects belong to), for the agreement
    check."""
    texts = corpus_texts(a["corpus"])
    ensemble = load_ensemble(a["model"])
    result = timed_runs(lambda: ensemble.predict_proba_batch(texts), a["runs"])
    result.update(messages=len(texts), bytes=utf8_bytes(texts))
    if a.get("subset"):
        part = subset(texts, a["subset"])
        if a.get("subset_model", a["model"]) != a["model"]:
            ensemble = load_ensemble(a["subset_model"])
        result["meta_spam"] = [spam for _, spam in ensemble.predict_proba_batch(part)]
        result["base_spam"] = [[spam for _, spam in base]
                               for base, _ in ensemble.predict_with_base_models(part)]
    return result


def measure_sweep(a):
    """Messages per second when the corpus arrives in batches of each size."""
    silence_fd2()  # batches of one write the trace
    texts = corpus_texts(a["corpus"])
    ensemble = load_ensemble(a["model"])
    points = []
    for size in a["batch_sizes"]:
        batches = [texts[i:i + size] for i in range(0, len(texts), size)]
        limit = max(1, a["messages"] // size)  # bounds the time of the small sizes
        batches = batches[:limit]
        messages = sum(len(b) for b in batches)
        ensemble.predict_proba_batch(batches[0])
        start = time.perf_counter()
        for batch in batches:
            ensemble.predict_proba_batch(batch)
        seconds = time.perf_counter() - start
        points.append({"batch_size": size, "messages": messages, "wall_s": seconds,
                       "bytes": utf8_bytes(t for b in batches for t in b)})
    return {"points": points}


def measure_latency(a):
    """Time of predict_proba_batch([text]) for each message, trace included but sent to
    /dev/null."""
    silence_fd2()
    texts = subset(corpus_texts(a["corpus"]), a["messages"])
    ensemble = load_ensemble(a["model"])
    for text in texts[:50]:
        ensemble.predict_proba_batch([text])
    times = []
    for text in texts:
        start = time.perf_counter()
        ensemble.predict_proba_batch([text])
        times.append(time.perf_counter() - start)
    times.sort()
    return {"messages": len(times), "median_s": statistics.median(times),
            "p99_s": times[min(len(times) - 1, int(0.99 * len(times)))], "max_s": times[-1]}


def measure_load(a):
    import tarvo
    tarvo.NativeEnsemble.load(a["model"])  # warm-up: file cache
    seconds = []
    for _ in range(a["runs"]):
        start = time.perf_counter()
        tarvo.NativeEnsemble.load(a["model"])
        seconds.append(time.perf_counter() - start)
    return {"median_s": statistics.median(seconds), "min_s": min(seconds), "runs": a["runs"]}


def max_rss_bytes():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024  # Linux: kilobytes


def measure_memory(a):
    """Peak resident size of a process that classifies `messages` texts (the corpus
    repeated) in one batch. The texts are built first, so the figure before the call shows
    what the interpreter, the model and the Python strings take on their own."""
    corpus = corpus_texts(a["corpus"])
    texts = [corpus[i % len(corpus)] for i in range(a["messages"])]
    # Distinct objects, as a real batch has: a repeated str would share its UTF-8 form.
    texts = [text.encode("utf-8").decode("utf-8") for text in texts]
    del corpus
    ensemble = load_ensemble(a["model"])
    before = max_rss_bytes()
    ensemble.predict_proba_batch(texts)
    return {"messages": len(texts), "text_bytes": utf8_bytes(texts),
            "rss_before_call": before, "peak_rss": max_rss_bytes()}


def measure_reference(a):
    from reference_pipeline import STAGES, ReferencePipeline, load_fitted
    texts = subset(corpus_texts(a["corpus"]), a["messages"])
    pipeline = ReferencePipeline(load_fitted(a["fitted"]), all_threads=not a["threads"])
    pipeline.predict(texts[:20])  # warm-up: imports, first calls
    runs = []
    for _ in range(a["runs"]):
        seconds = {}
        cpu, wall = time.process_time(), time.perf_counter()
        base, meta = pipeline.predict(texts, seconds)
        seconds["total"] = time.perf_counter() - wall
        seconds["cpu"] = time.process_time() - cpu
        runs.append(seconds)
    stages = {name: statistics.median(run[name] for run in runs) for name in STAGES}
    return {"messages": len(texts), "bytes": utf8_bytes(texts), "stages": stages,
            "wall_s": statistics.median(run["total"] for run in runs),
            "cpu_s": statistics.median(run["cpu"] for run in runs), "runs": a["runs"],
            "meta_spam": meta[:, 1].tolist(), "base_spam": base[:, :, 1].tolist()}


def measure_classify_path(a):
    import classify_path  # beside this file; it uses the helpers above
    return classify_path.measure_classify_path(a)


KINDS = {"throughput": measure_throughput, "sweep": measure_sweep, "latency": measure_latency,
         "load": measure_load, "memory": measure_memory, "reference": measure_reference,
         "classify_path": measure_classify_path}


def main():
    kind, arguments = sys.argv[1], json.loads(sys.argv[2])
    pin(arguments.get("threads"))
    result = KINDS[kind](arguments)
    result["threads"] = len(os.sched_getaffinity(0))
    sys.stdout.write(json.dumps(result) + "\n")


if __name__ == "__main__":
    main()
