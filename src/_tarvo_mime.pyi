"""Native "mime-1" message preparation and message file reading"""
# Type information for the extension module beside tarvo that tarvo_tools.preparation
# calls first; installed beside it (_tarvo_mime.pyi) and as the stub package
# _tarvo_mime-stubs, where mypy looks.

def prepare_mime(data: bytes, /) -> str | None:
    """The "mime-1" text of one raw message (bytes), or None when the message is left to the Python reading."""

def read_message_files(paths: list[bytes], prepare: bool, /) -> list[tuple[int, bytes | int | None, str | None]]:
    """Reads message files without the interpreter lock: for each, (0, data, text) for a file that is one message (text: its "mime-1" text when prepare is true and the native reading takes it, else None), (1, data, None) for one that may hold several mbox members, (2, None, None) for one that is not a regular file of at most 16 MiB, (3, errno, None) when reading it failed."""
