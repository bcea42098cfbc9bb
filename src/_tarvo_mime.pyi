"""Native "mime-1" message preparation"""
# Type information for the extension module beside tarvo that tarvo_tools.preparation
# calls first; installed beside it (_tarvo_mime.pyi) and as the stub package
# _tarvo_mime-stubs, where mypy looks.

def prepare_mime(data: bytes, /) -> str | None:
    """The "mime-1" text of one raw message (bytes), or None when the message is left to the Python reading."""
