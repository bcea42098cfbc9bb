"""Files written beside their place and renamed into it, so that a reader finds the old file
or the whole new one, never a part, and a failure leaves nothing behind."""
from __future__ import annotations

import contextlib
import errno
import os
import secrets
from collections.abc import Iterable, Iterator
from typing import BinaryIO


def create_beside(path: str) -> str:
    """A new, empty file next to path, named path.XXXXXXXX.tmp; created exclusively with the
    permissions the final file would get (the umask applies, unlike mkstemp's 0600), since a
    milter running as another user reads the renamed file."""
    while True:
        temporary = f"{path}.{secrets.token_hex(4)}.tmp"
        try:
            os.close(os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666))
            return temporary
        except FileExistsError:
            continue


def remove_quietly(paths: Iterable[str]) -> None:
    for path in paths:
        try:
            os.unlink(path)
        except OSError:
            pass


def check_creatable(path: str) -> None:
    """Raise the OSError that writing path would meet (no such folder, no permission, a full
    disk, a file size limit), now rather than after long work: a byte is written beside it and
    removed. A directory at path is refused as well."""
    if os.path.isdir(path):
        raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)
    probe = create_beside(path)
    try:
        with open(probe, "wb") as stream:
            stream.write(b"\n")
            stream.flush()
    finally:
        remove_quietly([probe])


@contextlib.contextmanager
def replacing(path: str) -> Iterator[BinaryIO]:
    """A binary stream on a new file beside path, renamed to path when the block ends well and
    removed when it does not."""
    temporary = create_beside(path)
    try:
        with open(temporary, "wb") as stream:
            yield stream
        os.replace(temporary, path)
    except BaseException:
        remove_quietly([temporary])
        raise
