"""Clean mail with attachments, built from clean messages and seeded random bytes, to check
that attachments do not make a model call clean mail spam.

Every clean message is wrapped, as a mail client sends it with a file attached, into a
multipart/mixed message: its own header fields (less the content fields, which move into the
first part), its body as the first part, and a base64 attachment of random bytes behind the
magic number of a PDF, JPEG or ZIP file, at each of SIZES. One of each message's wrapped forms
(sizes in turn) is also forwarded: another clean message carries it as a message/rfc822 part. The same
messages and seed give the same bytes.

`build` makes the messages; `check` classifies them and reports the share marked spam by
size, by kind and in all, which the goal keeps at or below GOAL (1%).
"""
from __future__ import annotations

import base64
import random
import sys
from collections.abc import Iterable, Iterator, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING

from . import mime_headers

if TYPE_CHECKING:
    from .classifier import Classifier, Result

SIZES = (5_000, 50_000, 500_000, 2_000_000)
KINDS = {
    "pdf": ("application/pdf", b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n", ("report.pdf", "invoice-0042.pdf",
                                                                  "minutes.pdf")),
    "jpeg": ("image/jpeg", b"\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00",
             ("IMG_2041.jpg", "photo.jpg", "scan.jpeg")),
    "zip": ("application/zip", b"PK\x03\x04\x14\x00\x00\x00\x08\x00",
            ("files.zip", "project.zip", "logs.zip")),
}
GOAL = 0.01
SHOWN_NAMES = 20
_CONTENT_FIELDS = (b"content-type", b"content-transfer-encoding", b"mime-version",
                   b"content-disposition")

Counts = dict[str, tuple[int, int]]  # {key: (marked spam, total)}


@dataclass(frozen=True)
class AttachedMessage:
    name: str  # "<source>+<kind>-<size>" or "fwd:" + that
    kind: str
    size: int
    forwarded: bool
    data: bytes


def split_message(data: bytes) -> tuple[list[bytes], list[bytes], bytes]:
    """(fields to keep on top, content fields, body) of a raw message; fields are lists of raw
    field byte strings, each with its continuation lines and line end."""
    header_end, body_start = mime_headers.header_extent(data, 0, len(data))
    top: list[bytes] = []
    content: list[bytes] = []
    for field in header_fields(data[:header_end]):
        name = field.split(b":", 1)[0].strip().lower()
        (content if name in _CONTENT_FIELDS else top).append(field)
    return top, content, data[body_start:]


def header_fields(block: bytes) -> list[bytes]:
    fields: list[bytes] = []
    for line in block.splitlines(keepends=True):
        if fields and line[:1] in (b" ", b"\t"):
            fields[-1] += line
        else:
            fields.append(line)
    return [field if field.endswith(b"\n") else field + b"\n" for field in fields]


def boundary_for(rng: random.Random, *bodies: bytes) -> bytes:
    while True:
        boundary = b"----=_Part_%016x" % rng.getrandbits(64)
        if not any(boundary in body for body in bodies):
            return boundary


def attachment_part(rng: random.Random, kind: str, size: int) -> bytes:
    content_type, magic, names = KINDS[kind]
    name = rng.choice(names)
    payload = magic + rng.randbytes(max(0, size - len(magic)))
    return (f'Content-Type: {content_type}; name="{name}"\n'
            f'Content-Disposition: attachment; filename="{name}"\n'
            "Content-Transfer-Encoding: base64\n\n").encode() + base64.encodebytes(payload)


def with_parts(rng: random.Random, message: bytes, parts: Sequence[bytes]) -> bytes:
    """`message` as multipart/mixed: its body (with its content fields) first, then `parts`
    (raw parts, header and body)."""
    top, content, body = split_message(message)
    first = b"".join(content) + b"\n" + body
    boundary = boundary_for(rng, first, *parts)
    out = [b"".join(top), b"MIME-Version: 1.0\n",
           b'Content-Type: multipart/mixed; boundary="' + boundary + b'"\n\n',
           b"This is a multi-part message in MIME format.\n"]
    for part in (first, *parts):
        out += [b"--", boundary, b"\n", part if part.endswith(b"\n") else part + b"\n"]
    out += [b"--", boundary, b"--\n"]
    return b"".join(out)


def build(messages: Sequence[tuple[str, bytes]], seed: int = 14,
          sizes: Sequence[int] = SIZES) -> Iterator[AttachedMessage]:
    """AttachedMessage records for named clean messages [(name, bytes)]: each message with an
    attachment of every size (kinds in turn), and one of those (sizes in turn) also forwarded
    inside the next message. Yields one at a time: the largest sizes make a set of hundreds
    of megabytes."""
    rng = random.Random(seed)
    kinds = sorted(KINDS)
    count = 0
    for index, (name, data) in enumerate(messages):
        for position, size in enumerate(sizes):
            kind = kinds[count % len(kinds)]
            count += 1
            wrapped = with_parts(rng, data, [attachment_part(rng, kind, size)])
            yield AttachedMessage(f"{name}+{kind}-{size}", kind, size, False, wrapped)
            if position == index % len(sizes):
                carrier = messages[(index + 1) % len(messages)][1]
                forwarded = with_parts(rng, carrier,
                                       [b"Content-Type: message/rfc822\n\n" + wrapped])
                yield AttachedMessage(f"fwd:{name}+{kind}-{size}", kind, size, True, forwarded)


def check(classifier: Classifier, messages: Iterable[tuple[str, bytes]], seed: int = 14,
          sizes: Sequence[int] = SIZES) -> tuple[Counts, list[str]]:
    """Classify build(messages) with a tarvo_tools.Classifier: {"all": (spam, total),
    "size <n>": ..., "kind <k>": ..., "forwarded": ...} and the names marked spam."""
    counts: Counts = {}
    spam_names: list[str] = []
    batch: list[AttachedMessage] = []

    def tally(records: Iterable[AttachedMessage], results: Iterable[Result]) -> None:
        for record, result in zip(records, results):
            keys = ["all", f"size {record.size}", f"kind {record.kind}"]
            if record.forwarded:
                keys.append("forwarded")
            for key in keys:
                spam, total = counts.get(key, (0, 0))
                counts[key] = (spam + result.is_spam, total + 1)
            if result.is_spam:
                spam_names.append(record.name)

    for record in build(list(messages), seed, sizes):
        batch.append(record)
        if len(batch) == 32:
            tally(batch, classifier.classify_many(r.data for r in batch))
            batch = []
    if batch:
        tally(batch, classifier.classify_many(r.data for r in batch))
    return counts, spam_names


def clean_messages(corpus: str, count: int, seed: int = 14) -> list[tuple[str, bytes]]:
    """`count` clean messages of a corpus folder's ham/, drawn with `seed`, as [(name, bytes)]
    in name order."""
    import pathlib
    paths = sorted(pathlib.Path(corpus, "ham").rglob("*.eml"))
    chosen = sorted(random.Random(seed).sample(paths, min(count, len(paths))))
    return [(path.name, path.read_bytes()) for path in chosen]


def report_lines(counts: Counts) -> list[str]:
    lines: list[str] = []
    for key in sorted(counts, key=lambda key: (key != "all", key.split()[0], len(key), key)):
        spam, total = counts[key]
        lines.append(f"  {key:<14} {spam:>5} of {total:>5} marked spam ({spam / total:.1%})")
    return lines


def main(argv: Sequence[str] | None = None) -> int:
    import argparse
    import os
    from .classifier import Classifier
    p = argparse.ArgumentParser(
        prog="python -m tarvo_tools.attachment_set",
        description="Share of clean mail with attachments that a model marks spam (goal: at "
        f"most {GOAL:.0%}).")
    p.add_argument("--model", help="model directory (default: the installed default model)")
    # Run from the source tree, the corpus sits beside it (as the tests expect it).
    p.add_argument("--corpus", default=os.environ.get("TARVO_CORPUS", "../shared/corpus"))
    p.add_argument("--messages", type=int, default=200, help="clean messages to wrap")
    p.add_argument("--seed", type=int, default=14)
    p.add_argument("--raw", action="store_true", help="apply the raw preparation")
    args = p.parse_args(argv)
    messages = clean_messages(args.corpus, args.messages, args.seed)
    if not messages:
        print(f"python -m tarvo_tools.attachment_set: no clean messages (*.eml) in "
              f"{os.path.join(args.corpus, 'ham')} (set --corpus or TARVO_CORPUS)", file=sys.stderr)
        return 2
    classifier = Classifier(args.model, raw=args.raw)
    counts, spam_names = check(classifier, messages, args.seed)
    print(f"model {classifier.model.directory} ({classifier.preparation} preparation)")
    print("\n".join(report_lines(counts)))
    for name in spam_names[:SHOWN_NAMES]:
        print(f"  spam: {name}")
    if len(spam_names) > SHOWN_NAMES:
        print(f"  ... and {len(spam_names) - SHOWN_NAMES} more")
    spam, total = counts["all"]
    return 0 if spam <= GOAL * total else 1


if __name__ == "__main__":
    raise SystemExit(main())
