"""What the classifier is handed for one raw message.

A model is fitted on texts made one way and must be applied to texts made the same way, so every
path that reaches the module (classify, train, evaluate, filter, milter, the Python API) turns
the raw bytes of a message into text here, with the preparation its model directory records
(`models.load_model`). A directory that records none was trained on raw text.

- "raw": the bytes decoded as UTF-8 with replacement of invalid sequences.
- "mime-1": the message as a reader sees it: the header block with encoded words decoded, text
  parts with their transfer encoding and charset decoded, and non-text parts reduced to their
  headers and a short stand-in, so attachments weigh what their names and types say, not what
  their base64 weighs.
- "mime-2" (the default): "mime-1" without the verdicts of spam and virus filters in the header
  block (X-Spam-Flag, X-Spam-Status, ours included, X-Virus-*, X-Rspamd-*, ...: see
  trace_fields.VERDICT_FIELDS). A model retrained on a site's filtered mailboxes would
  otherwise learn from verdicts that mail reaching a filter does not carry yet, and lose the
  words they share with bodies ("spam", "yes", "no") from its vocabularies; and a sender
  cannot sway the verdict with forged ones.

Preparation never raises on any bytes: what cannot be parsed falls back to the raw text.

"mime-1" is made natively by the extension module _tarvo_mime for the messages it is sure
of (most mail: ASCII, UTF-8 and Latin-1 text, base64 and quoted-printable, multipart trees,
attachments); it leaves every other message to the Python reading below, which is the
reference the native one is held to, text for text
(tests/python/test_native_preparation.py). Without the extension the Python reading does
all of it.
"""
from __future__ import annotations

import re
from collections.abc import Callable

from . import mime_charsets, mime_headers, mime_text, mime_tree, trace_fields

RAW = "raw"
MIME_1 = "mime-1"
MIME = "mime-2"
METHODS = (RAW, MIME_1, MIME)
DEFAULT = MIME
# The preparations made from the "mime-1" text; the native reader makes either on the way.
FROM_MIME_1 = (MIME_1, MIME)


class UnknownPreparation(ValueError):
    """A model directory or caller named a preparation this version does not know."""


def check_method(method: str) -> str:
    if method not in METHODS:
        raise UnknownPreparation(
            f"unknown message preparation {method!r} (known: {', '.join(METHODS)})")
    return method


def prepare_raw(data: bytes) -> str:
    return bytes(data).decode("utf-8", "replace")


def _native_preparation() -> Callable[[bytes], str | None] | None:
    try:
        from _tarvo_mime import prepare_mime
    except ImportError:
        return None
    return prepare_mime


# The native "mime-1" reading: the text, or None for a message it leaves to Python.
NATIVE_MIME = _native_preparation()


def prepare_mime_checked(data: bytes) -> tuple[str, bool]:
    """(text, fell_back): fell_back is True when the message could not be parsed as MIME and
    the raw text was used instead."""
    data = bytes(data)
    if NATIVE_MIME is not None:
        try:
            text = NATIVE_MIME(data)
        except Exception:  # noqa: BLE001 - the Python reading still gives the message a text
            text = None
        if text is not None:
            return text, False
    return prepare_mime_reference(data)


def prepare_mime_reference(data: bytes) -> tuple[str, bool]:
    """prepare_mime_checked by the Python reading alone."""
    data = bytes(data)
    try:
        text = unchanged_text(data)
        if text is None:
            text = mime_text.render(mime_tree.parse(data))
        return text, False
    except Exception:  # whatever the bytes, the message is still classified
        return prepare_raw(data), True


def unchanged_text(data: bytes) -> str | None:
    """The text of a message that MIME preparation would hand on unchanged (one text part,
    no transfer encoding, no encoded word, UTF-8 in an ASCII-compatible charset, not a text
    attachment to cut), found
    without building its part tree; None for any other message. The header fields are
    looked up before the first empty line, which is never before the header block ends: a
    field found past the block's end can only send the message the slow way."""
    head = data[:mime_text.first_empty_line(data)]
    if b"=?" in head:
        return None
    fields = mime_headers.find_fields(head, _UNCHANGED_FIELDS)
    encoding = fields.get(b"content-transfer-encoding")
    if encoding is not None and encoding.strip().lower() not in _IDENTITY:
        return None
    if b"content-disposition" in fields and len(data) > mime_text.ATTACHED_TEXT_LIMIT:
        return None  # may be a text attachment to cut
    content_type = fields.get(b"content-type")
    if content_type is not None:
        lowered = content_type.lower()
        if not lowered.lstrip().startswith(b"text/"):
            return None
        charsets = lowered.count(b"charset")
        if charsets > 1:
            return None
        if charsets:
            label = _CHARSET.search(lowered)
            if label is None or not mime_charsets.resolve(label.group(1))[1]:
                return None
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError:
        return None


_UNCHANGED_FIELDS = (b"content-type", b"content-transfer-encoding", b"content-disposition")
_IDENTITY = (b"7bit", b"8bit", b"binary")
_CHARSET = re.compile(rb';\s*charset\s*=\s*"?([a-z0-9._:+-]+)"?\s*(?:;|\Z)')


def _native_without_verdicts() -> Callable[[str], str] | None:
    try:
        from _tarvo_mime import without_verdicts
    except ImportError:
        return None
    return without_verdicts


# The native check for filter verdicts: about a microsecond a message; the Python one
# (trace_fields.without_verdicts, the reference it is held to) takes ten times that and more.
NATIVE_WITHOUT_VERDICTS = _native_without_verdicts()


def without_verdicts(text: str) -> str:
    if NATIVE_WITHOUT_VERDICTS is not None:
        try:
            return NATIVE_WITHOUT_VERDICTS(text)
        except UnicodeError:  # a lone surrogate has no UTF-8; the Python reading takes it
            pass
    return trace_fields.without_verdicts(text)


def prepare_checked(data: bytes, method: str = DEFAULT) -> tuple[str, bool]:
    """(text, fell_back) of one raw message; see prepare."""
    if check_method(method) in FROM_MIME_1:
        text, fell_back = prepare_mime_checked(data)
        return (without_verdicts(text) if method == MIME else text), fell_back
    return prepare_raw(data), False


def prepare(data: bytes, method: str = DEFAULT) -> str:
    """The text handed to the module for the raw bytes of one message."""
    return prepare_checked(data, method)[0]
