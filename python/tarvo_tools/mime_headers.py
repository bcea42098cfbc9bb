"""Header blocks of a message or part: where they end, the fields the part tree needs, their
parameters (RFC 2045, RFC 2231), and their encoded words (RFC 2047) decoded.

The rules for where a block ends and what a field's value is follow Python's `email` package
(compat32), which tests/python/test_mime_differential.py holds this scanner to: a block is the
run of lines that start with "From ", with a field name and a colon, or with white space; the
first other line ends it, and that line is the separating empty line or, when it is not empty,
the first line of the body.

Everything here works on bounded pieces with linear scans: no pattern below backtracks over
more than one line or one field, whatever the input.
"""
import binascii
import re
import urllib.parse

from . import mime_charsets

_HEADER_LINE = rb"(?:[\t ]|From |[\041-\071\073-\176]*:)"
_FIRST_HEADER_LINE = re.compile(_HEADER_LINE)
_OTHER_LINE = re.compile(rb"\n(?!" + _HEADER_LINE + rb")")  # found by its line feed
_EMPTY_LINE = re.compile(rb"\r?\n")


def header_extent(data, start, end):
    """(header_end, body_start) of the block starting at `start`: body_start is past the
    separating empty line, or equal to header_end when the block ends otherwise."""
    if not _FIRST_HEADER_LINE.match(data, start, end):
        header_end = start
    else:
        other = _OTHER_LINE.search(data, start, end)
        header_end = other.start() + 1 if other else end
    separator = _EMPTY_LINE.match(data, header_end, end)
    return header_end, (separator.end() if separator else header_end)


def find_fields(block, names):
    """{name: raw value} of the first field with each of the lowercase `names` in a header
    block (bytes), with continuation lines kept, as `email` reads a field: leading blanks of
    the first line and the final line end dropped."""
    lowered = block.lower()
    found = {}
    for name in names:
        key = name + b":"
        position = 0
        while True:
            position = lowered.find(key, position)
            if position < 0:
                break
            if position == 0 or block[position - 1] == 0x0A:
                found[name] = field_value(block, position + len(key))
                break
            position += 1
    return found


def field_value(block, start):
    end = start
    while True:
        end = block.find(b"\n", end)
        if end < 0:
            end = len(block)
            break
        if end + 1 < len(block) and block[end + 1] in b" \t":
            end += 1
            continue
        break
    return block[start:end].lstrip(b" \t").rstrip(b"\r\n")


# --- parameters -------------------------------------------------------------------------------

_PIECE = re.compile(r'(?:[^;"]|"(?:[^"\\]|\\.)*"?)*', re.S)
_CONTINUATION = re.compile(r"(\w+)\*(?:([0-9]{1,9})\*?)?\Z", re.A)


def split_pieces(value):
    pieces, position = [], 0
    while True:
        match = _PIECE.match(value, position)
        pieces.append(match.group())
        position = match.end() + 1
        if position > len(value):
            return pieces


def unquote(value):
    if len(value) > 1 and value[0] == '"' and value[-1] == '"':
        return value[1:-1].replace("\\\\", "\\").replace('\\"', '"')
    return value


def parse_value(value):
    """(main value, {parameter: value}) of a structured field such as Content-Type, given as
    text. Parameter names are lowercased; RFC 2231 continuations are joined and their
    charset applied; a parameter given in RFC 2231 form wins over its plain form."""
    pieces = split_pieces(value)
    plain, extended = {}, {}
    for piece in pieces[1:]:
        name, equals, raw = piece.partition("=")
        name = name.strip().lower()
        if not equals or not name:
            continue
        raw = raw.strip()
        match = _CONTINUATION.match(name)
        if match:
            number = int(match.group(2)) if match.group(2) is not None else -1
            extended.setdefault(match.group(1), []).append(
                (number, name.endswith("*"), unquote(raw)))
        elif name not in plain:
            plain[name] = unquote(raw)
    for name, sections in extended.items():
        plain[name] = join_continuations(sections)
    return pieces[0].strip(), plain


def join_continuations(sections):
    sections.sort(key=lambda section: section[0])
    if not any(encoded for _, encoded, _ in sections):
        return "".join(text for _, _, text in sections)
    charset = None
    joined = bytearray()
    for index, (_, encoded, text) in enumerate(sections):
        if encoded and index == 0 and text.count("'") >= 2:
            charset, _, text = text.split("'", 2)
        joined += urllib.parse.unquote_to_bytes(text) if encoded else text.encode("utf-8")
    return mime_charsets.decode_text(bytes(joined), charset or None)


# --- encoded words ----------------------------------------------------------------------------

# The encoded text stops at the first "?": neither encoding may contain one, and the bound keeps
# the scan linear on lines full of "=?".
_ENCODED_WORD = re.compile(r"=\?([^?]*)\?([QqBb])\?([^?]*)\?=")
_FOLD = re.compile(r"\r?\n(?=[ \t])")
_FIELD = re.compile(r"^(?![ \t])[^\n]*(?:\n[ \t][^\n]*)*\n?", re.M)
_LINE_BREAKS = str.maketrans({"\r": " ", "\n": " "})


def unfold(text):
    return _FOLD.sub("", text)


def decode_word(encoding, encoded):
    """The bytes of one encoded word, or None when they cannot be decoded."""
    raw = encoded.encode("utf-8", "surrogateescape")
    try:
        if encoding in "Qq":
            return binascii.a2b_qp(raw, header=True)
        missing = len(raw) % 4
        return binascii.a2b_base64(raw + b"==="[:4 - missing] if missing else raw)
    except (binascii.Error, ValueError):
        return None


def decode_encoded_words(text):
    """`text` with its RFC 2047 encoded words decoded. White space between two encoded words is
    dropped; adjacent words in one charset are decoded together, so a character split across
    them survives. Words that do not decode stay as they are. Line breaks a decoded word
    carries become spaces, so a field stays one field."""
    if "=?" not in text:
        return text
    out = []
    run_charset, run = None, bytearray()  # the adjacent words in one charset collected so far
    position = 0
    for match in _ENCODED_WORD.finditer(text):
        decoded = decode_word(match.group(2), match.group(3))
        if decoded is None:
            continue  # stays part of the plain text before the next word
        charset = match.group(1).partition("*")[0]  # RFC 2231 adds "*language"
        between = text[position:match.start()]
        adjacent = run_charset is not None and (not between or between.isspace())
        if adjacent and same_charset(charset, run_charset):
            run += decoded
        else:
            if run_charset is not None:
                out.append(mime_charsets.decode_text(bytes(run), run_charset))
            if not adjacent:
                out.append(between)
            run_charset, run = charset, bytearray(decoded)
        position = match.end()
    if run_charset is not None:
        out.append(mime_charsets.decode_text(bytes(run), run_charset))
    out.append(text[position:])
    return "".join(out).translate(_LINE_BREAKS)


def same_charset(first, second):
    return mime_charsets.normalise_label(first) == mime_charsets.normalise_label(second)


def decode_field(match):
    field = match.group()
    if "=?" not in field:
        return field
    body = field.rstrip("\r\n")
    end_of_line = field[len(body):]
    name, colon, value = unfold(body).partition(":")
    if not colon:
        return field
    return name + colon + decode_encoded_words(value) + end_of_line


def decode_block(block, charset=None):
    """The text of a header block (bytes): 8-bit bytes read by `charset` (the part's own
    Content-Type charset, when it is ASCII-compatible) under the rules of mime_charsets, and every field that holds encoded
    words unfolded onto one line and decoded. Other fields keep their folding."""
    if charset is not None and not mime_charsets.resolve(charset)[1]:
        charset = None  # header lines are ASCII-framed whatever the body is written in
    text = mime_charsets.decode_text(block, charset)
    if "=?" not in text:
        return text
    return _FIELD.sub(decode_field, text)
