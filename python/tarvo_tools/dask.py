"""Classification of a mail archive on a Dask cluster (the tarvo[dask] extra).

    from distributed import Client
    from tarvo_tools import Classifier
    from tarvo_tools.dask import classify_archive

    client = Client("tcp://scheduler:8786")
    verdicts = classify_archive(["/shared/mail"], Classifier("/shared/model"))
    verdicts.to_parquet("/shared/verdicts", write_index=False)

The client walks the folders of the archive (files, folders, Maildirs and mbox files, read as
`tarvo classify` reads them) and cuts the list of files into partitions; each partition is one
task that reads its files on a worker, so every worker must see the paths the client sees (one
machine, or a shared filesystem). The Classifier travels as a reference to its model directory
and each worker process loads that directory once (`models.shared_model`) and checks that it is
the model the client used.

The result is a Dask DataFrame with one row per message, in input order: `source` (the path, or
path#n for the n-th message of an mbox), `label`, `spam_probability` and `error`. Arrow strings
hold valid Unicode only, so the bytes of a path that are not UTF-8 are written as escapes
(`\\udce9` for the byte 0xe9; see storable), where a local run prints the bytes. An input that
cannot be read gives a row of its own with the reason in `error` (and no label): a bad file is
reported, never fatal. A worker that dies mid-run costs nothing but time: the scheduler runs its
partitions again elsewhere.
"""
from __future__ import annotations

import math
import os
from collections.abc import Callable, Iterable, Iterator, Sequence
from typing import TYPE_CHECKING, Any, Optional

import pandas
from dask.delayed import delayed

from . import mail_sources
from .classifier import Classifier

if TYPE_CHECKING:
    import dask.dataframe
    from dask.delayed import Delayed

# Files per task: about half a second of work for ordinary messages, long beside Dask's few
# milliseconds per task, short enough that a lost worker costs little and the cluster stays
# evenly loaded; an mbox file is one file however many messages it holds.
FILES_PER_PARTITION = 500

COLUMNS = ("source", "label", "spam_probability", "error")

# An entry of a partition: the absolute path a worker reads (its working folder is not the
# client's), the name the client was given for it, and the reason the client could not list it
# (None when it could).
Entry = tuple[str, str, Optional[str]]


def storable(source: str) -> str:
    """The source as Arrow and Parquet can hold it: the bytes of a file name that are not
    UTF-8 (lone surrogates, as os.fsdecode gives them) written as escapes such as \\udcff."""
    return source.encode("utf-8", "backslashreplace").decode("utf-8")


def frame(rows: Sequence[tuple[str, str | None, float, str | None]]) -> pandas.DataFrame:
    """The pandas frame of one partition; an empty one is the Dask frame's meta."""
    columns: list[tuple[Any, ...]] = list(zip(*rows)) if rows else [(), (), (), ()]
    result: pandas.DataFrame = pandas.DataFrame({
        name: pandas.array(list(values), dtype="float64" if name == "spam_probability"
                           else "string")
        for name, values in zip(COLUMNS, columns)})
    return result


def archive_entries(inputs: Iterable[str | os.PathLike[str]],
                    maildir_subfolders: bool = True) -> Iterator[Entry]:
    """Files of the inputs in the order `tarvo classify` reads them: folders (Maildirs
    included) are walked here, anything else is handed on unopened, so a missing or unreadable
    file is reported by the worker that tries to read it."""
    errors: list[tuple[str, str]] = []
    for name in (os.fspath(path) for path in inputs):
        if os.path.isdir(name):
            for path in mail_sources.folder_files(name, lambda *error: errors.append(error),
                                                  maildir_subfolders):
                yield from ((os.path.abspath(source), source, reason) for source, reason in errors)
                errors.clear()
                yield os.path.abspath(path), path, None
            yield from ((os.path.abspath(source), source, reason) for source, reason in errors)
            errors.clear()
        else:
            yield os.path.abspath(name), name, None


def partition_entries(entries: Iterable[Entry],
                      files_per_partition: int = FILES_PER_PARTITION) -> list[list[Entry]]:
    if files_per_partition < 1:
        raise ValueError("files_per_partition must be at least 1")
    partitions: list[list[Entry]] = [[]]
    for entry in entries:
        if len(partitions[-1]) >= files_per_partition:
            partitions.append([])
        partitions[-1].append(entry)
    return partitions if partitions[-1] else partitions[:-1]


def classify_partition(classifier: Classifier, entries: Sequence[Entry]) -> pandas.DataFrame:
    """Read and classify the files of one partition (on a worker); rows in input order."""
    rows: list[tuple[str, str | None, float, str | None]] = []
    pending: list[int] = []  # rows waiting for the result of their message

    def messages() -> Iterator[bytes]:
        for path, name, reason in entries:
            # Sources are path or path#n: named as the client was given them.
            def source(read_as: str) -> str:
                return storable(name + read_as[len(path):] if read_as.startswith(path)
                                else read_as)

            def on_error(read_as: str, reason: str) -> None:
                rows.append((source(read_as), None, math.nan, reason))

            if reason is not None:
                on_error(path, reason)
                continue
            for message in mail_sources.file_mail(path, on_error):
                pending.append(len(rows))
                rows.append((source(message.source), None, math.nan, None))
                yield message.data

    # Result n comes after message n was read, so its row is known by then.
    for number, result in enumerate(classifier.classify_many(messages())):
        index = pending[number]
        rows[index] = (rows[index][0], result.label, result.spam_probability, None)
    return frame(rows)


def archive_partitions(inputs: Iterable[str | os.PathLike[str]],
                       classifier: Classifier | None = None, *,
                       files_per_partition: int = FILES_PER_PARTITION,
                       maildir_subfolders: bool = True) -> list[Delayed]:
    """One delayed pandas frame per partition of the archive, in input order."""
    if isinstance(inputs, (str, os.PathLike)):
        inputs = [inputs]
    model = delayed(classifier if classifier is not None else Classifier(), pure=True)
    task: Callable[..., Delayed] = delayed(classify_partition, pure=True)
    return [task(model, entries)
            for entries in partition_entries(archive_entries(inputs, maildir_subfolders),
                                             files_per_partition)]


def classify_archive(inputs: Iterable[str | os.PathLike[str]],
                     classifier: Classifier | None = None, *,
                     files_per_partition: int = FILES_PER_PARTITION,
                     maildir_subfolders: bool = True) -> dask.dataframe.DataFrame:
    """A Dask DataFrame of the verdicts on every message of the inputs (files, folders,
    Maildirs with their subfolders unless maildir_subfolders is false, mbox files), with the
    default Classifier unless one is given. Inputs that are empty or not mail are rows with
    their reason, like unreadable ones. Nothing runs until it is computed or written
    (to_parquet), on the default Dask client."""
    import dask.dataframe

    partitions = archive_partitions(inputs, classifier, files_per_partition=files_per_partition,
                                    maildir_subfolders=maildir_subfolders)
    if not partitions:
        partitions = [delayed(frame)([])]
    result: dask.dataframe.DataFrame = dask.dataframe.from_delayed(
        partitions, meta=frame([]), verify_meta=False)
    return result
