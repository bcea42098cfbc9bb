"""What the sender of a message wrote, as opposed to what their mail program and the servers on
the way added: its subject and its body, without the part headers and boundary lines of the
body.

Training chooses vocabularies by it: a term is kept when it occurs mostly in this text. The
header block is the sending program's, the collection's and the period's: plain 2002 mail from
Unix mail readers carried no MIME fields while its spam did, ham from today's Outlook and Gmail
carries them all; every list writes its own fields, every collector its relays and mailbox
names; field order and address forms differ by program. Terms such as "encoding 8bit",
"charset iso", a date or the bigram across "From" and "To" told the training's collections
apart and marked new personal mail spam (docs/training.md has the figures). The module is still
handed the whole message, and a kept term counts wherever it occurs.

Part headers are found as lines that start like a MIME field anywhere in the body, not by
following the boundaries: the text only feeds a count of where terms occur, and a line of
prose that opens with "Content-Type:" is rare enough not to matter there.
"""
from __future__ import annotations

import re

from . import trace_fields

_SUBJECT = re.compile(r"subject[ \t]*:", re.IGNORECASE)

# A MIME field of a part, with its continuation lines.
_MIME_FIELD = re.compile(
    r"^(?:content-[a-z-]*|mime-version)[ \t]*:[^\n]*\n(?:[ \t][^\n]*\n)*",
    re.IGNORECASE | re.MULTILINE)

# A boundary line: two dashes and a token of at least six characters ("-- " before a signature
# is not one).
_BOUNDARY_LINE = re.compile(r"^--[^\s]{6,}[ \t\r]*\n", re.MULTILINE)


def written_text(text: str) -> str:
    """The subject field and the body, without MIME fields and boundary lines."""
    text = trace_fields.without_header_fields(text, lambda line: not _SUBJECT.match(line))
    return _BOUNDARY_LINE.sub("", _MIME_FIELD.sub("", text))
