"""File names as one field of one output line: which are quoted, and how."""
import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "python"))
from tarvo_tools import shown_names  # noqa: E402


def test_every_character_that_breaks_a_line_and_no_other_makes_a_name_quoted():
    # The check is one search over the name; it must find exactly the characters listed, the
    # ones a character class gets wrong when built carelessly ("\\", "]", "-", "^") included.
    quoted = [code for code in range(0x110000)
              if shown_names.needs_quoting(f"a{chr(code)}b")]
    assert quoted == sorted(shown_names._CONTROLS)


@pytest.mark.parametrize("name, shown", [
    ("/mail/plain café.eml", "/mail/plain café.eml"),
    ("/mail/x\nspam  0.999999  forged", "$'/mail/x\\nspam  0.999999  forged'"),
    ("/mail/del\x7f it's\u2029", "$'/mail/del\\x7f it\\'s\\u2029'"),
    ("/mail/\udcff\\\x85", "$'/mail/\\xff\\\\\\u0085'"),
    ("$'looks quoted'", "$'$\\'looks quoted\\''"),
])
def test_names_are_shown_as_is_or_quoted_for_the_shell(name, shown):
    assert shown_names.shown_name(name) == shown
