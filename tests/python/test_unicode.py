"""Unicode tables and lowercasing against independent implementations.

The core's tables come from Unicode 15.0; this interpreter's unicodedata and
str.lower() are Unicode 14.0 (Python 3.11), so comparisons cover the code points
assigned in 14.0, which keep their meaning in 15.0. Binary properties are
compared with the `regex` module's \\p{...} classes (the only independent
source of Alphabetic, Cased, Case_Ignorable and the like at hand); general
categories with unicodedata, which is CPython's own copy of the database.
"""
import pathlib
import shutil
import subprocess
import sys
import unicodedata

import numpy as np
import pytest
import regex

REPO = pathlib.Path(__file__).resolve().parents[2]
UCD = pathlib.Path("/usr/share/unicode")
GENERATOR = REPO / "tools" / "gen_unicode_tables.py"

SIGMA = "\u03a3"
BINARY_PROPERTIES = ["White_Space", "Alphabetic", "Uppercase", "Lowercase", "Cased",
                     "Case_Ignorable", "Join_Control"]
CATEGORIES = ["Nd", "Nl", "No", "Mn", "Mc", "Me", "Pc"]

# Code points whose binary properties the regex module reports from a later
# Unicode version than 15.0: (property, first, last). In 16.0 the combining
# Latin small letters became Alphabetic, U+0295 became Lo (so no longer
# Lowercase or Cased), and U+1171E became Mc (so no longer Case_Ignorable).
CHANGED_AFTER_15 = [
    ("Alphabetic", 0x0363, 0x036F),
    ("Alphabetic", 0x1DD3, 0x1DE6),
    ("Lowercase", 0x0295, 0x0295),
    ("Cased", 0x0295, 0x0295),
    ("Case_Ignorable", 0x1171E, 0x1171E),
]


@pytest.fixture(scope="module")
def assigned():
    """Code points assigned in this interpreter's Unicode (so also in 15.0), no surrogates."""
    return [cp for cp in range(0x110000) if unicodedata.category(chr(cp)) not in ("Cn", "Cs")]


def lowercase(driver, text):
    return driver("text_lowercase_driver", input=text.encode("utf-8")).stdout.decode("utf-8")


def assert_lines_equal(got, expected, what):
    got_lines, expected_lines = got.split("\n"), expected.split("\n")
    assert len(got_lines) == len(expected_lines), what
    wrong = [(e, g) for g, e in zip(got_lines, expected_lines) if g != e]
    assert not wrong, f"{len(wrong)} {what} differ from str.lower(), first (expected, got): " + \
        ", ".join(f"({e!r}, {g!r})" for e, g in wrong[:5])


def test_every_code_point_lowercases_like_python(driver, assigned):
    # One character per line: LF is neither cased nor case-ignorable, so each
    # line is lowercased as if alone.
    text = "\n".join(map(chr, assigned))
    assert_lines_equal(lowercase(driver, text), text.lower(), "code points")


@pytest.mark.parametrize("template", [
    "{c}\u03a3",         # capital sigma final iff c is Cased and not Case_Ignorable
    "\u0391{c}\u03a3",   # ... iff c is Cased or Case_Ignorable (alpha before it is cased)
    "A{c}\u03a3",        # same, with an ASCII run before
    "a\u03a3{c}",        # not final iff c is Cased and not Case_Ignorable
    "\u0391\u03a3{c}A",  # not final iff c is Cased or Case_Ignorable
])
def test_sigma_context_of_every_code_point(driver, assigned, template):
    text = "\n".join(template.format(c=chr(cp)) for cp in assigned)
    assert_lines_equal(lowercase(driver, text), text.lower(), f"contexts {template!r}")


def test_lowercase_keeps_nul_and_long_mixed_text(driver):
    text = ("ΟΔΥΣΣΕΥΣ\0İstanbul ΣΑΣ. \U00010400\U00010401 \0" * 500) + "ΤΕΛΟΣ"
    assert lowercase(driver, text) == text.lower()


@pytest.fixture(scope="module")
def flags(driver):
    dump = driver("text_properties_driver").stdout
    assert len(dump) == 2 * 0x110000
    return np.frombuffer(dump, dtype="<u2")


@pytest.fixture(scope="module")
def all_scalars():
    """Every Unicode scalar value as one string, and its code points."""
    cps = np.array([cp for cp in range(0x110000) if not 0xD800 <= cp <= 0xDFFF])
    return "".join(map(chr, cps)), cps


def regex_mask(pattern, all_scalars):
    text, cps = all_scalars
    mask = np.zeros(0x110000, dtype=bool)
    mask[cps[[m.start() for m in regex.finditer(pattern, text)]]] = True
    return mask


@pytest.mark.parametrize("bit, name", list(enumerate(BINARY_PROPERTIES)))
def test_binary_property_matches_regex_module(flags, assigned, all_scalars, bit, name):
    compared = np.zeros(0x110000, dtype=bool)
    compared[assigned] = True
    expected = regex_mask(rf"\p{{{name}}}", all_scalars)
    got = (flags >> bit) & 1 == 1
    changed = np.zeros(0x110000, dtype=bool)
    for prop, first, last in CHANGED_AFTER_15:
        if prop == name:
            changed[first:last + 1] = True
    differ = np.nonzero((got != expected) & compared)[0]
    assert list(differ) == list(np.nonzero(changed)[0]), \
        f"{name} differs at " + " ".join(f"U+{cp:04X}" for cp in differ[:20])


@pytest.mark.parametrize("bit, category", [(7 + i, c) for i, c in enumerate(CATEGORIES)])
def test_general_category_flags_match_unicodedata(flags, assigned, bit, category):
    expected = np.zeros(0x110000, dtype=bool)
    expected[[cp for cp in assigned if unicodedata.category(chr(cp)) == category]] = True
    compared = np.zeros(0x110000, dtype=bool)
    compared[assigned] = True
    differ = np.nonzero((((flags >> bit) & 1 == 1) != expected) & compared)[0]
    assert not len(differ), \
        f"{category} differs at " + " ".join(f"U+{cp:04X}" for cp in differ[:20])


def test_unassigned_code_points_have_no_flags(flags, all_scalars):
    # regex knows a later Unicode: what is unassigned there was unassigned in 15.0.
    unassigned = regex_mask(r"\p{Cn}", all_scalars)
    unassigned[0xD800:0xE000] = True  # surrogates carry no flags either
    assert not flags[unassigned].any()


needs_ucd = pytest.mark.skipif(
    not (UCD / "UnicodeData.txt").exists(),
    reason=f"Unicode data files not found at {UCD} (apt install unicode-data)")


def run_generator(*args):
    return subprocess.run([sys.executable, str(GENERATOR), *args], capture_output=True, text=True)


@needs_ucd
def test_committed_tables_are_up_to_date():
    result = run_generator("--check")
    assert result.returncode == 0, result.stderr


def copy_ucd(tmp_path):
    for name in ["DerivedCoreProperties.txt", "PropList.txt", "UnicodeData.txt",
                 "SpecialCasing.txt", "DerivedAge.txt"]:
        shutil.copy(UCD / name, tmp_path / name)
    return tmp_path


@needs_ucd
@pytest.mark.parametrize("file, edit, message", [
    ("PropList.txt", lambda s: s.replace("PropList-15.0.0", "PropList-15.1.0", 1),
     "expected Unicode 15.0.0"),
    # U+2FFC was assigned in 15.1.
    ("UnicodeData.txt", lambda s: s + "2FFC;IDEOGRAPHIC DESCRIPTION CHARACTER;So;0;ON;;;;;N;;;;;\n",
     "UnicodeData.txt is not Unicode 15.0.0"),
])
def test_generator_refuses_other_unicode_versions(tmp_path, file, edit, message):
    ucd = copy_ucd(tmp_path)
    (ucd / file).write_text(edit((ucd / file).read_text(encoding="utf-8")), encoding="utf-8")
    result = run_generator("--ucd", str(ucd), "--output", str(tmp_path / "out.cpp"))
    assert result.returncode != 0
    assert message in result.stderr
    assert not (tmp_path / "out.cpp").exists()


@needs_ucd
def test_check_reports_a_stale_file(tmp_path):
    stale = tmp_path / "unicode_tables.cpp"
    stale.write_text((REPO / "src" / "text" / "unicode_tables.cpp").read_text() + "// edited\n")
    result = run_generator("--check", "--output", str(stale))
    assert result.returncode == 1
    assert "stale" in result.stderr
