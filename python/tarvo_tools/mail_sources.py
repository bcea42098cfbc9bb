"""Raw messages out of files, folders, Maildirs, mbox files and standard input, laid out the way
mail servers lay them out.

Every message is handed on as the bytes it was stored with. Messages are produced one at a time,
so an mbox of any size is read with memory for one message.

- A file that begins with an mbox "From " envelope line is split at every further "From " line
  that follows an empty line (mboxo and mboxrd writers quote "From " in bodies, so such a line
  starts a message); the empty separator line is dropped and each message keeps its own envelope
  line, as the messages of the training corpus do; the empty line that ends the file after its
  last member goes too. ">From " lines are left as stored. A file that does not begin that way
  is one message, whatever it holds, and so is an mbox of one message (taken whole). A message of a multi-message mbox
  is named "path#n" (n counted from 1); a file holding one message is named by its path.
- A Maildir (a folder with cur/ and new/) is read from cur/ and new/ only: tmp/ holds messages
  still being delivered, and the server's control files (dovecot-uidlist, dovecot.index*,
  dovecot-keywords, subscriptions, maildirfolder, courierimap*) are not mail. Names starting with
  a dot inside cur/ and new/ are skipped, as Maildir readers do. Its subfolders are Maildirs
  themselves: Maildir++ folders (.Junk, .Sent, .Archive.2024) and Dovecot's LAYOUT=fs folders;
  they are read after the Maildir's own messages unless the caller leaves them out. A message
  that a mail client renamed (a flag set) or moved to cur/ between the listing and the reading
  is read under its new name.
- Any other folder is walked recursively in name order; names starting with a dot are skipped.
  Links are followed, but not a link back to a folder the walk is inside (reported, as find -L
  does), which would read the same messages again at every level.
- Standard input ("-") is one message, unless the caller says it is an mbox.
- A file compressed with gzip, bzip2 or xz (known by its first bytes, not its name) is read
  through the standard library's decompressor and then as any file: a list's monthly archive
  (2019-March.txt.gz), an mbox kept as .xz, the message files of a Maildir that Dovecot's zlib
  plugin compresses. Other compressed formats (zstd, lz4, zip) are reported as not mail.

A message that is empty or not mail at all (see mail_check), or larger than MESSAGE_LIMIT, is
reported through on_error with the reason and not handed on.

The files of the inputs are read ahead by a reader thread in native code (read_ahead), which
needs no interpreter lock, so that reading overlaps the classifier's work on the messages
before them; the reader can make each message's prepared text on the way, and leaves anything
but a small regular file to the reading here. All the inputs go through one read-ahead, so
that the reader does not drain and start again at every folder named; standard input and
pipes are read in their place among them.
"""
from __future__ import annotations

import collections
import errno
import functools
import io
import itertools
import operator
import os
import stat
import sys
import time
from collections.abc import Callable, Iterable, Iterator
from dataclasses import dataclass, field
from typing import BinaryIO, Protocol, Union, cast

from .mail_check import COMPRESSED_MAGIC, compression_of, not_mail_reason
from .shown_names import shown_name

ENVELOPE_PREFIX = b"From "
# Where an envelope line follows a line feed; it opens a member when that line feed ends an empty
# line ("\n" or "\r\n" after a line's end).
_ENVELOPE_AFTER_LINE = b"\n" + ENVELOPE_PREFIX
MAILDIR_MESSAGE_FOLDERS = ("cur", "new")

# on_error(source, reason): an input, or a message of one, that is skipped and why.
OnError = Callable[[str, str], None]


# The largest message read: a larger one is skipped, reported, and never held whole. Mail servers
# refuse far smaller ones (Postfix 10 MB by default, the largest hosted limits 150 MB), so only
# what is not mail meets it: a disk image or a video in a mail folder, a device.
MESSAGE_LIMIT = 256 << 20
# Streams are read in blocks of this size (and a first line at most this long), so that a file
# without line breaks is never held whole either.
BLOCK = 1 << 20


@dataclass
class Message:
    source: str
    data: bytes
    # The message's text of the preparation the reader was asked for ("mime-1" or "mime-2"),
    # when it made it on the way (see read_ahead).
    prepared_text: str | None = field(default=None, compare=False, repr=False)
    # Known to be mail: the reader found it opening as mail does (and not compressed), so
    # only_mail need not look at it again.
    mail: bool = field(default=False, compare=False, repr=False)

    def text(self) -> str:
        return decode(self.data)


def decode(data: bytes) -> str:
    """UTF-8 with replacement of invalid sequences, as raw mail is handed to the classifier."""
    return data.decode("utf-8", "replace")


def split_mbox_stream(stream: BinaryIO, name: str, on_error: OnError,
                      limit: int = MESSAGE_LIMIT) -> Iterator[Message]:
    """Messages of one binary stream: a single message, or the members of an mbox. One larger
    than limit bytes is reported and skipped; it is never held whole, and a single message is
    not read past the limit (a disk image, /dev/zero)."""
    first = stream.readline(BLOCK)
    if not first.startswith(ENVELOPE_PREFIX):
        yield from whole_message(stream, name, on_error, limit, first)
        return
    if small_regular_file(stream):
        yield from split_mbox_bytes(first + stream.read(), name, on_error)
    else:
        blocks = itertools.chain([first], iter(lambda: stream.read(BLOCK), b""))
        yield from named_members(mbox_members(blocks, limit), name, on_error, limit)


def whole_message(stream: BinaryIO, name: str, on_error: OnError, limit: int = MESSAGE_LIMIT,
                  first: bytes = b"") -> Iterator[Message]:
    """A stream that holds one message (`first` already read from it), unless it is larger than
    limit bytes: a regular file that large is refused by its size, anything else is not read
    past the limit."""
    size = regular_file_size(stream)
    data = first + stream.read(limit + 1 - len(first)) if size is None or size <= limit \
        else None
    if data is None or len(data) > limit:
        on_error(name, too_large_reason(limit))
    else:
        yield Message(name, data)


def too_large_reason(limit: int) -> str:
    return f"larger than {limit} bytes, the largest message read"


DECOMPRESSED_FORMATS = ("gzip", "bzip2", "xz")
# Enough of a file's start to tell its format by (mail_check.COMPRESSED).
_FORMAT_BYTES = 16


def readable_compression(head: bytes) -> str | None:
    """The compressed format a file's first bytes show, when it is one read here."""
    compression = compression_of(head[:_FORMAT_BYTES])
    return compression if compression in DECOMPRESSED_FORMATS else None


class Decompressed:
    """What a decompressor reads, offering no file descriptor, so that the compressed file's
    size is never taken for the message's (regular_file_size), and reporting damaged data as an
    OSError that names the format."""

    def __init__(self, stream: BinaryIO, compression: str) -> None:
        self.compression = compression
        self.reader: io.BufferedIOBase
        if compression == "gzip":
            import gzip
            self.reader = gzip.GzipFile(fileobj=stream, mode="rb")
        elif compression == "bzip2":
            import bz2
            self.reader = bz2.BZ2File(stream)
        else:
            import lzma
            self.reader = lzma.LZMAFile(stream)

    def read(self, size: int = -1) -> bytes:
        return self.guarded(self.reader.read, size)

    def readline(self, size: int = -1) -> bytes:
        return self.guarded(self.reader.readline, size)

    def guarded(self, method: Callable[[int], bytes], size: int) -> bytes:
        try:
            return method(size)
        except MemoryError:
            raise
        except OSError as error:
            if error.errno is not None:  # the file itself failed, not its content
                raise
            reason: Exception = error
        except Exception as error:  # EOFError when cut short, zlib.error, lzma.LZMAError
            reason = error
        raise OSError(f"damaged {self.compression} data: {reason}")


def decompressed_messages(stream: BinaryIO, compression: str, name: str,
                          on_error: OnError) -> Iterator[Message]:
    """The messages of a compressed file (an mbox, or one message). Where its data is damaged
    (cut short, corrupt), the members of an mbox before the damage are handed on, the rest of
    the file is reported; a single message is reported whole."""
    count = 0
    try:
        for message in split_mbox_stream(cast(BinaryIO, Decompressed(stream, compression)), name,
                                         on_error):
            count += 1
            yield message
    except OSError as error:
        after = f" (after {count} messages of it)" if count else ""
        on_error(name, error_text(error) + after)


def file_bytes_messages(data: bytes, name: str, on_error: OnError) -> Iterator[Message]:
    """Messages of one file read whole, compressed or not."""
    compression = readable_compression(data)
    if compression is None:
        yield from split_mbox_bytes(data, name, on_error)
    else:
        yield from decompressed_messages(io.BytesIO(data), compression, name, on_error)


def split_mbox_bytes(data: bytes, name: str, on_error: OnError) -> Iterator[Message]:
    """Messages of one file read whole: a single message, or the members of an mbox."""
    if not data.startswith(ENVELOPE_PREFIX) or data.rfind(_ENVELOPE_AFTER_LINE) < 0:
        # Nothing can split, found without walking the lines: a message file that keeps its
        # envelope line, as many archives save them, is the common case. (Searched from the
        # end: the reverse search keys on the needle's line feed, rarer than its space.)
        yield Message(name, data)
        return
    yield from named_members(mbox_members(iter([data]), MESSAGE_LIMIT), name, on_error,
                             MESSAGE_LIMIT)


# A regular file up to this size is read whole before it is split; a larger one (an mbox of
# many messages), a pipe or a socket is walked line by line and never held whole. The native
# reader's bound (kWholeReadLimit, src/mailfiles/message_file.h) is the same.
WHOLE_READ = 1 << 24


def small_regular_file(stream: BinaryIO) -> bool:
    size = regular_file_size(stream)
    return size is not None and size <= WHOLE_READ


def regular_file_size(stream: BinaryIO) -> int | None:
    """The size of the regular file a stream reads; None for a pipe, a device, a BytesIO."""
    try:
        status = os.fstat(stream.fileno())
    except (AttributeError, OSError, io.UnsupportedOperation):
        return None
    return status.st_size if stat.S_ISREG(status.st_mode) else None


def is_small_regular(status: os.stat_result) -> bool:
    return stat.S_ISREG(status.st_mode) and status.st_size <= WHOLE_READ


def read_to_end(fd: int, size: int) -> bytes:
    """What is left of an open file whose size was `size` when it was looked at (it may have
    grown or shrunk since)."""
    data = os.read(fd, size + 1)
    if len(data) <= size:
        return data
    chunks = [data]
    while chunk := os.read(fd, 1 << 16):
        chunks.append(chunk)
    return b"".join(chunks)


def mbox_members(blocks: Iterator[bytes], limit: int) -> Iterator[bytes | None]:
    """The members of an mbox that `blocks` hold in turn (the first begins with its envelope
    line), without their separator lines; the last loses its own too when there are several.
    A member larger than limit bytes is None, its bytes let go as they come."""
    buffer = bytearray(next(blocks, b""))
    start = scan = 0  # the member's first byte; where the next search begins
    too_large = False
    count = 0
    while True:
        found = buffer.find(_ENVELOPE_AFTER_LINE, scan)
        if found < 0:
            block = next(blocks, None)
            if block is None:
                break
            # A match still to come lies past the searched bytes, so the member holds at least
            # all but the last few of them; of a member too large, only those few are kept (a
            # match may begin in them, and its look back needs two more).
            if too_large or len(buffer) - len(_ENVELOPE_AFTER_LINE) - start > limit:
                too_large = True
                start = max(start, len(buffer) - len(_ENVELOPE_AFTER_LINE) - 2)
            del buffer[:start]
            scan = max(0, len(buffer) - len(_ENVELOPE_AFTER_LINE) + 1)
            start = 0
            buffer += block
            continue
        if buffer[found - 1] == 0x0A:  # "\n" after a line's end: the empty line is found's
            end = found
        elif buffer[found - 2:found] == b"\n\r":  # the empty line is "\r\n"
            end = found - 1
        else:
            scan = found + 1
            continue
        count += 1
        yield None if too_large or end - start > limit else bytes(buffer[start:end])
        start = scan = found + 1
        too_large = False
    end = len(buffer)
    if count:
        end -= 1 if buffer.endswith(b"\n\n") else 2 if buffer.endswith(b"\n\r\n") else 0
    yield None if too_large or end - start > limit else bytes(buffer[start:end])


def named_members(members: Iterator[bytes | None], name: str, on_error: OnError,
                  limit: int) -> Iterator[Message]:
    """Members as messages: "name#n" when there are several, "name" for the only one; one too
    large is reported instead."""
    pending: tuple[str, bytes | None] | None = None
    number = 0
    try:
        for data in members:
            number += 1
            if pending is not None:
                yield from _handed_on(*pending, on_error, limit)
            pending = (f"{name}#{number}", data)
    except Exception:  # a damaged compressed mbox: the member before the damage was whole
        if pending is not None:
            yield from _handed_on(*pending, on_error, limit)
        raise
    if pending is not None:
        yield from _handed_on(name if number == 1 else pending[0], pending[1], on_error, limit)


def _handed_on(source: str, data: bytes | None, on_error: OnError,
               limit: int) -> Iterator[Message]:
    if data is None:
        on_error(source, too_large_reason(limit))
    else:
        yield Message(source, data)


def is_maildir(path: str) -> bool:
    return all(os.path.isdir(os.path.join(path, folder)) for folder in MAILDIR_MESSAGE_FOLDERS)


def sorted_entries(root: str, on_error: OnError) -> list[os.DirEntry[str]]:
    try:
        return sorted(os.scandir(root), key=operator.attrgetter("name"))
    except OSError as error:
        on_error(root, error_text(error))
        return []


def regular_file(entry: os.DirEntry[str], on_error: OnError) -> bool:
    """True for a regular file (links followed); other kinds are reported."""
    try:
        if entry.is_file():
            return True
        if entry.is_dir():
            return False
        if not os.path.exists(entry.path):
            on_error(entry.path, "No such file or directory (broken link)")
        else:
            on_error(entry.path, "not a regular file")
    except OSError as error:
        on_error(entry.path, error_text(error))
    return False


# The folders a walk is inside, by (device, inode), each with the path it was entered by.
Ancestors = dict[tuple[int, int], str]


def entered(root: str, ancestors: Ancestors | None, on_error: OnError) -> Ancestors | None:
    """The ancestors with root added; None, reported, when root is one of them: a link that
    leads back up would be walked again and again (twice per level for two such links)."""
    try:
        status = os.stat(root)
    except OSError as error:
        on_error(root, error_text(error))
        return None
    key = (status.st_dev, status.st_ino)
    ancestors = ancestors or {}
    if key in ancestors:
        on_error(root, f"a link back to {shown_name(ancestors[key])}, which is being read "
                       "(not read again)")
        return None
    return {**ancestors, key: root}


def maildir_files(root: str, on_error: OnError, subfolders: bool = True,
                  ancestors: Ancestors | None = None) -> Iterator[str]:
    """Message files of a Maildir: cur/ then new/, each in name order, then its subfolders."""
    inside = entered(root, ancestors, on_error)
    if inside is None:
        return
    for folder in MAILDIR_MESSAGE_FOLDERS:
        for entry in sorted_entries(os.path.join(root, folder), on_error):
            if not entry.name.startswith(".") and regular_file(entry, on_error):
                yield entry.path
    if not subfolders:
        return
    for entry in sorted_entries(root, on_error):
        if entry.name in ("cur", "new", "tmp"):
            continue
        try:
            nested = entry.is_dir() and is_maildir(entry.path)
        except OSError as error:
            on_error(entry.path, error_text(error))
            continue
        if nested:
            yield from maildir_files(entry.path, on_error, subfolders, inside)


def maildir_moved(path: str) -> str | None:
    """Where a Maildir message has gone since its folder was listed, if it has: a mail client
    renames it within cur/ when it sets a flag (NAME:2,S becomes NAME:2,RS) and moves it from
    new/ to cur/ when it first sees it. A live mailbox is read while that goes on, so a message
    is looked for by the unique part of its name before it is given up as gone."""
    folder, name = os.path.split(path)
    maildir, subfolder = os.path.split(folder)
    if subfolder not in MAILDIR_MESSAGE_FOLDERS or not is_maildir(maildir):
        return None
    moved = maildir_listing(maildir).get(name.partition(":")[0])
    return moved if moved != path else None


# Listings of Maildirs (maildir_listing) with the modification times of cur/ and new/ when they
# were made: many messages deleted while a large mailbox is read cost one listing, not one each.
_maildir_listings: dict[str, tuple[tuple[int, ...], dict[str, str]]] = {}
# A listing is kept only when its folders had not changed for this long before it was made:
# a folder's time comes from a coarse clock, so a change within the same tick as the one before
# would leave it as it was.
_SETTLED_NS = 50_000_000
_LISTINGS_KEPT = 4  # the misses of one walk come from one Maildir at a time


def maildir_listing(maildir: str) -> dict[str, str]:
    """The message paths of a Maildir by the unique part of their names, cur/ before new/."""
    try:
        stamps: tuple[int, ...] | None = tuple(
            os.stat(os.path.join(maildir, subfolder)).st_mtime_ns
            for subfolder in MAILDIR_MESSAGE_FOLDERS)
    except OSError:
        stamps = None
    kept = _maildir_listings.get(maildir)
    if stamps is not None and kept is not None and kept[0] == stamps:
        return kept[1]
    listing: dict[str, str] = {}
    for subfolder in MAILDIR_MESSAGE_FOLDERS:
        try:
            names = sorted(os.listdir(os.path.join(maildir, subfolder)))
        except OSError:
            continue
        for name in names:
            listing.setdefault(name.partition(":")[0], os.path.join(maildir, subfolder, name))
    if stamps is not None and time.time_ns() - max(stamps) > _SETTLED_NS:
        if len(_maildir_listings) >= _LISTINGS_KEPT:
            _maildir_listings.clear()
        _maildir_listings[maildir] = (stamps, listing)
    return listing


def folder_files(root: str, on_error: OnError, maildir_subfolders: bool = True,
                 ancestors: Ancestors | None = None) -> Iterator[str]:
    """Message files below a folder, recursively, in name order (see the module comment)."""
    if is_maildir(root):
        yield from maildir_files(root, on_error, maildir_subfolders, ancestors)
        return
    inside = entered(root, ancestors, on_error)
    if inside is None:
        return
    for entry in sorted_entries(root, on_error):
        if entry.name.startswith("."):
            continue
        try:
            # Asked first, as nearly every entry is a message file (known from the listing).
            is_file = entry.is_file()
            is_dir = not is_file and entry.is_dir()
        except OSError as error:
            on_error(entry.path, error_text(error))
            continue
        if is_file:
            yield entry.path
        elif is_dir:
            yield from folder_files(entry.path, on_error, maildir_subfolders, inside)
        elif regular_file(entry, on_error):  # reports what it is not
            yield entry.path


def error_text(error: Exception) -> str:
    """A short reason for a failed input, without the path (callers print that)."""
    if isinstance(error, OSError) and error.strerror:
        return error.strerror
    return str(error)


def file_messages(path: str, on_error: OnError, follow_move: bool = True) -> Iterator[Message]:
    try:
        # Opened without a buffered reader and read in one call when small: a folder of
        # message files is mostly this.
        try:
            fd = os.open(path, os.O_RDONLY | getattr(os, "O_CLOEXEC", 0))
        except FileNotFoundError:
            moved = maildir_moved(path) if follow_move else None
            if moved is None:
                raise
            yield from file_messages(moved, on_error, follow_move=False)
            return
        try:
            status = os.fstat(fd)
        except OSError:
            os.close(fd)
            raise
        if is_small_regular(status):
            try:
                data = read_to_end(fd, status.st_size)
            finally:
                os.close(fd)
            yield from file_bytes_messages(data, path, on_error)
            return
        try:
            stream = os.fdopen(fd, "rb")
        except BaseException:
            os.close(fd)  # a folder, say: fdopen refuses it and leaves the descriptor open
            raise
        with stream:
            compression = readable_compression(stream.peek(_FORMAT_BYTES))
            if compression is None:
                yield from split_mbox_stream(stream, path, on_error)
            else:
                yield from decompressed_messages(stream, compression, path, on_error)
    except OSError as error:
        on_error(path, error_text(error))


# The files the walk names are handed to the reader thread this many at a time, and their
# outcomes taken back as many at a time; the first lots are smaller, so that the caller starts
# soon. LOTS_AHEAD lots are handed over beyond the one the caller works on, so that the thread
# reads on through the caller's work.
READ_AHEAD = 256
FIRST_READ_AHEAD = 16
LOTS_AHEAD = 2

# What the native reader says of one file: (kind, payload, prepared text or None).
FileOutcome = tuple[int, Union[bytes, int, None], Union[str, None]]
# _MAIL: one message, as _ONE_MESSAGE, that opens as mail does (mail_check's quick rule).
_ONE_MESSAGE, _SEVERAL, _OTHER, _FAILED, _MAIL = 0, 1, 2, 3, 4


class FileReader(Protocol):
    """The native reader (_tarvo_mime.MessageFileReader): a thread of its own reads the files
    submitted, in order, without the interpreter lock."""

    def submit(self, paths: list[bytes], /) -> None: ...
    def results(self, count: int, /) -> list[FileOutcome]: ...
    def close(self) -> None: ...


def _native_reader() -> Callable[[str | None], FileReader] | None:
    try:
        from _tarvo_mime import MessageFileReader
    except ImportError:
        return None
    return MessageFileReader


NATIVE_READER = _native_reader()


# What a walk names, in order: a file for the reader, or a reading to run in its place (standard
# input, a pipe): the reader must never open a pipe, which would take it from its writer.
Walked = Union[str, Callable[[], Iterator[Message]]]
# A walk: the things to read, reporting what it cannot walk through on_error as it goes.
Walk = Callable[[OnError], Iterator[Walked]]


def walked_messages(walk: Walk, on_error: OnError,
                    prepare_as: str | None = None) -> Iterator[Message]:
    """The messages of what `walk(on_error)` names, in order (see read_ahead)."""
    if NATIVE_READER is None:
        for item in walk(on_error):
            yield from file_messages(item, on_error) if isinstance(item, str) else item()
        return
    yield from read_ahead(walk, on_error, NATIVE_READER(prepare_as))


def read_ahead(walk: Walk, on_error: OnError, reader: FileReader) -> Iterator[Message]:
    """Messages of what a walk names, the files read ahead by the reader's thread (with their
    prepared texts when it prepares them). What the walk reports comes out where it fell among
    the messages, readings run in place come out there too, and a file the reader leaves (a
    pipe, a large mbox) is read here as file_messages reads it. The reader is closed at the
    end, or when the caller stops early."""
    walked: list[Walked | tuple[str, str]] = []
    paths = walk(lambda source, reason: walked.append((source, reason)))
    lot = FIRST_READ_AHEAD
    lots: collections.deque[list[Walked | tuple[str, str]]] = collections.deque()

    def hand_over() -> None:
        nonlocal walked, lot
        count = 0
        for path in paths:
            walked.append(path)
            count += 1
            if count == lot:
                break
        if walked:
            reader.submit([os.fsencode(item) for item in walked if isinstance(item, str)])
            lots.append(walked)
        walked = []
        lot = min(2 * lot, READ_AHEAD)

    try:
        for _ in range(1 + LOTS_AHEAD):
            hand_over()
        while lots:
            items = lots.popleft()
            hand_over()
            outcomes = iter(reader.results(sum(isinstance(item, str) for item in items)))
            for item in items:
                if isinstance(item, str):
                    outcome = next(outcomes)
                    kind, payload, text = outcome
                    # Nearly every file: one message, mail; made here without a generator's
                    # frame, as outcome_messages would make it.
                    if kind == _MAIL and isinstance(payload, bytes) \
                            and not payload.startswith(COMPRESSED_MAGIC):
                        yield Message(item, payload, text, mail=True)
                    else:
                        yield from outcome_messages(item, outcome, on_error)
                elif isinstance(item, tuple):
                    on_error(*item)
                else:
                    yield from item()
    finally:
        reader.close()


def outcome_messages(path: str, outcome: FileOutcome, on_error: OnError) -> Iterator[Message]:
    kind, payload, text = outcome
    if kind in (_ONE_MESSAGE, _MAIL) and isinstance(payload, bytes):
        # (read_ahead hands on a _MAIL message itself unless it opens as a compressed format)
        if readable_compression(payload) is None:
            yield Message(path, payload, text)
        else:
            yield from file_bytes_messages(payload, path, on_error)
    elif kind == _SEVERAL and isinstance(payload, bytes):
        yield from split_mbox_bytes(payload, path, on_error)
    elif kind == _FAILED and isinstance(payload, int):
        moved = maildir_moved(path) if payload == errno.ENOENT else None
        if moved is None:
            on_error(path, os.strerror(payload))
        else:
            yield from file_messages(moved, on_error, follow_move=False)
    else:
        yield from file_messages(path, on_error)


def stream_messages(stream: BinaryIO, name: str, mbox: bool,
                    on_error: OnError) -> Iterator[Message]:
    if mbox:
        yield from split_mbox_stream(stream, name, on_error)
    else:
        yield from whole_message(stream, name, on_error)


def input_walk(inputs: Iterable[str], on_error: OnError, stdin: BinaryIO | None = None,
               stdin_mbox: bool = False, maildir_subfolders: bool = True) -> Walk:
    """The walk of the inputs: folders listed, regular files named, anything else (standard
    input, a pipe) a reading in place that reports through on_error."""
    def walk(report: OnError) -> Iterator[Walked]:
        for name in inputs:
            if name == "-":
                stream = stdin if stdin is not None else sys.stdin.buffer
                yield functools.partial(stream_messages, stream, "-", stdin_mbox, on_error)
            elif os.path.isdir(name):
                yield from folder_files(name, report, maildir_subfolders)
            elif regular_path(name):
                yield name
            elif os.path.exists(name):
                yield functools.partial(file_messages, name, on_error)
            else:
                report(name, "No such file or directory")

    return walk


def regular_path(path: str) -> bool:
    """Whether a path names a regular file (links followed); False when it cannot be looked
    at, which the reading in place then reports."""
    try:
        return stat.S_ISREG(os.stat(path).st_mode)
    except (OSError, ValueError):
        return False


def only_mail(messages: Iterable[Message], on_error: OnError) -> Iterator[Message]:
    """The messages that are mail; one that is empty or not mail is reported through
    on_error(source, reason) and skipped."""
    for message in messages:
        reason = None if message.mail else not_mail_reason(message.data)
        if reason is None:
            yield message
        else:
            on_error(message.source, reason)


def file_mail(path: str, on_error: OnError) -> Iterator[Message]:
    """The mail messages of one file (see only_mail)."""
    return only_mail(file_messages(path, on_error), on_error)


def input_messages(inputs: Iterable[str], on_error: OnError, stdin: BinaryIO | None = None,
                   stdin_mbox: bool = False, maildir_subfolders: bool = True,
                   prepare_as: str | None = None) -> Iterator[Message]:
    """Messages of every input in order; a failing input, and one that is empty or not mail,
    is reported through on_error(source, reason) and skipped. "-" names standard input: one
    message, or an mbox when stdin_mbox is true. prepare_as ("mime-1" or "mime-2"): give
    messages read from folders their text of that preparation where the reader can make it on
    the way (Message.prepared_text)."""
    return walked_mail(input_walk(inputs, on_error, stdin, stdin_mbox, maildir_subfolders),
                       on_error, prepare_as)


def walked_mail(walk: Walk, on_error: OnError, prepare_as: str | None = None) -> Iterator[Message]:
    """The mail messages of what a walk names, in order (see walked_messages and only_mail)."""
    return only_mail(walked_messages(walk, on_error, prepare_as), on_error)
