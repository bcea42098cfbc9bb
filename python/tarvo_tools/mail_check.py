"""Whether some bytes are a mail message at all, and if not, why.

An input is mail when it has a header block: its first line (after an optional mbox "From "
envelope line) must begin a header field, the way Python's `email` parser decides where the
headers end. What has none is reported with a reason instead of classified: an empty input,
compressed data, binary data (many control bytes where the headers should be), or text that
simply does not start with a header field. A message with a header block is mail whatever its
body holds, NUL bytes and 8-bit text included.

Only the start of a message is looked at, so the check costs microseconds whatever the size.
"""
from __future__ import annotations

import re

# Python's email.feedparser reads a line as part of the header block when it matches this:
# an envelope line, a field name (printable ASCII without the colon) and a colon, or a
# continuation line.
_HEADER_LINE = re.compile(rb"From |[\x21-\x39\x3b-\x7e]*:|[\t ]")
_FIELD = re.compile(rb"[\x21-\x39\x3b-\x7e]+:")
_LINE = re.compile(rb"[^\r\n]*(?:\r\n|\r|\n|$)")

LOOK_AT = 16 << 10  # bytes of a message's start that decide
# Bytes other than text and line controls; escape stays text for ISO-2022 charsets.
_CONTROL = bytes(sorted(set(range(32)) - {9, 10, 11, 12, 13, 27}))
BINARY_SHARE = 0.05  # real mail stays below 1% in its first kilobytes

COMPRESSED = (
    (b"\x1f\x8b", "gzip"), (b"BZh", "bzip2"), (b"\xfd7zXZ\x00", "xz"),
    (b"\x28\xb5\x2f\xfd", "zstd"), (b"PK\x03\x04", "zip"),
)


def has_header_block(data: bytes) -> bool:
    """True when Python's email parser would find at least one header field."""
    head = bytes(data[:LOOK_AT])
    for number, match in enumerate(_LINE.finditer(head)):
        line = match.group()
        if not line:
            return False
        if not _HEADER_LINE.match(line):
            return False
        if line.startswith(b"From "):
            # the envelope (first line) or a stray envelope line: no field either way
            continue
        if _FIELD.match(line):
            return True
    return False


def looks_binary(data: bytes) -> bool:
    head = bytes(data[:4096])
    controls = len(head) - len(head.translate(None, _CONTROL))  # counted in C, not per byte
    return controls > BINARY_SHARE * len(head)


# What nearly all mail opens with: a field, or an envelope line and then a field. Such a start
# decides for has_header_block at once. The native reader applies the same rule to the files it
# reads (opens_as_mail, src/mailfiles/message_file.cpp), so that they need no look here.
_MAIL_START = re.compile(rb"(?:From [^\r\n]*(?:\r\n|\r|\n))?[\x21-\x39\x3b-\x7e]+:")
# The first bytes of every compressed format above, for bytes.startswith.
COMPRESSED_MAGIC = tuple(magic for magic, _ in COMPRESSED)


def compression_of(data: bytes) -> str | None:
    """The name of the compressed format data opens with ("gzip", "bzip2", ...), or None."""
    if not data.startswith(COMPRESSED_MAGIC):
        return None
    return next(name for magic, name in COMPRESSED if data.startswith(magic))


def not_mail_reason(data: bytes) -> str | None:
    """None for mail; otherwise a short reason: "empty", "not mail (gzip data)",
    "not mail (binary data)" or "not mail (no header block)"."""
    data = bytes(data)
    compression = compression_of(data)
    if compression is not None:
        return f"not mail ({compression} data)"
    if _MAIL_START.match(data, 0, LOOK_AT):
        return None
    if not data[:LOOK_AT].strip() and not data.strip():
        return "empty"
    if has_header_block(data):
        return None
    if looks_binary(data):
        return "not mail (binary data)"
    return "not mail (no header block)"
