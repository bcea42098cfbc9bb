"""Native "mime-1" message preparation and message file reading"""
# Type information for the extension module beside tarvo that tarvo_tools.preparation
# calls first; installed beside it (_tarvo_mime.pyi) and as the stub package
# _tarvo_mime-stubs, where mypy looks.

def prepare_mime(data: bytes, /) -> str | None:
    """The "mime-1" text of one raw message (bytes), or None when the message is left to the Python reading."""

def without_verdicts(text: str, /) -> str:
    """The text (str) without the verdicts of spam and virus filters in its top header block ("mime-2" preparation); the text itself when it holds none."""

class MessageFileReader:
    """Reads message files ahead of the caller on a thread of its own, which needs no interpreter lock; with preparation "mime-1" or "mime-2" (not None) it also makes each message's text of that preparation."""

    def __init__(self, preparation: str | None, /) -> None: ...
    def submit(self, paths: list[bytes], /) -> None:
        """Queues message files (paths as bytes, a list) to be read in order by the reader's thread."""
    def results(self, count: int, /) -> list[tuple[int, bytes | int | None, str | None]]:
        """The outcomes of the next count files submitted, in order: (0, data, text) for a file that is one message (text: its text of the reader's preparation when the native reading takes it, else None), (4, data, text) for one message that opens as mail does (a header field's name and colon, after an envelope line or not, within its first 16 KiB), (1, data, None) for one that may hold several mbox members, (2, None, None) for one left to the Python reading (not a regular file of at most 16 MiB), (3, errno, None) when reading it failed."""
    def close(self) -> None:
        """Stops the reader's thread; files not taken are dropped."""
