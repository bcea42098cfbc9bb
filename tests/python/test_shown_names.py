"""File names as one field of one output line: which are quoted, and how."""
import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "python"))
from tarvo_tools import shown_names  # noqa: E402


def test_every_character_that_breaks_a_line_and_no_other_makes_a_name_quoted():
    # The check is one search over the name; it must find exactly the characters listed, the
    # ones a character class gets wrong when built carelessly ("\\", "]", "-", "^") included.
    # Names shown together are looked at together first, and must come out the same.
    names = [f"a{chr(code)}b" for code in range(0x110000)]
    quoted = [code for code, name in enumerate(names) if shown_names.needs_quoting(name)]
    assert quoted == sorted(shown_names._CONTROLS)
    lots = [names[start:start + 4096] for start in range(0, len(names), 4096)]
    lots += [["/mail/plain", name] for name in names[:0x80]]  # ASCII lots take a way of their own
    for lot in lots:
        assert shown_names.shown_names(lot) == [shown_names.shown_name(name) for name in lot]


@pytest.mark.parametrize("name, shown", [
    ("/mail/plain café.eml", "/mail/plain café.eml"),
    ("/mail/x\nspam  0.999999  forged", "$'/mail/x\\nspam  0.999999  forged'"),
    ("/mail/del\x7f it's\u2029", "$'/mail/del\\x7f it\\'s\\u2029'"),
    ("/mail/\udcff\\\x85", "$'/mail/\\xff\\\\\\u0085'"),
    ("$'looks quoted'", "$'$\\'looks quoted\\''"),
])
def test_names_are_shown_as_is_or_quoted_for_the_shell(name, shown):
    assert shown_names.shown_name(name) == shown


@pytest.mark.parametrize("names", [
    ["/mail/a.eml", "/mail/b.eml"],
    ["/mail/a.eml", "/mail/x\nspam  0.999999  forged", "/mail/b.eml"],
    ["$'looks quoted'", "/mail/b.eml"],
    ["/mail/a.eml", "$'looks quoted'"],
    ["/mail/$'only a folder looks quoted/a.eml"],  # a false alarm of the joined search
    ["/mail/a", "\u2028"],
    ["/mail/no break\u00a0space", "/mail/\udcff"],  # not printable, not quoted for
    [],
])
def test_names_shown_together_are_shown_as_one_by_one(names):
    assert shown_names.shown_names(names) == [shown_names.shown_name(name) for name in names]
