"""What `tarvo classify` costs beyond the module: reading files, MIME preparation, batching and
writing results, against the module alone on the raw texts of the same corpus.

Run as the measurement kind "classify_path" of measure.py, in a child process of run_bench.

Measured in one process on all threads of the affinity mask, each a median of `runs` timed runs
after a warm-up:
- module: predict_proba_batch over every corpus message, decoded as UTF-8 with replacement and
  already in memory, in one batch (the module's own throughput);
- classify: `tarvo classify` on the corpus folders (read the files, prepare each message as the
  model records, MIME for the default model, classify in batches of 256, write the result lines
  to /dev/null), the model loaded beforehand, in the worker processes it chooses on this
  machine (classify_jobs; one process on two processors), starting them included;
  classify_other: the same in one process where it chooses workers, in two workers where not;
- prepare: the model's preparation alone over the message bytes in memory, and read: the folders
  read as classify reads them (files opened, mbox envelopes looked for, non-mail skipped);
- module_prepared: the module alone on the prepared texts, which are shorter than the raw ones
  where a message carries attachments (so classify can outrun module);
- outside: the classify loop with the module's calls answered at once by a stand-in, timed by
  the main thread's processor time: the Python around the module, which no core but the main
  thread's can take over (the module keeps the interpreter lock for its whole calls), so that
  it weighs more as the module's pool gets more cores; parent: this process's processor time
  in a run of two workers, which is all that no further worker takes over.
The goal is classify at no less than 70% of module, in messages per second. Module and classify
run in turn, round by round, and the ratio is the median of the rounds' ratios: this machine's
speed drifts by tens of percent within a minute, which separate medians would take for a
difference between the two.
"""
import os
import pathlib
import statistics
import tempfile
import time

import measure  # beside this file

GOAL_RATIO = 0.70
BATCH = 256


def classify_folders(classifier, inputs, out, jobs=None):
    """`tarvo classify` once the model is loaded (command_classify.classify_inputs), with the
    worker processes it chooses unless jobs says how many."""
    import argparse
    from tarvo_tools import command_classify
    args = argparse.Namespace(inputs=inputs, explain=False, trace=False, json=False,
                              batch_size=BATCH, jobs=jobs, mbox=False,
                              no_maildir_subfolders=False, files_per_task=None)
    command_classify.classify_inputs(classifier, args, out, out)


def processor_runs(body, runs, clock):
    """Median processor seconds by `clock` over `runs` calls, after a warm-up call:
    time.thread_time for the calling thread alone (the reader thread's time left out),
    time.process_time for this process (all its threads, no child's)."""
    body()
    times = []
    for _ in range(runs):
        start = clock()
        body()
        times.append(clock() - start)
    return {"cpu_s": statistics.median(times), "runs": runs}


def without_module(body):
    """body() with every prediction of the module answered at once (spam probability 0)."""
    from tarvo_tools import native
    real = native.predict

    def instant(method, texts, trace=False):
        return [(1.0, 0.0)] * len(texts)

    def run():
        native.predict = instant
        try:
            body()
        finally:
            native.predict = real
    return run


def read_folders(inputs):
    """The messages of the corpus folders as `tarvo classify` reads them."""
    from tarvo_tools import mail_sources
    return list(mail_sources.input_messages(inputs, lambda source, reason: None))


def write_mbox(datas, path):
    """The messages as one mbox file, as an archive holds them: an envelope line before each
    that has none, body lines starting with "From " quoted, an empty line after each."""
    with open(path, "wb") as stream:
        for data in datas:
            envelope, rest = (b"", data) if data.startswith(b"From ") else \
                (b"From bench@example.org  Thu Aug 22 12:36:23 2002\n", data)
            stream.write(envelope + rest.replace(b"\nFrom ", b"\n>From ").rstrip(b"\n")
                         + b"\n\n")


def measure_classify_path(a):
    from tarvo_tools import preparation
    paths = measure.corpus_paths(a["corpus"])
    datas = [path.read_bytes() for path in paths]
    texts = [data.decode("utf-8", "replace") for data in datas]
    inputs = [str(pathlib.Path(a["corpus"]) / label) for label in ("ham", "spam")]
    from tarvo_tools import Classifier, classify_jobs
    # What `tarvo classify` does: the preparation the model directory records.
    classifier = Classifier(a["model"])
    threads = len(os.sched_getaffinity(0))
    default_jobs = classify_jobs.auto_jobs(threads)
    # The run in the other of one process and worker processes: two workers when this machine
    # chooses one process.
    other_jobs = 1 if default_jobs > 1 else 2
    ensemble = classifier.model.ensemble
    checked = [preparation.prepare_checked(data, classifier.preparation) for data in datas]
    prepared = [text for text, _ in checked]
    fell_back = sum(did for _, did in checked)
    with open(os.devnull, "w") as out:
        result = {
            "messages": len(paths), "bytes": sum(len(data) for data in datas),
            "fell_back": fell_back, "preparation": classifier.preparation,
            "native": preparation.NATIVE_MIME is not None,
            **measure.interleaved_runs({
                "module": lambda: ensemble.predict_proba_batch(texts),
                "classify": lambda: classify_folders(classifier, inputs, out),
                "classify_other": lambda: classify_folders(classifier, inputs, out, other_jobs),
            }, a["runs"]),
            "jobs": default_jobs, "other_jobs": other_jobs,
            "module_prepared": measure.timed_runs(
                lambda: ensemble.predict_proba_batch(prepared), a["runs"]),
            "prepare": measure.timed_runs(
                lambda: [preparation.prepare_checked(data, classifier.preparation)
                         for data in datas], a["runs"]),
            "read": measure.timed_runs(lambda: read_folders(inputs), a["runs"]),
            "outside": processor_runs(
                without_module(lambda: classify_folders(classifier, inputs, out, 1)), a["runs"],
                time.thread_time),
            "parent": processor_runs(lambda: classify_folders(classifier, inputs, out, 2),
                                     a["runs"], time.process_time),
        }
    with tempfile.TemporaryDirectory() as scratch:
        mbox = os.path.join(scratch, "corpus.mbox")
        write_mbox(datas, mbox)
        result["mbox_bytes"] = os.path.getsize(mbox)
        result["read_mbox"] = measure.timed_runs(lambda: read_folders([mbox]), a["runs"])
    result["threads"] = threads
    return result


def ratio_of(m, kind="walls", run="classify"):
    """Throughput of a classify run against the module: the median of the rounds' ratios
    (module and classify run in turn, so each round compares the two under the same load)."""
    return statistics.median(module / classify
                             for module, classify in zip(m["module"][kind], m[run][kind]))


def goal(r):
    """The goal line for report.render, from the measurement above."""
    m = r["classify_path"]
    ratio = ratio_of(m)
    return {"name": "tarvo classify (MIME) vs module on raw", "target": f">= {GOAL_RATIO:.0%}",
            "measured": f"{ratio:.0%}", "met": ratio >= GOAL_RATIO}


def processes(jobs):
    return "in one process" if jobs == 1 else f"in {jobs} worker processes"


def render(r):
    m = r["classify_path"]
    per_message = {key: m[key]["wall_s"] / m["messages"] * 1e6
                   for key in ("module", "module_prepared", "classify", "classify_other",
                               "prepare", "read", "read_mbox") if key in m}
    native = "native" if m.get("native") else "Python"
    rates = {key: m["messages"] / m[key]["wall_s"]
             for key in ("module", "module_prepared", "classify", "classify_other") if key in m}
    jobs = m.get("jobs", 1)
    # A run's processor time is this process's: the workers' is not in it.
    by_processor = f"; by processor time {ratio_of(m, 'cpus'):.0%}" if jobs == 1 else ""
    lines = [
        f"tarvo classify path, {m['threads']} threads, {m['messages']} messages "
        f"({m['fell_back']} taken raw; {native} preparation), medians of "
        f"{m['module']['runs']} runs:",
        f"  module alone, raw texts in memory : {rates['module']:8.0f} messages/s "
        f"({per_message['module']:6.1f} us/message)",
        f"  read + prepare + classify + write : {rates['classify']:8.0f} messages/s "
        f"({per_message['classify']:6.1f} us/message)  = "
        f"{ratio_of(m):.0%} of the module (goal >= {GOAL_RATIO:.0%}; median of the runs' "
        f"ratios); {processes(jobs)}, as this machine runs it{by_processor}",
    ]
    if "classify_other" in m:
        lines.append(
            f"  the same {processes(m['other_jobs']):<20}: "
            f"{rates['classify_other']:8.0f} messages/s "
            f"({per_message['classify_other']:6.1f} us/message)  = "
            f"{ratio_of(m, run='classify_other'):.0%} of the module")
    lines += [
        f"  of which MIME preparation {per_message['prepare']:.1f} us/message, reading the "
        f"files {per_message['read']:.1f} us/message" + (
            f"; read as one mbox of {m['mbox_bytes'] / 1e6:.0f} MB (split as a stream) "
            f"{per_message['read_mbox']:.1f} us/message" if "read_mbox" in m else ""),
        f"  module alone, prepared texts      : {rates['module_prepared']:8.0f} messages/s "
        f"({per_message['module_prepared']:6.1f} us/message; prepared texts are shorter "
        "where attachments were)",
    ]
    if "outside" in m:
        lines.append(
            f"  main thread outside the module    : "
            f"{m['outside']['cpu_s'] / m['messages'] * 1e6:6.1f} us/message of processor "
            "time in one process (the module's calls answered by a stand-in; no more cores "
            "take it over)")
    if "parent" in m:
        lines.append(
            f"  the walking process, 2 workers    : "
            f"{m['parent']['cpu_s'] / m['messages'] * 1e6:6.1f} us/message of processor "
            "time (listing, handing out, writing: what more workers do not take over)")
    return "\n".join(lines)
