"""`tarvo classify --dask SCHEDULER_ADDRESS`: the same verdicts, worked out on a Dask cluster.

The inputs are listed here and classified by the workers in tasks of --files-per-task files
(tarvo_tools.dask). Without --parquet the results are printed as a local run prints them, in
input order, each task's lines as soon as it and all before it are done; with --parquet the
workers write the dataset and only the skipped inputs and a summary are printed.
"""
from __future__ import annotations

import argparse
import importlib
import sys
from typing import Any, TextIO

from . import command_classify, native
from .classifier import Classifier
from .progress import Progress
from .shown_names import shown_name

def unsupported(args: argparse.Namespace) -> str | None:
    if not args.dask:
        return "--parquet is written by the workers of a Dask cluster: give --dask too"
    if args.explain or args.trace:
        return "--explain and --trace are not available with --dask"
    if getattr(args, "jobs", None) is not None:
        return "--jobs sets the worker processes of a run on this machine; with --dask the " \
               "cluster's workers classify"
    if "-" in args.inputs:
        return "standard input cannot be read by the workers of a Dask cluster"
    return None


def parquet_target_problem(path: str) -> str | None:
    """Dask writes part.N.parquet files and leaves any others where they are, so a dataset
    written into a directory holding an earlier one would be read together with its rest."""
    try:
        # imported by name: fsspec carries no annotations
        fsspec_core = importlib.import_module("fsspec.core")
    except ImportError:
        return None  # connect() says what is missing
    filesystem, root = fsspec_core.url_to_fs(path)
    if not filesystem.exists(root):
        return None
    if not filesystem.isdir(root):
        return f"--parquet {path} is a file, not a directory"
    if filesystem.ls(root, detail=False):
        return (f"--parquet {path} holds files already, which would be read together with "
                "the new dataset: give a new or empty directory")
    return None


def connect(address: str) -> Any:
    try:
        import distributed

        from . import dask  # noqa: F401 (the extra's other packages, checked before any work)
    except ImportError as error:
        raise native.NativeError(f"--dask needs the tarvo[dask] extra (pip install "
                                 f"'tarvo[dask]'): {error}") from None
    try:
        # How long to try is Dask's own setting (distributed.comm.timeouts.connect, 30 s).
        return distributed.Client(address)
    except (OSError, TimeoutError, ValueError) as error:
        raise native.NativeError(f"cannot reach the Dask scheduler at {address}: "
                                 f"{error}") from None


def run(args: argparse.Namespace, out: TextIO | None = None, err: TextIO | None = None) -> int:
    out = out or sys.stdout
    err = err or sys.stderr
    problem = unsupported(args) or (args.parquet and parquet_target_problem(args.parquet))
    if problem:
        raise native.NativeError(problem)
    classifier = Classifier(args.model, threshold=args.threshold, raw=args.raw)
    with connect(args.dask) as client:
        from .dask import FILES_PER_PARTITION, archive_partitions
        partitions = archive_partitions(
            args.inputs, classifier, files_per_partition=args.files_per_task or FILES_PER_PARTITION,
            maildir_subfolders=not getattr(args, "no_maildir_subfolders", False))
        if args.parquet:
            return write_parquet(partitions, args.parquet, err)
        return print_results(client.compute(partitions), args.json, out, err)


def print_results(futures: list[Any], as_json: bool, out: TextIO, err: TextIO) -> int:
    failed = done = 0
    if not as_json:
        out.write(f"{'label':<5}  {'spam_prob':<8}  source\n")
    progress = Progress("tarvo classify", stream=err)
    progress.start("classified")
    for future in futures:
        for source, label, spam_probability, error in future.result().itertuples(index=False):
            if isinstance(error, str):
                failed += 1
                command_classify.report_skipped(source, error, err)
                continue
            command_classify.write_record(
                command_classify.verdict_record(source, label, float(spam_probability)),
                as_json, out)
            done += 1
        out.flush()
        progress.update(done)
        future.release()
    if progress.live:
        progress.finish(f"{done} messages")
    return 1 if failed else 0


def write_parquet(partitions: list[Any], path: str, err: TextIO) -> int:
    import dask.dataframe
    from dask.base import compute

    from .dask import frame
    verdicts = dask.dataframe.from_delayed(partitions, meta=frame([]), verify_meta=False)
    # One pass: each partition is computed once, then written and searched for errors.
    _, errors, counts = compute(
        verdicts.to_parquet(path, write_index=False, compute=False),
        verdicts[verdicts.error.notnull()], verdicts.label.value_counts())
    for source, _, _, error in errors.itertuples(index=False):
        command_classify.report_skipped(source, error, err)
    summary = ", ".join(f"{counts.get(label, 0)} {label}" for label in ("clean", "spam"))
    err.write(f"tarvo classify: wrote {shown_name(path)} ({summary}, {len(errors)} skipped)\n")
    return 1 if len(errors) else 0
