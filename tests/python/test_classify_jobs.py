"""`tarvo classify` in worker processes: the same lines, skipped inputs and exit status as one
process gives, in the same order, whatever the tasks' size; a worker that dies loses no message."""
import argparse
import errno
import gzip
import io
import multiprocessing
import os
import pathlib
import signal
import subprocess
import sys
import threading
import time

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "python"))
from conftest import CORPUS, child_env, corpus_files  # noqa: E402
from tarvo_tools import Classifier, classify_jobs, command_classify, mail_sources  # noqa: E402

pytest.importorskip("tarvo")


@pytest.fixture(scope="module")
def inputs(tmp_path_factory):
    """Inputs of every kind the walk and the reader meet, with the reports among them: message
    files in nested folders, files that are not mail, an mbox, a compressed message, a Maildir
    with a subfolder, a link back up the tree, a broken link, a missing input."""
    if not (CORPUS / "ham").is_dir():
        pytest.skip(f"corpus not found at {CORPUS} (set TARVO_CORPUS)")
    root = tmp_path_factory.mktemp("inputs")
    sample = corpus_files()[::97]
    folder = root / "folder"
    for number, path in enumerate(sample[:24]):
        target = folder / f"part{number % 3}" / path.name
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(path.read_bytes())
    (folder / "part1" / "empty").write_bytes(b"")
    (folder / "part1" / "notes.txt").write_bytes(b"shopping list\nmilk\n")
    (folder / "part2" / "up").symlink_to(folder)
    (folder / "part2" / "gone").symlink_to(root / "nowhere")
    members = [b"From a@example.org  Thu Aug 22 12:36:23 2002\n" + path.read_bytes()
               for path in sample[24:27]]
    (folder / "part2" / "box.mbox").write_bytes(b"\n".join(members))
    (folder / "part2" / "one.eml.gz").write_bytes(gzip.compress(sample[27].read_bytes()))
    maildir = root / "Maildir"
    for index, path in enumerate(sample[28:34]):
        sub = maildir / (".Junk" if index > 3 else "") / ("cur" if index % 2 else "new")
        sub.mkdir(parents=True, exist_ok=True)
        (sub / f"{index}.host:2,").write_bytes(path.read_bytes())
    for sub in ("cur", "new"):
        (maildir / ".Junk" / sub).mkdir(parents=True, exist_ok=True)
    return [str(folder), str(root / "missing.eml"), str(maildir), str(sample[-1])]


def run_cli(*args):
    return subprocess.run([sys.executable, "-m", "tarvo_tools", "classify", *map(str, args)],
                          capture_output=True, env=child_env())


@pytest.mark.parametrize("output", [[], ["--json"], ["--explain"]])
def test_workers_write_what_one_process_writes(inputs, output):
    alone = run_cli("--jobs", "1", *output, *inputs)
    assert alone.returncode == 1  # the inputs that are not mail, the link, the missing file
    assert alone.stderr.count(b"skipped") == 5
    for jobs, per_task in (("2", "1"), ("3", "4"), ("2", "16")):
        shared = run_cli("--jobs", jobs, "--files-per-task", per_task, *output, *inputs)
        assert (shared.returncode, shared.stdout, shared.stderr) == \
            (alone.returncode, alone.stdout, alone.stderr), (jobs, per_task)


def test_pipes_and_large_files_are_read_in_their_place(inputs, tmp_path):
    """A pipe named as an input and an mbox too large to be read whole are read by the command
    itself, between the workers' tasks."""
    members = [b"From a@example.org  Thu Aug 22 12:36:23 2002\n" + path.read_bytes()
               for path in corpus_files()[5::7]]
    large = tmp_path / "archive.mbox"
    with large.open("wb") as stream:
        while stream.tell() <= 17 << 20:
            stream.write(b"\n".join(members) + b"\n")
    pipe = tmp_path / "pipe"
    message = corpus_files()[-2].read_bytes()

    def run(*args):
        os.mkfifo(pipe)
        writer = threading.Thread(target=lambda: pipe.write_bytes(message))
        writer.start()
        try:
            return run_cli(*args, inputs[0], pipe, large, inputs[2])
        finally:
            writer.join()
            pipe.unlink()

    alone = run("--jobs", "1")
    assert alone.stdout.count(b"archive.mbox#") > 1000 and alone.stdout.count(str(pipe).encode()) == 1
    shared = run("--jobs", "2", "--files-per-task", "8")
    assert (shared.returncode, shared.stdout, shared.stderr) == \
        (alone.returncode, alone.stdout, alone.stderr)


@pytest.mark.parametrize("signal_to, group", [(signal.SIGTERM, False), (signal.SIGKILL, False),
                                              (signal.SIGINT, True)])
def test_no_worker_outlives_a_stopped_run(inputs, tmp_path, signal_to, group):
    """Killed by its pid (a timeout, a supervisor) or interrupted at the terminal, the run ends
    at once, and no worker is left running on."""
    folder = tmp_path / "many"
    folder.mkdir()
    for copy in range(6):
        (folder / f"copy{copy}").symlink_to(CORPUS)
    run = subprocess.Popen([sys.executable, "-m", "tarvo_tools", "classify", "--jobs", "2",
                            "--files-per-task", "64", str(folder)], stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, env=child_env(), start_new_session=True)
    run.stdout.readline()  # the header, then the first task's lines: the workers are at work
    run.stdout.readline()
    if group:
        os.killpg(run.pid, signal_to)
    else:
        run.send_signal(signal_to)
    started = time.monotonic()
    run.stdout.read()  # returns once no process holds the pipe open
    assert time.monotonic() - started < 5
    run.wait(5)
    # A worker killed with the command may take a moment to end (under the sanitizers, its
    # address space is large); one left running on would still be there.
    while processes_of_group(run.pid) and time.monotonic() - started < 10:
        time.sleep(0.05)
    assert processes_of_group(run.pid) == []


def processes_of_group(group):
    """Processes of a process group that are not yet ended (zombies left out)."""
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        try:
            fields = (entry / "stat").read_text().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if int(fields[2]) == group and fields[0] != "Z":
            found.append(entry.name)
    return found


def test_file_weight(tmp_path):
    unit = classify_jobs.TASK_BYTES_PER_FILE
    sizes = {"empty": 0, "message": unit // 2, "mbox": 300 * unit,
             "largest read whole": mail_sources.WHOLE_READ,
             "archive": mail_sources.WHOLE_READ + 1}
    for name, size in sizes.items():
        with (tmp_path / name).open("wb") as stream:
            stream.truncate(size)
    assert [classify_jobs.file_weight(str(tmp_path / name)) for name in
            [*sizes, "missing"]] == [1, 1.5, 301, 1 + mail_sources.WHOLE_READ / unit, None, 1]


def options(inputs, jobs, files_per_task):
    return argparse.Namespace(inputs=inputs, explain=False, json=False, trace=False,
                              batch_size=256, jobs=jobs, files_per_task=files_per_task,
                              mbox=False, no_maildir_subfolders=False)


def classify_here(inputs, jobs, files_per_task=None):
    out, err = io.StringIO(), io.StringIO()
    status = command_classify.classify_inputs(Classifier(), options(inputs, jobs,
                                                                    files_per_task), out, err)
    return status, out.getvalue(), err.getvalue()


REAL_WORKER_TASK = classify_jobs.worker_task


def worker_task_that_dies(task, args):
    """A worker killed as it takes the task holding the Maildir's messages."""
    if any(isinstance(entry, str) and "Maildir" in entry for entry in task):
        os.kill(os.getpid(), signal.SIGKILL)
    return REAL_WORKER_TASK(task, args)


def test_a_worker_that_dies_loses_no_message(inputs, monkeypatch):
    status, out, err = classify_here(inputs, 1)
    # Workers are forked from this process, so they run the task that dies.
    monkeypatch.setattr(classify_jobs, "worker_task", worker_task_that_dies)
    shared = classify_here(inputs, 2, files_per_task=2)
    assert shared[:2] == (status, out)
    lines = shared[2].splitlines(keepends=True)
    notes = [line for line in lines if line.startswith("tarvo classify: a worker process stopped")]
    assert len(notes) == 1
    assert "".join(line for line in lines if line not in notes) == err
    assert multiprocessing.active_children() == []


@pytest.mark.parametrize("forks", [0, 1])
def test_workers_that_cannot_be_started_leave_the_run_to_this_process(inputs, monkeypatch,
                                                                      forks):
    """A limit on processes (ulimit -u, a container's pids limit) refuses a fork: the run goes
    on here, with one line on standard error, rather than end with no verdict."""
    status, out, err = classify_here(inputs, 1)
    real_fork = os.fork
    forked = []

    def fork():
        if len(forked) == forks:
            raise BlockingIOError(errno.EAGAIN, os.strerror(errno.EAGAIN))
        forked.append(True)
        return real_fork()

    monkeypatch.setattr(os, "fork", fork)
    shared = classify_here(inputs, 3, files_per_task=2)
    monkeypatch.undo()
    assert shared[:2] == (status, out)
    note = ("tarvo classify: cannot start worker processes (Resource temporarily unavailable); "
            "the messages are classified in this process\n")
    assert shared[2] == note + err
    assert multiprocessing.active_children() == []


def test_a_run_of_one_task_starts_no_worker(inputs, monkeypatch):
    expected = classify_here(inputs[-1:], 1)

    def no_pool(*args, **kwargs):
        raise AssertionError("a worker pool was started")

    monkeypatch.setattr(classify_jobs.concurrent.futures, "ProcessPoolExecutor", no_pool)
    assert classify_here(inputs[-1:], 4) == expected


def reading_in_place():
    return iter(())


@pytest.mark.parametrize("walked, per_task, tasks", [
    # files, and what the walk reported before a file, stay in order; a task holds at most
    # per_task files
    (["a", ("x", "why"), "b", "c"], 2, [["a", ("x", "why"), "b"], ["c"]]),
    (["a", "b", ("x", "why")], 2, [["a", "b"], [("x", "why")]]),
    ([("x", "why")], 5, [[("x", "why")]]),
    ([], 5, []),
    # a reading in place (a pipe named as an input) is a task of its own, between the others
    (["a", reading_in_place, "b"], 5, [["a"], reading_in_place, ["b"]]),
    ([reading_in_place, reading_in_place], 1, [reading_in_place, reading_in_place]),
])
def test_walked_tasks(walked, per_task, tasks):
    def walk(report):
        for item in walked:
            if isinstance(item, tuple):
                report(*item)
            else:
                yield item

    assert list(classify_jobs.walked_tasks(walk, per_task)) == tasks


@pytest.mark.parametrize("files, ahead, tail_tasks, sizes", [
    # by weight: an mbox of four files' weight fills a task of four with its neighbours
    ([1, 4, 1, 1, 1, 1, 1], 0, 1, [2, 4, 1]),
    # cut once 200 files wait behind a task; the last 200 into four tasks of 64 at least
    (1000, 200, 4, [100] * 8 + [64, 64, 64, 8]),
    (1000, 200, 1, [100] * 10),
    (1000, 0, 4, [100] * 10),
    # the tail's tasks are shorter than a whole one, and a whole one is the longest
    (1050, 0, 2, [100] * 10 + [50]),
    (1700, 400, 2, [100] * 13 + [100, 100, 100, 100]),
    # a walk of one task's files or fewer is one task, a longer one is cut
    (100, 200, 4, [100]),
    (101, 200, 4, [64, 37]),
    (0, 200, 4, []),
])
def test_walked_tasks_cut_the_last_files_finer(files, ahead, tail_tasks, sizes):
    """files: how many of weight one, or the weights of each."""
    weights = [1] * files if isinstance(files, int) else files
    names = [f"m{number}" for number in range(len(weights))]
    per_task = 100 if isinstance(files, int) else 4
    tasks = list(classify_jobs.walked_tasks(lambda report: iter(names), per_task, ahead,
                                            tail_tasks, dict(zip(names, weights)).get))
    assert [len(task) for task in tasks] == sizes
    assert [name for task in tasks for name in task] == names


@pytest.mark.parametrize("files, ahead, early, cut_after, started_after", [
    # without early tasks the first is cut once `ahead` more files wait behind it
    (1000, 200, 0, [300, 400, 500, 600, 700, 800, 900, 1000, 1000, 1000], 101),
    # the first two go out as soon as they are whole, the rest as before
    (1000, 200, 2, [100, 200, 500, 600, 700, 800, 900, 1000, 1000, 1000], 101),
    # a walk of one task's files starts no workers
    (100, 200, 2, [100], None),
    (101, 200, 2, [100, 101], 101),
])
def test_walked_tasks_start_the_workers_early(files, ahead, early, cut_after, started_after):
    """How many files had been walked when each task was cut and when the workers were
    started (per_task 100, the tail in two tasks)."""
    walked = []
    started = []

    def walk(report):
        for number in range(files):
            walked.append(number)
            yield f"m{number}"

    tasks = classify_jobs.walked_tasks(walk, 100, ahead, 2,
                                       beyond_one=lambda: started.append(len(walked)),
                                       early=early)
    assert [len(walked) for _ in tasks] == cut_after
    assert started == ([] if started_after is None else [started_after])


@pytest.mark.parametrize("processors, jobs, shares", [
    ([0, 1], 1, [{0, 1}]),
    ([0, 1, 2, 3], 2, [{0, 1}, {2, 3}]),
    ([0, 1, 2, 3, 4], 2, [{0, 1}, {2, 3, 4}]),
    ([4, 5, 9], 3, [{4}, {5}, {9}]),
    ([0, 1], 3, [{0}, {1}, {0}]),
])
def test_worker_processors(processors, jobs, shares):
    assert classify_jobs.worker_processors(processors, jobs) == shares


@pytest.mark.parametrize("given, inputs, processors, jobs", [
    ({}, ["mail"], 1, 1),
    ({}, ["mail"], 2, 1),
    ({}, ["mail"], 5, 2),
    ({}, ["mail"], 64, 16),
    ({"jobs": 3}, ["mail"], 2, 3),
    ({"jobs": 3}, ["mail", "-"], 8, 1),  # standard input is read here
    ({"jobs": 3, "trace": True}, ["mail"], 8, 1),
])
def test_jobs_for(given, inputs, processors, jobs):
    args = argparse.Namespace(**{"inputs": inputs, "trace": False, "jobs": None, **given})
    assert classify_jobs.jobs_for(args, processors) == jobs
