"""`tarvo filter`: one message on standard input, the same message with verdict headers on
standard output, for delivery pipelines (procmail, maildrop, Sieve extprograms, Exim and Postfix
pipes).

Mail is never lost. Whatever goes wrong inside (a missing or broken model, memory, input that
is not mail, a bad option) the message is written back unchanged but for a status field saying
it was not classified, the error goes to standard error, and the exit status stays 0 unless
--exit-status asks for 0 clean / 1 spam / 2 not classified. Only when the message cannot be
written out whole (standard output closed) does the filter exit 75 (EX_TEMPFAIL), so that the
caller keeps its own copy and tries again rather than taking a truncated message.

A message larger than --max-size is passed through unclassified without being held in memory
beyond that size.
"""
from __future__ import annotations

import argparse
import os
import sys
from collections.abc import Callable, Sequence
from typing import BinaryIO, NoReturn, TextIO

from . import verdict, verdict_headers
from .verdict_headers import Fields, HeaderNames

EXIT_CLEAN, EXIT_SPAM, EXIT_UNCLASSIFIED = 0, 1, 2
EX_TEMPFAIL = 75
DEFAULT_MAX_SIZE = 10 << 20
COPY_CHUNK = 1 << 20

DESCRIPTION = """\
Read one message on standard input and write it to standard output with the verdict in header
fields (X-Spam-Flag: YES or NO, and X-Spam-Status with the verdict, spam probability, threshold
and model). Every other byte passes through unchanged; fields with the same names from upstream
are replaced, and are not classified. When the message cannot be classified (bad model, not
mail, too large, any error) it passes through with only "X-Spam-Status: Unclassified,
reason=..." and the error on standard error."""

EPILOG = """\
exit status:
  0   the message was written out (whatever the verdict), unless --exit-status
  0/1/2 with --exit-status: clean / spam / not classified (the message is written out in
      every case)
  75  standard output failed: the message could not be written out whole"""


class UsageError(Exception):
    pass


class FilterParser(argparse.ArgumentParser):
    """A bad option must not lose the message, so it is raised to main, not exited on."""

    def error(self, message: str) -> NoReturn:
        raise UsageError(message)


def probability(text: str) -> float:
    value = float(text)
    if not 0.0 <= value <= 1.0:
        raise argparse.ArgumentTypeError(f"{text} is not a probability between 0 and 1")
    return value


def size(text: str) -> int:
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"{text} is not a positive size in bytes")
    return value


def field_name(text: str) -> str:
    try:
        return verdict_headers.check_field_name(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def add_marking_arguments(p: argparse.ArgumentParser) -> None:
    """Options the filter and the milter share."""
    p.add_argument("--model", metavar="DIR", help="model directory (default: the installed one)")
    p.add_argument("--threshold", type=probability, default=verdict.DEFAULT_THRESHOLD,
                   help="spam when the spam probability is above this (default 0.5)")
    p.add_argument("--raw", action="store_true",
                   help="hand the module the raw bytes decoded as UTF-8, as models trained "
                   "with --raw expect, instead of the preparation the model records")
    p.add_argument("--max-size", type=size, default=DEFAULT_MAX_SIZE, metavar="BYTES",
                   help="pass larger messages through unclassified (default 10 MiB)")
    p.add_argument("--flag-header", type=field_name, default=HeaderNames.flag, metavar="NAME",
                   help="name of the YES/NO field (default X-Spam-Flag)")
    p.add_argument("--status-header", type=field_name, default=HeaderNames.status,
                   metavar="NAME", help="name of the status field (default X-Spam-Status)")


def add_arguments(p: argparse.ArgumentParser) -> None:
    add_marking_arguments(p)
    p.add_argument("--exit-status", action="store_true",
                   help="exit 0 for clean, 1 for spam, 2 when not classified")


def parser() -> FilterParser:
    p = FilterParser(prog="tarvo filter", description=DESCRIPTION, epilog=EPILOG,
                     formatter_class=argparse.RawDescriptionHelpFormatter, allow_abbrev=False)
    add_arguments(p)
    return p


def header_names(args: argparse.Namespace) -> HeaderNames:
    try:
        return verdict_headers.header_names(args.flag_header, args.status_header)
    except ValueError as error:
        raise UsageError(str(error)) from None


def read_head(stream: BinaryIO, limit: int) -> bytes:
    """Up to limit + 1 bytes: more than limit means the message is too large."""
    parts: list[bytes] = []
    held = 0
    while held <= limit:
        part = stream.read(min(COPY_CHUNK, limit + 1 - held))
        if not part:
            break
        parts.append(part)
        held += len(part)
    return b"".join(parts)


class Outcome:
    """What the filter writes and how it exits for one message."""

    def __init__(self, head: bytes, fields: Fields, status: int,
                 replace_names: HeaderNames | None = None) -> None:
        self.head, self.fields, self.status = head, fields, status
        self.replace_names = replace_names

    def first_bytes(self) -> bytes:
        if not self.fields:
            return self.head
        if self.replace_names is not None:
            try:
                return verdict_headers.mark(self.head, self.fields, self.replace_names)
            except Exception:  # the plain prepend below cannot fail the same way
                pass
        return verdict_headers.prepend_fields(self.head, self.fields)


def unclassified(head: bytes, reason: str, names: HeaderNames,
                 identity: str | None = None) -> Outcome:
    return Outcome(head, verdict_headers.unclassified_fields(reason, identity, names),
                   EXIT_UNCLASSIFIED)


def error_reason(error: Exception) -> str:
    from . import native
    if isinstance(error, MemoryError):
        return verdict_headers.OUT_OF_MEMORY
    if isinstance(error, native.NativeError):
        return verdict_headers.MODEL_ERROR
    return verdict_headers.ERROR


def classify(head: bytes, args: argparse.Namespace,
             complain: Callable[[str], None]) -> Outcome:
    """The outcome for a message held whole in head."""
    from .mail_check import not_mail_reason
    names = header_names(args)
    reason = not_mail_reason(head)
    if reason == "empty":
        complain("empty input, nothing to classify")
        return Outcome(head, [], EXIT_UNCLASSIFIED)
    if reason is not None:
        complain(f"not classified: {reason}")
        return unclassified(head, verdict_headers.NOT_MAIL, names)
    identity: str | None = None
    try:
        from .classifier import Classifier
        classifier = Classifier(args.model, threshold=args.threshold, raw=args.raw)
        identity = classifier.model.identity
        result = classifier.classify(verdict_headers.without_ours(head, names))
    except Exception as error:
        complain(f"not classified: {describe(error)}")
        return unclassified(head, error_reason(error), names, identity)
    fields = verdict_headers.verdict_fields(result, args.threshold, identity, names)
    status = EXIT_SPAM if result.label == verdict.SPAM else EXIT_CLEAN
    return Outcome(head, fields, status, names)


def describe(error: Exception) -> str:
    from . import native
    if isinstance(error, MemoryError):
        return "out of memory"
    if isinstance(error, (native.NativeError, OSError)):
        return str(error)
    return f"{type(error).__name__}: {error}"


def write_out(outcome: Outcome, stdin: BinaryIO, stdout: BinaryIO) -> None:
    stdout.write(outcome.first_bytes())
    while True:
        part = stdin.read(COPY_CHUNK)
        if not part:
            break
        stdout.write(part)
    stdout.flush()


def silence(stdout: BinaryIO) -> None:
    """Point a broken standard output at /dev/null, so that the interpreter's flush at exit
    neither complains nor changes the exit status."""
    if stdout is not getattr(sys.stdout, "buffer", None):
        return
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (OSError, ValueError):
        pass


def main(argv: Sequence[str], stdin: BinaryIO | None = None, stdout: BinaryIO | None = None,
         stderr: TextIO | None = None) -> int:
    stdin = stdin or sys.stdin.buffer
    stdout = stdout or sys.stdout.buffer
    stderr = stderr or sys.stderr

    def complain(text: str) -> None:
        try:
            stderr.write(f"tarvo filter: {text}\n")
            stderr.flush()
        except (OSError, ValueError):
            pass

    args: argparse.Namespace | None
    try:
        args = parser().parse_args(argv)
        header_names(args)
    except UsageError as error:
        complain(f"error: {error} (message passed through unclassified)")
        args = None
    wants_status = args.exit_status if args else "--exit-status" in argv
    try:
        limit = args.max_size if args else DEFAULT_MAX_SIZE
        head = read_head(stdin, limit)
    except (OSError, MemoryError) as error:
        complain(f"error: cannot read the message: {describe(error)}")
        return EX_TEMPFAIL
    names = header_names(args) if args else HeaderNames()
    if args is None:
        outcome = unclassified(head, verdict_headers.USAGE_ERROR, names)
    elif len(head) > limit:
        complain(f"not classified: larger than --max-size {limit} bytes")
        outcome = unclassified(head, verdict_headers.TOO_LARGE, names)
    else:
        outcome = classify(head, args, complain)
    try:
        write_out(outcome, stdin, stdout)
    except (OSError, ValueError, MemoryError) as error:
        complain(f"error: cannot write the message: {describe(error)}")
        silence(stdout)
        return EX_TEMPFAIL
    return outcome.status if wants_status else 0
