"""`tarvo classify`: label messages from files, folders, Maildirs, mbox files or stdin (one
message, or an mbox with --mbox).

Messages stream through in batches bounded by count and by bytes, so memory stays flat however
large an mbox is; results are written as each batch is done. Each message is prepared the way
the model was trained (see preparation) and labelled by the one verdict rule. On a machine of
four processors or more the files are classified by worker processes (classify_jobs), with the
same output.
"""
from __future__ import annotations

import argparse
import json
import sys
from collections.abc import Iterable, Iterator
from typing import TextIO, TypedDict

from . import mail_sources, preparation
from .classifier import Classifier, Result
from .mail_sources import Message
from .progress import Progress
from .shown_names import shown_name, shown_names
from .verdict import Label, label_of

BATCH_BYTES = 16 << 20
# Batches grow from this size to the one asked for: the first results come while the reader
# is still filling its first lots (mail_sources.FIRST_READ_AHEAD), instead of once a whole
# batch has been read.
FIRST_BATCH = 16
PROGRESS_AFTER = 512  # messages; shorter runs finish before a counter would help


class BaseModelRecord(TypedDict):
    model: str
    label: Label
    spam_probability: float


class _Verdict(TypedDict):
    source: str
    label: Label
    spam_probability: float


class OutputRecord(_Verdict, total=False):
    """One line of the output; the rest of --explain's JSON object is there when asked for."""
    base_models: list[BaseModelRecord]
    features: dict[str, float] | None


def batches(messages: Iterable[Message], size: int, max_bytes: int = BATCH_BYTES,
            first: int = FIRST_BATCH) -> Iterator[list[Message]]:
    """Lists of messages of at most `size` (the first ones smaller, from `first` up, each
    twice the last) and of about max_bytes at most."""
    batch: list[Message] = []
    held = 0
    wanted = min(first, size)
    for message in messages:
        batch.append(message)
        held += len(message.data)
        if len(batch) >= wanted or held >= max_bytes:
            yield batch
            batch, held = [], 0
            wanted = min(2 * wanted, size)
    if batch:
        yield batch


def verdict_record(source: str, label: Label, spam_probability: float) -> OutputRecord:
    """The line of one verdict, without --explain's parts."""
    return {"source": source, "label": label, "spam_probability": spam_probability}


def output_record(source: str, result: Result) -> OutputRecord:
    record = verdict_record(source, result.label, result.spam_probability)
    if result.base_models is not None:
        record["base_models"] = [
            {"model": base.name, "label": base.label,
             "spam_probability": base.spam_probability} for base in result.base_models]
        record["features"] = result.features
    return record


def input_messages(classifier: Classifier, inputs: list[str], on_error: mail_sources.OnError,
                   stdin_mbox: bool = False,
                   maildir_subfolders: bool = True) -> Iterator[Message]:
    """The messages to classify; those read from folders come with their text already made
    when the model's preparation is the one the reader makes."""
    return mail_sources.input_messages(
        inputs, on_error, stdin_mbox=stdin_mbox, maildir_subfolders=maildir_subfolders,
        prepare_as=reader_preparation(classifier))


def reader_preparation(classifier: Classifier) -> str | None:
    """The preparation the reader makes the messages' texts with on the way (those the native
    reading makes), when it is this classifier's."""
    return classifier.preparation if classifier.preparation in preparation.FROM_MIME_1 else None


def classify_batch(classifier: Classifier, batch: list[Message],
                   args: argparse.Namespace) -> list[OutputRecord]:
    """Output records of one batch, in input order."""
    texts = [message.prepared_text if message.prepared_text is not None
             else classifier.prepare(message.data) for message in batch]
    if args.explain:
        results = classifier.classify_texts(texts, explain=True, trace=args.trace)
        return [output_record(message.source, result) for message, result in zip(batch, results)]
    # The records straight from the probabilities: a Result apiece would cost more than the
    # rest of a message's line.
    threshold = classifier.threshold
    spams = classifier.spam_probabilities(texts, trace=args.trace)
    return [verdict_record(message.source, label_of(spam, threshold), spam)
            for message, spam in zip(batch, spams)]


def record_line(record: OutputRecord, as_json: bool, shown: str | None = None) -> str:
    """One output line; shown: the source as shown_name shows it, when already known."""
    if as_json:
        # A file name's bytes that are not UTF-8 reach here as lone surrogates (os.fsdecode);
        # they are written as JSON escapes (\udcff), which keeps the line valid UTF-8 and
        # gives the name back through json.loads and os.fsencode.
        line = json.dumps(record, ensure_ascii=False)
        return line.encode("utf-8", "backslashreplace").decode("utf-8") + "\n"
    source = shown_name(record["source"]) if shown is None else shown
    # (printf-style formatting: a third faster than the same f-string, once per verdict)
    return "%-5s  %.6f  %s\n" % (record["label"], record["spam_probability"], source)


def write_record(record: OutputRecord, as_json: bool, out: TextIO) -> None:
    out.write(record_line(record, as_json))


def batch_lines(records: list[OutputRecord], as_json: bool) -> str:
    """The lines of one batch, as one text."""
    if as_json:
        lines = [record_line(record, True) for record in records]
    else:
        names = shown_names([record["source"] for record in records])
        lines = [record_line(record, False, name) for record, name in zip(records, names)]
    return "".join(lines)


def write_batch(records: list[OutputRecord], as_json: bool, out: TextIO) -> None:
    """The lines of one batch, written in one call."""
    out.write(batch_lines(records, as_json))


def classified_lines(classifier: Classifier, messages: Iterable[Message],
                     args: argparse.Namespace) -> Iterator[tuple[str, int]]:
    """The output lines of the messages, batch by batch, each with its count of messages."""
    size = 1 if args.trace else args.batch_size
    for batch in batches(messages, size):
        yield batch_lines(classify_batch(classifier, batch, args), args.json), len(batch)


def report_skipped(source: str, reason: str, err: TextIO) -> None:
    err.write(f"tarvo classify: skipped {shown_name(source)}: {reason}\n")


def run(args: argparse.Namespace, out: TextIO | None = None, err: TextIO | None = None) -> int:
    if getattr(args, "dask", None) or getattr(args, "parquet", None):
        from . import command_classify_dask
        return command_classify_dask.run(args, out, err)
    classifier = Classifier(args.model, threshold=args.threshold, raw=args.raw)
    return classify_inputs(classifier, args, out or sys.stdout, err or sys.stderr)


def classify_inputs(classifier: Classifier, args: argparse.Namespace, out: TextIO,
                    err: TextIO) -> int:
    """The run of `tarvo classify` once its model is loaded; the exit status."""
    failed: list[str] = []

    def on_error(source: str, reason: str) -> None:
        failed.append(source)
        report_skipped(source, reason, err)

    if not args.json:
        out.write(f"{'label':<5}  {'spam_prob':<8}  source\n")
    progress = Progress("tarvo classify", stream=err, quiet=args.trace)
    done = 0

    def written(lines: str, count: int) -> None:
        nonlocal done
        out.write(lines)
        out.flush()
        if done < PROGRESS_AFTER <= done + count:
            progress.start("classified")
        done += count
        if done >= PROGRESS_AFTER:
            progress.update(done)

    from . import classify_jobs
    jobs = classify_jobs.jobs_for(args)
    if jobs > 1:
        classify_jobs.run(classifier, args, jobs, written, on_error, err)
    else:
        messages = input_messages(
            classifier, args.inputs, on_error, stdin_mbox=getattr(args, "mbox", False),
            maildir_subfolders=not getattr(args, "no_maildir_subfolders", False))
        for lines, count in classified_lines(classifier, messages, args):
            written(lines, count)
    if done >= PROGRESS_AFTER and progress.live:
        progress.finish(f"{done} messages")
    return 1 if failed else 0
