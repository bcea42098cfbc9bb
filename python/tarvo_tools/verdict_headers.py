"""The header fields that carry a verdict on a message, and putting them into raw mail.

Every path that marks mail (the filter, the milter) writes the same fields:

    X-Spam-Flag: YES
    X-Spam-Status: Yes, probability=0.998812 threshold=0.5 model=tarvo-1a2b3c4d5e6f

and, when a message could not be classified, only

    X-Spam-Status: Unclassified, reason=too-large model=tarvo-1a2b3c4d5e6f

so that a rule testing "X-Spam-Flag: YES" never fires on a guess. "Yes"/"No" open the status
as SpamAssassin's do, so rules written for it keep working. Field names are configurable.

Fields with the names we write that arrive from upstream are removed when we add ours: a
sender must not be able to pre-mark a message "X-Spam-Flag: NO". Nothing else of the message
changes: the fields go at the top of the header block (after an mbox envelope line), with the
line ending the message uses, and every other byte passes through as it came.
"""
import re
from dataclasses import dataclass

from . import verdict

FIELD_NAME = re.compile(r"[\x21-\x39\x3b-\x7e]+")
_LINE = re.compile(rb"[^\n]*\n|[^\n]+")
_HEADER_START = re.compile(rb"([\x21-\x39\x3b-\x7e]+)[ \t]*:")

# Reasons a message goes unclassified, as they appear in the status field.
NOT_MAIL, TOO_LARGE, MODEL_ERROR, OUT_OF_MEMORY, USAGE_ERROR, ERROR = (
    "not-mail", "too-large", "model-error", "out-of-memory", "usage-error", "error")


@dataclass(frozen=True)
class HeaderNames:
    flag: str = "X-Spam-Flag"
    status: str = "X-Spam-Status"

    def all(self):
        return (self.flag, self.status)


def check_field_name(name):
    """The name when it can head a header field, else ValueError."""
    if not FIELD_NAME.fullmatch(name):
        raise ValueError(f"{name!r} is not a header field name (printable ASCII, no colon "
                         "or space)")
    return name


def verdict_fields(result, threshold, identity, names=HeaderNames()):
    """[(name, value)] for a classified message."""
    spam = result.label == verdict.SPAM
    status = (f"{'Yes' if spam else 'No'}, probability={result.spam_probability:.6f} "
              f"threshold={threshold:g} model={identity}")
    return [(names.flag, "YES" if spam else "NO"), (names.status, status)]


def unclassified_fields(reason, identity=None, names=HeaderNames()):
    """[(name, value)] for a message that passes unclassified."""
    value = f"Unclassified, reason={reason}"
    if identity:
        value += f" model={identity}"
    return [(names.status, value)]


def line_ending(data):
    """The line ending of the message's first line: CRLF or LF."""
    end = data.find(b"\n")
    return b"\r\n" if end > 0 and data[end - 1:end] == b"\r" else b"\n"


def field_bytes(fields, ending):
    return b"".join(f"{name}: {value}".encode("ascii") + ending for name, value in fields)


def split_envelope(data):
    """(mbox envelope line or b"", the rest)."""
    if data.startswith(b"From "):
        end = data.find(b"\n")
        end = len(data) if end < 0 else end + 1
        return data[:end], data[end:]
    return b"", data


def prepend_fields(data, fields):
    """The message with fields put at the top of its header block, all else unchanged."""
    envelope, rest = split_envelope(data)
    return envelope + field_bytes(fields, line_ending(rest or data)) + rest


def without_fields(message, names):
    """The message without the header fields called `names` (any case), continuation lines
    included. Only the header block is looked at; the body is never touched."""
    wanted = {name.lower().encode("ascii") for name in names}
    kept, position, dropping = [], 0, False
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


def mark(data, fields, names=HeaderNames()):
    """The message with earlier fields of our names removed and `fields` put at the top."""
    envelope, rest = split_envelope(data)
    return prepend_fields(envelope + without_fields(rest, names.all()), fields)
