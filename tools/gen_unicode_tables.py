#!/usr/bin/env python3
"""Writes src/text/unicode_tables.cpp from the Unicode Character Database.

Reads DerivedCoreProperties.txt, PropList.txt, UnicodeData.txt, SpecialCasing.txt
and DerivedAge.txt (Debian package unicode-data, /usr/share/unicode) and encodes,
for every code point, its property flags and its full lowercase mapping as the
two-level table laid out in src/text/unicode_tables.h.

    tools/gen_unicode_tables.py            regenerate the committed file
    tools/gen_unicode_tables.py --check    exit 1 if the committed file is stale

The Unicode version is pinned: other data fails with a clear message, because
a silent upgrade would change the lowercase forms and features that trained
models were built on.
"""
import argparse
import pathlib
import re
import sys

from generated_file import write_or_check  # beside this file

UNICODE_VERSION = "15.0.0"
REPO = pathlib.Path(__file__).resolve().parents[1]
DEFAULT_UCD = pathlib.Path("/usr/share/unicode")
DEFAULT_OUTPUT = REPO / "src" / "text" / "unicode_tables.cpp"
COMMAND = "tools/gen_unicode_tables.py"

CODE_POINT_LIMIT = 0x110000
BLOCK_SHIFT = 7  # must equal kBlockShift in src/text/unicode_tables.h
BLOCK_SIZE = 1 << BLOCK_SHIFT

# Bit order of PropertyFlag in src/text/unicode_properties.h.
BINARY_PROPERTIES = [
    ("White_Space", "PropList.txt"),
    ("Alphabetic", "DerivedCoreProperties.txt"),
    ("Uppercase", "DerivedCoreProperties.txt"),
    ("Lowercase", "DerivedCoreProperties.txt"),
    ("Cased", "DerivedCoreProperties.txt"),
    ("Case_Ignorable", "DerivedCoreProperties.txt"),
    ("Join_Control", "PropList.txt"),
]
CATEGORY_FLAGS = ["Nd", "Nl", "No", "Mn", "Mc", "Me", "Pc"]


class DataError(Exception):
    pass


def data_lines(path):
    """(fields, line number) of each data line, comments stripped."""
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip()
            if line:
                yield [field.strip() for field in line.split(";")], number


def code_point_range(text):
    first, _, last = text.partition("..")
    return int(first, 16), int(last or first, 16)


def check_version(path):
    """Versioned UCD files name their version on the first line."""
    with open(path, encoding="utf-8") as f:
        first = f.readline().strip()
    expected = f"# {path.stem}-{UNICODE_VERSION}.txt"
    if first != expected:
        raise DataError(f"{path}: expected Unicode {UNICODE_VERSION} data "
                        f"(first line {expected!r}), found {first!r}")


def read_binary_properties(ucd, wanted):
    """{property name: set of code points} for the wanted names of one file."""
    path = ucd / wanted[0][1]
    check_version(path)
    names = {name for name, _ in wanted}
    sets = {name: set() for name in names}
    for fields, _ in data_lines(path):
        if fields[1] in names:
            first, last = code_point_range(fields[0])
            sets[fields[1]].update(range(first, last + 1))
    for name in names:
        if not sets[name]:
            raise DataError(f"{path}: property {name} not found")
    return sets


def read_unicode_data(ucd):
    """(general category per code point, simple lowercase mapping dict)."""
    path = ucd / "UnicodeData.txt"
    category = ["Cn"] * CODE_POINT_LIMIT
    lowercase = {}
    range_start = None
    for fields, number in data_lines(path):
        if len(fields) != 15:
            raise DataError(f"{path}:{number}: expected 15 fields")
        cp = int(fields[0], 16)
        name = fields[1]
        # Large blocks are given as a "<..., First>" line and a "<..., Last>" line.
        if name.endswith(", First>"):
            range_start = cp
            continue
        if name.endswith(", Last>"):
            if range_start is None:
                raise DataError(f"{path}:{number}: range end without a start")
            for c in range(range_start, cp + 1):
                category[c] = fields[2]
            range_start = None
            continue
        category[cp] = fields[2]
        if fields[13]:
            lowercase[cp] = int(fields[13], 16)
    return category, lowercase


def read_special_lowercase(ucd):
    """Unconditional lowercase mappings of SpecialCasing.txt: {cp: tuple}.

    Entries with a condition (Final_Sigma, language-specific rules) are left
    out; Final_Sigma is applied by the lowercasing code itself.
    """
    path = ucd / "SpecialCasing.txt"
    check_version(path)
    special = {}
    for fields, _ in data_lines(path):
        cp = int(fields[0], 16)
        condition = fields[4] if len(fields) > 4 else ""
        if condition:
            continue
        special[cp] = tuple(int(x, 16) for x in fields[1].split())
    return special


def check_unicode_data_version(ucd, category, noncharacters):
    """UnicodeData.txt has no version line: it must assign exactly the code
    points that DerivedAge.txt of the pinned version lists."""
    path = ucd / "DerivedAge.txt"
    check_version(path)
    listed = set()
    for fields, _ in data_lines(path):
        first, last = code_point_range(fields[0])
        listed.update(range(first, last + 1))
    assigned = {cp for cp in range(CODE_POINT_LIMIT) if category[cp] != "Cn"}
    differ = assigned ^ (listed - noncharacters)
    if differ:
        raise DataError(f"{ucd / 'UnicodeData.txt'} is not Unicode {UNICODE_VERSION}: "
                        f"{len(differ)} code points differ from DerivedAge.txt, "
                        f"first U+{min(differ):04X}")


def expected_flags(cp, sets, category):
    flags = 0
    for bit, (name, _) in enumerate(BINARY_PROPERTIES):
        if cp in sets[name]:
            flags |= 1 << bit
    if category[cp] in CATEGORY_FLAGS:
        flags |= 1 << (len(BINARY_PROPERTIES) + CATEGORY_FLAGS.index(category[cp]))
    return flags


def full_lowercase(cp, simple, special):
    if cp in special:
        return special[cp]
    return (simple.get(cp, cp),)


def load(ucd):
    sets = read_binary_properties(ucd, [p for p in BINARY_PROPERTIES if p[1] == "PropList.txt"])
    sets.update(read_binary_properties(
        ucd, [p for p in BINARY_PROPERTIES if p[1] == "DerivedCoreProperties.txt"]))
    noncharacters = read_binary_properties(
        ucd, [("Noncharacter_Code_Point", "PropList.txt")])["Noncharacter_Code_Point"]
    category, simple = read_unicode_data(ucd)
    check_unicode_data_version(ucd, category, noncharacters)
    special = read_special_lowercase(ucd)
    flags = [expected_flags(cp, sets, category) for cp in range(CODE_POINT_LIMIT)]
    lower = [full_lowercase(cp, simple, special) for cp in range(CODE_POINT_LIMIT)]
    return flags, lower


class Tables:
    """The encoded tables: records, expansions, blocks and block index."""

    def __init__(self, flags, lower):
        self.expansions = []
        expansion_at = {}
        keys = []
        for cp in range(CODE_POINT_LIMIT):
            mapped = lower[cp]
            if len(mapped) == 1:
                keys.append((flags[cp], mapped[0] - cp, 0, 0))
                continue
            if mapped not in expansion_at:
                expansion_at[mapped] = len(self.expansions)
                self.expansions.extend(mapped)
            keys.append((flags[cp], 0, expansion_at[mapped], len(mapped)))
        empty = (0, 0, 0, 0)
        self.records = [empty] + sorted(set(keys) - {empty})
        record_id = {key: i for i, key in enumerate(self.records)}
        block_id = {}
        self.blocks = []
        self.block_index = []
        for start in range(0, CODE_POINT_LIMIT, BLOCK_SIZE):
            block = tuple(record_id[k] for k in keys[start:start + BLOCK_SIZE])
            if block not in block_id:
                block_id[block] = len(self.blocks)
                self.blocks.append(block)
            self.block_index.append(block_id[block])
        for what, count in [("records", len(self.records)), ("blocks", len(self.blocks)),
                            ("expansion code points", len(self.expansions))]:
            if count > 256:
                raise DataError(f"{count} {what} do not fit the 8-bit indexes of "
                                "src/text/unicode_tables.h; widen them")

    def lookup(self, cp):
        """Flags and lowercase mapping of cp, read back from the tables."""
        block = self.blocks[self.block_index[cp >> BLOCK_SHIFT]]
        flags, delta, start, length = self.records[block[cp & (BLOCK_SIZE - 1)]]
        if length:
            return flags, tuple(self.expansions[start:start + length])
        return flags, (cp + delta,)

    def sizes(self):
        return [("kBlockIndex", len(self.block_index)),
                ("kBlocks", len(self.blocks) * BLOCK_SIZE),
                ("kRecords", len(self.records) * 8),
                ("kLowercaseExpansions", len(self.expansions) * 4)]


def verify(tables, flags, lower):
    for cp in range(CODE_POINT_LIMIT):
        got = tables.lookup(cp)
        if got != (flags[cp], lower[cp]):
            raise DataError(f"table mismatch at U+{cp:04X}: {got} != {(flags[cp], lower[cp])}")
    # Anchors that the lowercasing code and its callers rely on.
    anchors = {0x0130: (0x69, 0x307), 0x03A3: (0x3C3,), 0x10400: (0x10428,), 0x0041: (0x61,)}
    for cp, mapped in anchors.items():
        if lower[cp] != mapped:
            raise DataError(f"U+{cp:04X} lowercases to {lower[cp]}, expected {mapped}")


def wrap(values, width=100):
    lines, line = [], "   "
    for v in values:
        item = f" {v},"
        if len(line) + len(item) > width:
            lines.append(line)
            line = "   "
        line += item
    lines.append(line)
    return lines


def render(tables):
    out = [
        f"// Generated by {COMMAND} from the Unicode Character Database {UNICODE_VERSION}."
        " Do not edit by hand: run `make regen`.",
        "//",
        "// Property flags and full lowercase mappings of every code point; the",
        "// layout is described in unicode_tables.h.",
        '#include "text/unicode_tables.h"',
        "",
        "namespace tarvo::unicode::tables {",
        "",
        f"static_assert(kBlockShift == {BLOCK_SHIFT}, \"regenerate with {COMMAND}\");",
        "",
        f"const CharacterRecord kRecords[{len(tables.records)}] = {{",
    ]
    for flags, delta, start, length in tables.records:
        out.append(f"    {{{delta}, 0x{flags:04x}, {start}, {length}}},")
    out += ["};", "", f"const char32_t kLowercaseExpansions[{max(1, len(tables.expansions))}] = {{"]
    out += wrap(f"0x{cp:04x}" for cp in tables.expansions or [0])
    out += ["};", "", "const std::uint8_t kBlockIndex[kCodePointLimit >> kBlockShift] = {"]
    out += wrap(tables.block_index)
    out += ["};", "", f"const std::uint8_t kBlocks[{len(tables.blocks)}][kBlockSize] = {{"]
    for i, block in enumerate(tables.blocks):
        out.append(f"    {{  // {i}")
        out += ["  " + line for line in wrap(block, 98)]
        out.append("    },")
    out += ["};", "", "}  // namespace tarvo::unicode::tables", ""]
    return "\n".join(out)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--ucd", type=pathlib.Path, default=DEFAULT_UCD,
                        help="directory of the UCD files (default %(default)s)")
    parser.add_argument("--output", type=pathlib.Path, default=DEFAULT_OUTPUT)
    parser.add_argument("--check", action="store_true",
                        help="compare with the existing output instead of writing it")
    args = parser.parse_args(argv)
    try:
        flags, lower = load(args.ucd)
        tables = Tables(flags, lower)
        verify(tables, flags, lower)
    except (OSError, DataError) as e:
        print(f"gen_unicode_tables: {e}", file=sys.stderr)
        return 2
    text = render(tables)
    for name, size in tables.sizes():
        print(f"{name}: {size} bytes")
    print(f"total: {sum(size for _, size in tables.sizes())} bytes")
    return write_or_check("gen_unicode_tables", args.output, text, args.check, COMMAND)


if __name__ == "__main__":
    sys.exit(main())
