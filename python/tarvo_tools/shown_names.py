"""File names as one field of one line of output.

A file name may hold any byte but "/" and NUL. Printed as it is, a newline in one would start a
line of its own, which a script reading the table takes for another verdict (a file named
"x\\nspam  0.999999  /mail/important" makes a second, forged row). Such a name is written in the
shell's $'...' quoting, as ls and stat print it: it stays one field of one line, says plainly
that it was quoted, and pasted into a shell it names the same file. Every other name is printed
as it is.
"""
from __future__ import annotations

import re

# Characters that end or rewrite a line on a terminal or in a line-based reader: C0 controls,
# DEL, C1 controls (U+0085 is a line end to some readers) and the Unicode line separators.
_CONTROLS = frozenset([*range(0x20), *range(0x7F, 0xA0), 0x2028, 0x2029])
# One search instead of a look at each character: names are checked once per verdict.
_CONTROL = re.compile("[" + "".join(re.escape(chr(code)) for code in sorted(_CONTROLS)) + "]")
QUOTE_START = "$'"
# What an ASCII name is quoted for: C0 controls, DEL, and the "$" of a start like "$'".
_ASCII_QUOTED_FOR = bytes(code for code in sorted(_CONTROLS) if code < 0x80) + \
    QUOTE_START[0].encode()
_NAMED = {"\\": "\\\\", "'": "\\'", "\n": "\\n", "\t": "\\t", "\r": "\\r"}


def needs_quoting(name: str) -> bool:
    # A plain name that happens to begin like a quoted one is quoted too, so that a name shown
    # as $'...' was always quoted.
    return name.startswith(QUOTE_START) or _CONTROL.search(name) is not None


def _escaped(c: str) -> str:
    if c in _NAMED:
        return _NAMED[c]
    code = ord(c)
    if 0xDC80 <= code <= 0xDCFF:
        # A byte that was not UTF-8 (os.fsdecode's lone surrogate): \xHH gives the shell that
        # byte back.
        return f"\\x{code - 0xDC00:02x}"
    if code in _CONTROLS:
        return f"\\x{code:02x}" if code < 0x80 else f"\\u{code:04x}"
    return c


def shown_name(name: str) -> str:
    """`name` as one field of one line: as it is, or in $'...' quoting when it holds a
    control character."""
    if not needs_quoting(name):
        return name
    return QUOTE_START + "".join(_escaped(c) for c in name) + "'"


def shown_names(names: list[str]) -> list[str]:
    """shown_name of each name; one look at them all when none needs quoting, as nearly always
    (tarvo classify shows a name per verdict)."""
    # ASCII names need quoting for C0 controls, DEL or a start of "$'" only, all of which one
    # bytes.translate finds at C speed (a search for a character class goes character by
    # character). A batch with a "$" anywhere, or a name that is not ASCII, is looked at name
    # by name, at the cost of the look it replaces.
    joined = "".join(names)
    if joined.isascii():
        data = joined.encode("ascii")
        if len(data.translate(None, _ASCII_QUOTED_FOR)) == len(data):
            return list(names)
    return [shown_name(name) for name in names]
