"""`tarvo classify --jobs N`: the files of the inputs classified by N worker processes of this
machine; standard output, and standard error, as one process writes them.

The module keeps the interpreter lock for the whole of each call, so in one process the Python
a message needs around the module (its reading's outcome made a message, its record and line)
never runs beside the module's work; the module's pool takes more processors, that Python
does not, and on a machine of many processors it is what a run waits for. Worker processes
each run both on their own share of the processors, side by side.

This process walks the inputs and cuts the list of files into tasks; the workers read,
prepare and classify a task's files and send back its lines and its skipped inputs, which are
written here in input order, each task's as soon as it and all before it are done. A run of
one task's files or fewer is classified here: starting workers would cost more than it gains.
So are a pipe named as an input and a file too large to be read whole (an mbox archive), in
their place among the tasks, streamed as in one process: a worker sends a task's lines back at
once, so a task is kept to a few MiB of mail (a file counts by its bytes).
Workers are forked from this process with the model loaded, as soon as the walk has found
more than one task's files, and each takes a share of the processors (its affinity, which the
module's pool is sized by) and warms up while the walk goes on; the first task of each is
handed out as soon as it is whole. They end with this process
however it ends. A worker that dies (killed, out of memory) loses nothing: the tasks it and
the others had not sent back are classified here, after a line on standard error.
"""
from __future__ import annotations

import argparse
import collections
import concurrent.futures
import ctypes
import functools
import itertools
import multiprocessing
import multiprocessing.queues
import os
import signal
from collections.abc import Callable, Iterable, Iterator
from concurrent.futures.process import BrokenProcessPool
from dataclasses import dataclass
from typing import TextIO, Union

from . import command_classify, mail_sources
from .classifier import Classifier

# Files per task: long beside a task's cost (its file names out, its lines back, its reading
# started afresh), short enough that results stream and the workers finish together (an mbox
# counts more, by its bytes: TASK_BYTES_PER_FILE). Measured against 256 and 1024.
FILES_PER_TASK = 512
# Each worker gets two processors: its reader thread and its module calls then overlap as in
# a run in one process. The cap keeps the memory of many workers (about 50 MB each) bounded.
PROCESSORS_PER_JOB = 2
MOST_AUTO_JOBS = 16
# What a worker classifies before its first task: one text for each of its module's threads.
WARM_UP = ["Subject: warm up\n\nA few words of a message, and http://example.com/ a link."] * 4
# Tasks handed out beyond those being written, for each worker.
TASKS_AHEAD_PER_JOB = 2
# The last files of a run are cut into this many tasks for each worker, of at least TAIL_FILES
# files, so that no worker is left with a whole task when the others are done.
TAIL_TASKS_PER_JOB = 2
TAIL_FILES = 64
# A file weighs one in a task, and one more for every TASK_BYTES_PER_FILE it holds: reading,
# preparing and classifying a message costs about what 4 KiB of its text adds (measured on the
# corpus: about 40 us a message and 10 us a KiB, where its hard ham averages 22 KiB against the
# easy ham's 3.4), so tasks of equal weight take about equal time and the workers finish
# together; and a task's lines, which a worker sends back at once, stay within those of a few
# MiB of mail (a whole mbox archive is one file).
TASK_BYTES_PER_FILE = 4 << 10

# What a task of files holds, in input order: a file to read, or (source, reason) that the walk
# reported.
Entry = Union[str, tuple[str, str]]
# A task: files for a worker, or what must be read here: a reading in place (a pipe named as an
# input), a file too large to be read whole.
Task = Union[list[Entry], Callable[[], Iterator[mail_sources.Message]], "ReadHere"]
# What a worker sends back, in order: (lines, messages) or (source, reason) of a skipped input.
Event = Union[tuple[str, int], tuple[str, str]]
Written = Callable[[str, int], None]


def jobs_for(args: argparse.Namespace, processors: int | None = None) -> int:
    """The worker processes for a run: 1 classifies in this process."""
    if args.trace or "-" in args.inputs or "fork" not in multiprocessing.get_all_start_methods():
        return 1
    if getattr(args, "jobs", None) is not None:
        return int(args.jobs)
    count = processors if processors is not None else len(os.sched_getaffinity(0))
    return auto_jobs(count)


def auto_jobs(processors: int) -> int:
    return max(1, min(MOST_AUTO_JOBS, processors // PROCESSORS_PER_JOB))


def worker_processors(processors: list[int], jobs: int) -> list[set[int]]:
    """Each worker's processors: shares of the list as even as can be, or, with more workers
    than processors, one each, taken in turn."""
    if jobs >= len(processors):
        return [{processors[job % len(processors)]} for job in range(jobs)]
    return [set(processors[job * len(processors) // jobs:(job + 1) * len(processors) // jobs])
            for job in range(jobs)]


@dataclass(frozen=True)
class ReadHere:
    """A file too large to be read whole (an mbox archive): read here as a stream, as one
    process reads it, since a worker would send back all of its lines at once."""
    path: str


def file_weight(path: str) -> float | None:
    """What a file weighs in a task, by its bytes (see TASK_BYTES_PER_FILE); None for a file to
    read here (see ReadHere). A file that cannot be looked at weighs one, and its worker
    reports it."""
    try:
        size = os.stat(path).st_size
    except (OSError, ValueError):
        return 1
    # (the walk names regular files only: their size is all there is to look at)
    if size > mail_sources.WHOLE_READ:
        return None
    return 1 + size / TASK_BYTES_PER_FILE


def walked_tasks(walk: mail_sources.Walk, files_per_task: int, ahead: int = 0,
                 tail_tasks: int = 1,
                 weight: Callable[[str], float | None] = lambda path: 1,
                 beyond_one: Callable[[], None] = lambda: None,
                 early: int = 0) -> Iterator[Task]:
    """The walk cut into tasks of files_per_task files (by weight), each cut once files of
    `ahead` more weight wait behind it; what the walk reports stays where it fell among them,
    and a reading in place or a file to read here is a task of its own. The files left when
    the walk ends (or meets such a task) are cut into tail_tasks smaller tasks (of TAIL_FILES
    at least), so that the workers finish together; a walk of files_per_task files at most is
    one task. beyond_one() is called once the files walked are more than one task, before the
    first task is cut: the workers can start while the walk goes on."""
    waiting: list[tuple[Entry, float]] = []
    weights = 0.0  # of waiting
    walked = 0.0  # of every file so far, until it is beyond one task
    cut_any = False
    reported: list[Entry] = []

    def cut(size: float) -> list[Entry]:
        nonlocal waiting, weights, cut_any
        cut_any = True
        taken = 0.0
        for index, (_, weighs) in enumerate(waiting):
            taken += weighs
            if taken >= size:
                task, waiting = waiting[:index + 1], waiting[index + 1:]
                weights -= taken
                return [entry for entry, _ in task]
        task, waiting, weights = waiting, [], 0.0
        return [entry for entry, _ in task]

    def rest() -> Iterator[list[Entry]]:
        size = files_per_task if not cut_any and weights <= files_per_task else \
            min(files_per_task, max(TAIL_FILES, -(-weights // tail_tasks)))
        while waiting:
            yield cut(size)

    for item in walk(lambda source, reason: reported.append((source, reason))):
        if reported:
            waiting += [(entry, 0) for entry in reported]
            reported.clear()
        if not isinstance(item, str):
            yield from rest()
            yield item
            continue
        weighs = weight(item)
        if weighs is None:
            yield from rest()
            yield ReadHere(item)
            continue
        waiting.append((item, weighs))
        weights += weighs
        if walked <= files_per_task:
            walked += weighs
            if walked > files_per_task:
                beyond_one()
        # The first tasks go out as soon as they are whole, one for each worker, so that the
        # workers start on them while the walk goes on; after them a task is cut once `ahead`
        # waits behind it.
        if weights >= files_per_task + (ahead if early <= 0 else 0):
            early -= 1
            yield cut(files_per_task)
    waiting += [(entry, 0) for entry in reported]
    yield from rest()


def task_lines(classifier: Classifier, task: Task, args: argparse.Namespace,
               on_error: mail_sources.OnError) -> Iterator[tuple[str, int]]:
    """The output lines of one task, batch by batch, as a run in one process makes them."""
    def walk(report: mail_sources.OnError) -> Iterator[mail_sources.Walked]:
        if isinstance(task, ReadHere):
            yield functools.partial(mail_sources.file_messages, task.path, on_error)
            return
        if callable(task):
            yield task
            return
        for entry in task:
            if isinstance(entry, str):
                yield entry
            else:
                report(*entry)

    messages = mail_sources.walked_mail(walk, on_error,
                                        command_classify.reader_preparation(classifier))
    # Batches grow within a task as in one process, so that its first are classified while
    # the reader thread reads the rest.
    return command_classify.classified_lines(classifier, messages, args)


def run_here(classifier: Classifier, task: Task, args: argparse.Namespace, written: Written,
             on_error: mail_sources.OnError) -> None:
    for lines, count in task_lines(classifier, task, args, on_error):
        written(lines, count)


# The worker's classifier: the one this process had loaded when it forked the worker.
_worker_classifier: Classifier | None = None
PR_SET_PDEATHSIG = 1  # linux/prctl.h


def start_worker(classifier: Classifier, shares: multiprocessing.queues.SimpleQueue[set[int]],
                 parent: int) -> None:
    global _worker_classifier
    _worker_classifier = classifier
    # A worker ends with this process however it ends (a kill by its pid included), rather than
    # run on as an orphan holding the output's pipe open.
    try:
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
    except (OSError, AttributeError):
        pass
    if os.getppid() != parent:
        os._exit(1)
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)  # workers write no output of their own
    os.close(devnull)
    # An interrupt at the terminal reaches the whole process group: this process stops the run.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    # Before the module's first call: its pool is sized by this affinity.
    os.sched_setaffinity(0, shares.get())
    # The module's threads started and its tables touched while the others are forked and the
    # walk goes on, rather than in the first task (which took twice as long as the next).
    classifier.spam_probabilities(WARM_UP)


def worker_task(task: list[Entry], args: argparse.Namespace) -> list[Event]:
    assert _worker_classifier is not None
    events: list[Event] = []

    def on_error(source: str, reason: str) -> None:
        events.append((source, reason))

    events.extend(task_lines(_worker_classifier, task, args, on_error))
    return events


def replay(events: Iterable[Event], written: Written, on_error: mail_sources.OnError) -> None:
    for first, second in events:
        if isinstance(second, int):
            written(first, second)
        else:
            on_error(first, second)


def stop_workers(pool: concurrent.futures.ProcessPoolExecutor, wait: bool = False) -> None:
    """End the pool's worker processes now, whatever they are doing."""
    processes = list((getattr(pool, "_processes", None) or {}).values())
    for process in processes:
        process.terminate()
    for process in processes if wait else ():
        process.join()


def task_options(args: argparse.Namespace) -> argparse.Namespace:
    """What a worker needs of the command's arguments."""
    return argparse.Namespace(explain=args.explain, json=args.json, trace=False,
                              batch_size=args.batch_size)


def run(classifier: Classifier, args: argparse.Namespace, jobs: int, written: Written,
        on_error: mail_sources.OnError, err: TextIO) -> None:
    """Classify the inputs of args with `jobs` workers; written(lines, count) takes each
    batch's lines and on_error(source, reason) each skipped input, in input order."""
    walk = mail_sources.input_walk(
        args.inputs, on_error,
        maildir_subfolders=not getattr(args, "no_maildir_subfolders", False))
    per_task = getattr(args, "files_per_task", None) or FILES_PER_TASK
    pool: concurrent.futures.ProcessPoolExecutor | None = None
    broken = False  # no task is handed to the workers any more: all are classified here

    def start_pool() -> None:
        """The workers, forked as soon as the run is known to be more than one task, so that
        they start while the walk goes on. Where they cannot be started (a limit on processes,
        no memory for them) the run goes on in this process."""
        nonlocal pool, broken
        context = multiprocessing.get_context("fork")
        shares: multiprocessing.queues.SimpleQueue[set[int]] = context.SimpleQueue()
        for share in worker_processors(sorted(os.sched_getaffinity(0)), jobs):
            shares.put(share)
        pool = concurrent.futures.ProcessPoolExecutor(
            jobs, mp_context=context, initializer=start_worker,
            initargs=(classifier, shares, os.getpid()))
        try:
            # The first task handed out forks them all (a pool of forked workers starts whole).
            pool.submit(int)
        except OSError as error:
            stop_workers(pool, wait=True)
            broken = True
            err.write(f"tarvo classify: cannot start worker processes ({error.strerror or error}); "
                      "the messages are classified in this process\n")

    tasks = walked_tasks(walk, per_task, ahead=jobs * per_task,
                         tail_tasks=TAIL_TASKS_PER_JOB * jobs, weight=file_weight,
                         beyond_one=start_pool, early=jobs)
    options = task_options(args)
    pending: collections.deque[tuple[Task, concurrent.futures.Future[list[Event]] | None]] = \
        collections.deque()

    def stopped() -> None:
        nonlocal broken
        if not broken:
            err.write("tarvo classify: a worker process stopped; the messages it and the others "
                      "had not sent back are classified here\n")
        broken = True

    def settle() -> None:
        task, future = pending.popleft()
        if future is not None:
            try:
                replay(future.result(), written, on_error)
                return
            except BrokenProcessPool:
                stopped()
        run_here(classifier, task, args, written, on_error)

    try:
        head: list[Task] = []
        file_tasks = 0
        for task in tasks:
            head.append(task)
            file_tasks += isinstance(task, list)
            if file_tasks == 2:
                break
        else:
            # A run of one task: its files are classified here, workers or not.
            for task in head:
                run_here(classifier, task, args, written, on_error)
            return
        if pool is None:
            start_pool()
        assert pool is not None
        for task in itertools.chain(head, tasks):
            future = None
            if not broken and isinstance(task, list):
                try:
                    future = pool.submit(worker_task, task, options)
                except BrokenProcessPool:
                    stopped()
            pending.append((task, future))
            while len(pending) > jobs * TASKS_AHEAD_PER_JOB:
                settle()
        while pending:
            settle()
    except BaseException:
        # Interrupted, or the output closed: the workers' tasks are not wanted any more, and
        # waiting for them would hold up the end.
        if pool is not None:
            stop_workers(pool)
        raise
    finally:
        if pool is not None:
            pool.shutdown(wait=not pending, cancel_futures=True)
