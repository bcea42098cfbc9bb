"""The header fields that carry a verdict on a message, and putting them into raw mail.

Every path that marks mail (the filter, the milter) writes the same fields:

    X-Spam-Flag: YES
    X-Spam-Status: Yes, probability=0.998812 threshold=0.5 model=tarvo-1a2b3c4d5e6f

and, when a message could not be classified, only

    X-Spam-Status: Unclassified, reason=too-large model=tarvo-1a2b3c4d5e6f

so that a rule testing "X-Spam-Flag: YES" never fires on a guess. "Yes"/"No" open the status
as SpamAssassin's do, so rules written for it keep working. Field names are configurable.

Fields with the names we write that arrive from upstream are removed when we add ours, and are
not classified: a sender must not be able to pre-mark a message "X-Spam-Flag: NO" (the "mime-2"
preparation leaves out X-Spam-* anyway; renamed fields it does not know). Nothing else of the
message changes: the fields go at the top of the header block (after an mbox envelope line),
with the line ending the message uses, and every other byte passes through as it came.
"""
from __future__ import annotations

import re
from collections.abc import Iterable
from dataclasses import dataclass
from typing import TYPE_CHECKING

from . import verdict

if TYPE_CHECKING:
    from .classifier import Result

FIELD_NAME = re.compile(r"[\x21-\x39\x3b-\x7e]+")
_LINE = re.compile(rb"[^\n]*\n|[^\n]+")
_HEADER_START = re.compile(rb"([\x21-\x39\x3b-\x7e]+)[ \t]*:")

Fields = list[tuple[str, str]]  # [(name, value)] in the order they are written

# Reasons a message goes unclassified, as they appear in the status field.
NOT_MAIL, TOO_LARGE, MODEL_ERROR, OUT_OF_MEMORY, USAGE_ERROR, ERROR = (
    "not-mail", "too-large", "model-error", "out-of-memory", "usage-error", "error")


@dataclass(frozen=True)
class HeaderNames:
    flag: str = "X-Spam-Flag"
    status: str = "X-Spam-Status"

    def all(self) -> tuple[str, str]:
        return (self.flag, self.status)


# Fields of the message itself. Upstream fields of our names are deleted, so a verdict under
# one of these names would take the message's own Subject, From or Received lines with it.
MESSAGE_FIELDS = frozenset({
    "date", "from", "sender", "reply-to", "to", "cc", "bcc", "message-id", "in-reply-to",
    "references", "subject", "comments", "keywords", "return-path", "received", "mime-version",
    "dkim-signature", "domainkey-signature", "authentication-results", "received-spf",
    "delivered-to"})
MESSAGE_FIELD_PREFIXES = ("content-", "resent-", "list-", "arc-")


def check_field_name(name: str) -> str:
    """The name when it can head a verdict field, else ValueError."""
    if not FIELD_NAME.fullmatch(name):
        raise ValueError(f"{name!r} is not a header field name (printable ASCII, no colon "
                         "or space)")
    lowered = name.lower()
    if lowered in MESSAGE_FIELDS or lowered.startswith(MESSAGE_FIELD_PREFIXES):
        raise ValueError(f"{name!r} is a field of the message itself, whose copies from "
                         "upstream would be deleted; the verdict needs a name of its own, "
                         "such as X-Spam-Flag")
    return name


def header_names(flag: str, status: str) -> HeaderNames:
    """The two names, checked; ValueError when they name one field (any case)."""
    for name in (flag, status):
        check_field_name(name)
    if flag.lower() == status.lower():
        raise ValueError(f"the flag and the status field are both called {flag!r}; they "
                         "need names of their own")
    return HeaderNames(flag, status)


def verdict_fields(result: Result, threshold: float, identity: str | None,
                   names: HeaderNames = HeaderNames()) -> Fields:
    """[(name, value)] for a classified message."""
    spam = result.label == verdict.SPAM
    status = (f"{'Yes' if spam else 'No'}, probability={result.spam_probability:.6f} "
              f"threshold={threshold:g} model={identity}")
    return [(names.flag, "YES" if spam else "NO"), (names.status, status)]


def unclassified_fields(reason: str, identity: str | None = None,
                        names: HeaderNames = HeaderNames()) -> Fields:
    """[(name, value)] for a message that passes unclassified."""
    value = f"Unclassified, reason={reason}"
    if identity:
        value += f" model={identity}"
    return [(names.status, value)]


def line_ending(data: bytes) -> bytes:
    """The line ending of the message's first line: CRLF or LF."""
    end = data.find(b"\n")
    return b"\r\n" if end > 0 and data[end - 1:end] == b"\r" else b"\n"


def field_bytes(fields: Fields, ending: bytes) -> bytes:
    return b"".join(f"{name}: {value}".encode("ascii") + ending for name, value in fields)


def split_envelope(data: bytes) -> tuple[bytes, bytes]:
    """(mbox envelope line or b"", the rest)."""
    if data.startswith(b"From "):
        end = data.find(b"\n")
        end = len(data) if end < 0 else end + 1
        return data[:end], data[end:]
    return b"", data


def prepend_fields(data: bytes, fields: Fields) -> bytes:
    """The message with fields put at the top of its header block, all else unchanged."""
    envelope, rest = split_envelope(data)
    return envelope + field_bytes(fields, line_ending(rest or data)) + rest


def without_fields(message: bytes, names: Iterable[str]) -> bytes:
    """The message without the header fields called `names` (any case), continuation lines
    included. Only the header block is looked at; the body is never touched."""
    wanted = {name.lower().encode("ascii") for name in names}
    kept: list[bytes] = []
    position, dropping = 0, False
    for match in _LINE.finditer(message):
        line = match.group()
        if line in (b"\n", b"\r\n"):
            break
        if line[:1] in (b" ", b"\t"):
            if not dropping:
                kept.append(line)
            position = match.end()
            continue
        start = _HEADER_START.match(line)
        if start is None:
            break
        dropping = start.group(1).lower() in wanted
        if not dropping:
            kept.append(line)
        position = match.end()
    return b"".join(kept) + message[position:]


def without_ours(data: bytes, names: HeaderNames = HeaderNames()) -> bytes:
    """The message without fields of our names from upstream (mbox envelope line kept): what
    is classified, and what the verdict goes on, so that a pre-marked message sways nothing
    whatever the names are called."""
    envelope, rest = split_envelope(data)
    return envelope + without_fields(rest, names.all())


def mark(data: bytes, fields: Fields, names: HeaderNames = HeaderNames()) -> bytes:
    """The message with earlier fields of our names removed and `fields` put at the top."""
    return prepend_fields(without_ours(data, names), fields)
