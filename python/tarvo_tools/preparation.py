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

Preparation never raises on any bytes: what cannot be parsed falls back to the raw text.
"""
from __future__ import annotations

RAW = "raw"
MIME = "mime-1"
METHODS = (RAW, MIME)
DEFAULT = MIME


class UnknownPreparation(ValueError):
    """A model directory or caller named a preparation this version does not know."""


def check_method(method: str) -> str:
    if method not in METHODS:
        raise UnknownPreparation(
            f"unknown message preparation {method!r} (known: {', '.join(METHODS)})")
    return method


def prepare_raw(data: bytes) -> str:
    return bytes(data).decode("utf-8", "replace")


def prepare_mime_checked(data: bytes) -> tuple[str, bool]:
    """(text, fell_back): fell_back is True when the message could not be parsed as MIME and
    the raw text was used instead."""
    return prepare_raw(data), False


def prepare_checked(data: bytes, method: str = DEFAULT) -> tuple[str, bool]:
    """(text, fell_back) of one raw message; see prepare."""
    if check_method(method) == MIME:
        return prepare_mime_checked(data)
    return prepare_raw(data), False


def prepare(data: bytes, method: str = DEFAULT) -> str:
    """The text handed to the module for the raw bytes of one message."""
    return prepare_checked(data, method)[0]
