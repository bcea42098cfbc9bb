"""The part tree of a raw message, found by scanning its bytes.

Each Part is a span of one bytes buffer: its header block, the separating empty line, and its
body. A multipart's children are the spans between its delimiter lines; the bytes between
children (preamble, delimiter lines, epilogue) stay where they are, so a renderer can walk the
buffer and replace only what it must. A message/* part has the message it carries as its one
child. Nothing is copied except a message/* body sent in base64 or quoted-printable, which is
decoded before it is scanned.

The structure follows Python's `email` package (compat32), which
tests/python/test_mime_differential.py checks it against on every message of the shared
corpora: default content types, the delimiter-line rule, an enclosing multipart's delimiter
ending an inner one, a multipart without boundary or without any delimiter line read as a
single body. Where it reads differently (a transfer encoding on message/*, blanks around a
transfer-encoding name, the RFC 2231 form of a parameter winning over its plain form), the
test says so.

Work is bounded: at most MAX_DEPTH levels of nesting and MAX_PARTS parts in a message; a
message beyond either raises TooComplex.
"""
import binascii
from dataclasses import dataclass, field

from . import mime_charsets, mime_headers

MAX_DEPTH = 32
MAX_PARTS = 2000

TREE_FIELDS = (b"content-type", b"content-transfer-encoding", b"content-disposition")
_IDENTITY = ("", "7bit", "8bit", "binary")
_BASE64_ALPHABET = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
_NOT_BASE64 = bytes(sorted(set(range(256)) - set(_BASE64_ALPHABET)))


class TooComplex(ValueError):
    """A message nests deeper or holds more parts than preparation follows."""


@dataclass(slots=True, eq=False)
class Part:
    data: bytes
    start: int
    header_end: int
    body_start: int
    end: int
    content_type: str  # lowercase "type/subtype"
    params: dict  # of Content-Type
    encoding: str  # lowercase transfer encoding, "" when the field is missing
    disposition: str  # lowercase "inline", "attachment" or "" when the field is missing
    disposition_params: dict
    children: list = field(default_factory=list)
    # multipart/* only: False when the boundary is missing or no delimiter line was found,
    # so that the body is one block of text
    split: bool = False

    @property
    def main_type(self):
        return self.content_type.partition("/")[0]

    @property
    def header_block(self):
        return self.data[self.start:self.header_end]

    @property
    def body(self):
        return self.data[self.body_start:self.end]

    @property
    def charset(self):
        return self.params.get("charset")

    @property
    def filename(self):
        name = self.disposition_params.get("filename")
        if name is None:
            name = self.params.get("name")
        return None if name is None else mime_headers.decode_encoded_words(name).strip()

    def is_message(self):
        return self.main_type == "message" and self.content_type != "message/delivery-status"

    def is_multipart(self):
        return self.main_type == "multipart"


def text_of(raw):
    return mime_charsets.decode_text(raw)


def content_type_of(raw, default):
    """compat32's reading: the value before the first ';', lowercased, if it holds exactly one
    '/'; text/plain when it does not; `default` when the field is missing."""
    if raw is None:
        return default
    main = text_of(raw).partition(";")[0].strip().lower()
    return main if main.count("/") == 1 else "text/plain"


def structured(raw):
    """(lowercase main value, parameters) of a raw structured field value; ("", {}) when
    there is no field."""
    if not raw:
        return "", {}
    main, params = mime_headers.parse_value(mime_headers.unfold(text_of(raw)))
    return main.lower(), params


def parse(data):
    """The root Part of a raw message."""
    counter = [0]
    return scan_part(data, 0, len(data), "text/plain", 0, counter)


def scan_part(data, start, end, default_type, depth, counter):
    if depth > MAX_DEPTH:
        raise TooComplex(f"parts nest deeper than {MAX_DEPTH} levels")
    counter[0] += 1
    if counter[0] > MAX_PARTS:
        raise TooComplex(f"more than {MAX_PARTS} parts")
    header_end, body_start = mime_headers.header_extent(data, start, end)
    fields = mime_headers.find_fields(data[start:header_end], TREE_FIELDS)
    raw_type = fields.get(b"content-type")
    content_type = content_type_of(raw_type, default_type)
    params = structured(raw_type)[1]
    disposition, disposition_params = structured(fields.get(b"content-disposition"))
    encoding = text_of(fields.get(b"content-transfer-encoding", b"")).strip().lower()
    part = Part(data, start, header_end, body_start, end, content_type, params, encoding,
                disposition, disposition_params)
    if part.is_multipart():
        scan_multipart(part, depth, counter)
    elif part.is_message():
        scan_message(part, depth, counter)
    return part


def scan_message(part, depth, counter):
    if part.encoding in _IDENTITY:
        data, start, end = part.data, part.body_start, part.end
    else:
        data = transfer_decoded(part)
        start, end = 0, len(data)
    part.children.append(scan_part(data, start, end, "text/plain", depth + 1, counter))


def scan_multipart(part, depth, counter):
    """Children between delimiter lines, as `email` finds them: a closing delimiter before any
    other leaves the body unsplit; delimiter lines that directly follow one another open a
    single part; the last part runs to the end of the body (less its final line ending) when
    the closing delimiter is missing."""
    boundary = part.params.get("boundary")
    if boundary is None:
        return
    delimiter = b"--" + boundary.rstrip().encode("utf-8", "surrogateescape")
    default = "message/rfc822" if part.content_type == "multipart/digest" else "text/plain"
    data, end = part.data, part.end
    lines = delimiter_lines(data, part.body_start, end, delimiter)
    line = next(lines, None)
    if line is None or line[3]:
        return
    part.split = True
    while True:
        opened = line[2]
        line = next(lines, None)
        while line is not None and line[1] == opened:
            opened = line[2]
            line = next(lines, None)
        ends = line[0] if line is not None else without_line_end(data, opened, end)
        part.children.append(scan_part(data, opened, ends, default, depth + 1, counter))
        if line is None or line[3]:
            return


def without_line_end(data, start, end):
    if end - start >= 2 and data.startswith(b"\r\n", end - 2):
        return end - 2
    if end > start and data[end - 1] in b"\r\n":
        return end - 1
    return end


def delimiter_lines(data, start, end, delimiter):
    """(begin, at, after, closing) of each delimiter line in data[start:end], in order: at is
    where the line starts, begin where the line ending before it starts (that ending belongs
    to the delimiter), after is past the line's own ending."""
    position = start
    while True:
        at = data.find(delimiter, position, end)
        if at < 0:
            return
        position = at + 1
        if at != start and data[at - 1] not in b"\r\n":
            continue
        cursor = at + len(delimiter)
        closing = data.startswith(b"--", cursor, end)
        if closing:
            cursor += 2
        while cursor < end and data[cursor] in b" \t":
            cursor += 1
        if cursor < end:
            if data.startswith(b"\r\n", cursor, end):
                cursor += 2
            elif data[cursor] in b"\r\n":
                cursor += 1
            else:
                continue
        begin = at
        if at != start:
            begin = at - 2 if at - 2 >= start and data.startswith(b"\r\n", at - 2) else at - 1
        yield begin, at, cursor, closing
        position = cursor


def transfer_decoded(part):
    """The body with its transfer encoding undone (base64 and quoted-printable; any other
    encoding is taken as it stands)."""
    body = part.body
    if part.encoding == "base64":
        return base64_decoded(body)
    if part.encoding == "quoted-printable":
        return binascii.a2b_qp(body)
    return body


def base64_decoded(body):
    """Whatever a base64 body holds, also when it is cut short or carries junk: characters
    outside the alphabet are skipped, a lone last character is dropped and missing padding
    assumed."""
    try:
        return binascii.a2b_base64(body)
    except binascii.Error:
        clean = body.translate(None, _NOT_BASE64)
        if len(clean) % 4 == 1:
            clean = clean[:-1]
        return binascii.a2b_base64(clean + b"=" * (-len(clean) % 4))


def decoded_size(part):
    """The payload's size once its transfer encoding is undone, without decoding base64."""
    if part.encoding == "base64":
        return len(part.body.translate(None, _NOT_BASE64)) * 3 // 4
    return len(transfer_decoded(part))
