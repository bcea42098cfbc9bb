"""Raw messages out of files, folders, Maildirs, mbox files and standard input.

Every message is handed on as the bytes it was stored with; callers decode them as UTF-8 with
replacement, as the classifier expects. Messages are produced one at a time, so an mbox of any
size is read with memory for one message.

An input file that begins with an mbox "From " envelope line is split at every further "From "
line that follows an empty line; the empty separator line is dropped and each message keeps its
own envelope line, as the messages of the training corpus do. A file that does not begin that
way is one message, whatever it holds. A message of a multi-message mbox is named
"path#n" (n counted from 1); a file holding one message is named by its path.

Folders are walked recursively in name order; names starting with a dot are skipped, and so is
the `tmp` folder of a Maildir (messages there are still being delivered).
"""
import os
import sys
from dataclasses import dataclass

ENVELOPE_PREFIX = b"From "
_EMPTY_LINES = (b"\n", b"\r\n")


@dataclass
class Message:
    source: str
    data: bytes

    def text(self):
        return decode(self.data)


def decode(data):
    """UTF-8 with replacement of invalid sequences, as raw mail is handed to the classifier."""
    return data.decode("utf-8", "replace")


def split_mbox_stream(stream, name):
    """Messages of one binary stream: a single message, or the members of an mbox."""
    first = stream.readline()
    if not first.startswith(ENVELOPE_PREFIX):
        yield Message(name, first + stream.read())
        return
    pending = None  # held back until we know whether the stream holds more than one message
    number = 0
    lines = [first]
    previous_empty = False
    for line in stream:
        if previous_empty and line.startswith(ENVELOPE_PREFIX):
            number += 1
            if pending is not None:
                yield pending
            pending = Message(f"{name}#{number}", b"".join(lines[:-1]))
            lines = []
        lines.append(line)
        previous_empty = line in _EMPTY_LINES
    if pending is None:
        yield Message(name, b"".join(lines))
        return
    yield pending
    yield Message(f"{name}#{number + 1}", b"".join(lines))


def is_maildir(path):
    return os.path.isdir(os.path.join(path, "cur")) and os.path.isdir(os.path.join(path, "new"))


def folder_files(root, on_error):
    """Regular files below a folder, recursively, in name order (see the module comment)."""
    try:
        entries = sorted(os.scandir(root), key=lambda entry: entry.name)
    except OSError as error:
        on_error(root, error_text(error))
        return
    skip_tmp = is_maildir(root)
    for entry in entries:
        if entry.name.startswith(".") or (skip_tmp and entry.name == "tmp"):
            continue
        try:
            if entry.is_dir():
                yield from folder_files(entry.path, on_error)
            elif entry.is_file():
                yield entry.path
            elif not os.path.exists(entry.path):
                on_error(entry.path, "No such file or directory (broken link)")
            else:
                on_error(entry.path, "not a regular file")
        except OSError as error:
            on_error(entry.path, error_text(error))


def error_text(error):
    """A short reason for a failed input, without the path (callers print that)."""
    if isinstance(error, OSError) and error.strerror:
        return error.strerror
    return str(error)


def file_messages(path, on_error):
    try:
        with open(path, "rb") as stream:
            yield from split_mbox_stream(stream, path)
    except OSError as error:
        on_error(path, error_text(error))


def input_messages(inputs, on_error, stdin=None):
    """Messages of every input in order; a failing input is reported through on_error(source,
    reason) and skipped. "-" names standard input."""
    for name in inputs:
        if name == "-":
            stream = stdin if stdin is not None else sys.stdin.buffer
            yield from split_mbox_stream(stream, "-")
        elif os.path.isdir(name):
            for path in folder_files(name, on_error):
                yield from file_messages(path, on_error)
        elif os.path.exists(name):
            yield from file_messages(name, on_error)
        else:
            on_error(name, "No such file or directory")
