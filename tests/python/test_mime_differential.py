"""The MIME scanner against Python's email package, on every message of the shared corpora.

For each message the part tree (content type of every part, children of every multipart and
message/* part), every leaf's payload with its transfer encoding undone, every text part's
text, every file name, and every header field that holds encoded words are compared with what
email.parser.BytesParser gives (compat32 for the tree, payloads and header words; policy.default
for file names, which it reads with RFC 2231 and encoded words). A difference fails the test
unless it is one of the deliberate readings in ACCEPTED, each shown on a small message below.
"""
import binascii
import email.header
import email.parser
import email.policy
import pathlib
import sys

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "python"))
from tarvo_tools import mime_charsets, mime_headers, mime_text, mime_tree  # noqa: E402

SHARED = REPO.parent / "shared"
SOURCES = ["corpus"] + [f"corpora/{name}" for name in (
    "csdmc2010", "linux-api", "linux-mips", "nazario-phishing", "phishing-pot", "usrp-users")]

# Where the scanner reads a message otherwise than the email package, on purpose.
ACCEPTED = {
    "delivery-status": "message/delivery-status is one block of text, not a list of header "
                       "blocks: it is rendered as it stands either way",
    "encoding-with-blanks": "a transfer-encoding name with blanks around it is still undone",
    "undecodable-base64": "base64 of impossible length gives what it can decode, not the "
                          "encoded text",
    "encoded-message": "a message/* part in base64 or quoted-printable is decoded before the "
                       "message it carries is read",
    "unsplit-multipart": "a multipart whose first delimiter line is the closing one keeps its "
                         "whole body, not only the text before that line",
    "rfc2231-wins": "a parameter given both plainly and in RFC 2231 form takes the RFC 2231 "
                    "value",
    "superset-charset": "iso-8859-1, us-ascii, gb2312, ks_c_5601-1987, big5, shift_jis ... "
                        "are read as their supersets (windows-1252, gb18030, cp949, ...)",
    "utf8-under-other-label": "8-bit text that is valid UTF-8 is read as UTF-8 under any "
                              "ASCII-compatible label",
    "unknown-charset": "a missing or unknown label on 8-bit text reads it as windows-1252",
    "lying-charset": "bytes the label cannot decode become U+FFFD",
    "html-meta-charset": "unlabelled 8-bit HTML is read by the charset its <meta> names",
    "header-word-email-cannot-decode": "the email package raises on the field (unknown "
                                       "charset, bad base64); the scanner decodes it",
    "header-word-with-question-mark": "an encoded word whose text holds '?' (never valid) "
                                      "stays as it is",
}


def email_message(data, policy):
    return email.parser.BytesParser(policy=policy).parsebytes(data)


class Differences:
    def __init__(self):
        self.found = []

    def add(self, kind, where, detail=""):
        self.found.append((kind, where, detail))


def compare_message(data):
    """[(kind, where, detail)] of every difference between the scanner and email."""
    out = Differences()
    mine = mime_tree.parse(data)
    theirs = email_message(data, email.policy.compat32)
    try:
        default = email_message(data, email.policy.default)
    except Exception:  # noqa: BLE001 - the reference may fail where we must not
        default = None
    compare_part(mine, theirs, default, "0", out)
    return out.found


def compare_part(mine, theirs, default, where, out):
    kind = theirs.get_content_type()
    if mine.content_type != kind:
        out.add("content-type", where, f"{mine.content_type} != {kind}")
        return
    compare_header_words(mine, theirs, where, out)
    if kind == "message/delivery-status":
        out.add("delivery-status", where)
        return
    their_children = theirs.get_payload()
    if not isinstance(their_children, list):
        if mine.is_multipart() and not mine.split:
            if theirs.defects and mine.params.get("boundary") is not None:
                out.add("unsplit-multipart", where)
            return  # both read the body as one text
        if mine.children or mine.split:
            out.add("structure", where, "split here, one body in email")
            return
        compare_leaf(mine, theirs, default, where, out)
        return
    if mine.is_message() and mine.encoding not in ("", "7bit", "8bit", "binary"):
        out.add("encoded-message", where)
        return
    if not (mine.split or mine.is_message()) or len(mine.children) != len(their_children):
        out.add("structure", where, f"{len(mine.children)} children != {len(their_children)}")
        return
    default_children = default.get_payload() if default is not None else None
    for index, (child, their_child) in enumerate(zip(mine.children, their_children)):
        default_child = None
        if isinstance(default_children, list) and len(default_children) == len(their_children):
            default_child = default_children[index]
        compare_part(child, their_child, default_child, f"{where}.{index}", out)


def compare_leaf(mine, theirs, default, where, out):
    payload = mime_tree.transfer_decoded(mine)
    their_payload = theirs.get_payload(decode=True)
    if payload != their_payload:
        their_encoding = str(theirs.get("content-transfer-encoding", ""))
        if their_encoding.strip().lower() != their_encoding.lower():
            out.add("encoding-with-blanks", where)
        elif mine.encoding == "base64" and their_payload == b"".join(mine.body.splitlines()):
            out.add("undecodable-base64", where)
        else:
            out.add("payload", where, f"{len(payload)} bytes != {len(their_payload)}")
        return
    compare_filename(mine, default, where, out)
    if mine.main_type == "text":
        compare_text(mine, payload, theirs, where, out)


def compare_filename(mine, default, where, out):
    if default is None or not hasattr(default, "get_filename"):
        return
    try:
        theirs = default.get_filename()
    except Exception:  # noqa: BLE001
        return
    theirs = theirs.strip() if theirs is not None else None
    if (mine.filename or None) == (theirs or None):
        return
    raw = mime_tree.text_of(mine.header_block).lower()
    if "name*" in raw and ("name=" in raw or "filename=" in raw):
        out.add("rfc2231-wins", where)
    else:
        out.add("filename", where, f"{mine.filename!r} != {theirs!r}")


def compare_text(mine, payload, theirs, where, out):
    text = mime_text.body_text(mine, crlf=True)
    label = theirs.get_param("charset")
    if isinstance(label, tuple):
        label = email.utils.collapse_rfc2231_value(label)
    label = str(label) if label is not None else "us-ascii"
    try:
        if payload.decode(label) == text:
            return
    except (LookupError, UnicodeError):
        pass
    out.add(*explain_charset(mine, payload, label, text), where)


def explain_charset(mine, payload, label, text):
    """(kind, ...) naming the charset rule that gave `text`, or ("text", detail)."""
    name, compatible, known = mime_charsets.resolve(label)
    if mine.content_type == "text/html" and mime_charsets.is_unlabelled(label):
        meta = mime_text.html_charset(payload)
        if meta is not None and text == mime_charsets.decode_text(payload, meta):
            return ("html-meta-charset",)
    if compatible and not payload.isascii() and text == utf8_or_none(payload):
        return ("utf8-under-other-label",)
    if not known and text == payload.decode(mime_charsets.FALLBACK, "replace"):
        return ("unknown-charset",)
    if known and text == decoded_or_none(payload, name):
        return ("superset-charset",)
    if known and text == payload.decode(name, "replace"):
        return ("lying-charset",)
    return ("text", f"label {label!r}")


def utf8_or_none(payload):
    return decoded_or_none(payload, "utf-8")


def decoded_or_none(payload, name):
    try:
        return payload.decode(name)
    except UnicodeError:
        return None


def compare_header_words(mine, theirs, where, out):
    """Each field holding an encoded word, as the scanner decodes it and as email's
    decode_header gives its pieces: equal but for white space."""
    block = mime_headers.decode_block(mine.header_block, mine.charset)
    mine_fields = [match.group() for match in mime_headers._FIELD.finditer(block)]
    raw_fields = [match.group() for match in
                  mime_headers._FIELD.finditer(mime_tree.text_of(mine.header_block))]
    for raw, decoded in zip(raw_fields, mine_fields):
        if "=?" not in raw:
            continue
        name, _, value = raw.partition(":")
        try:
            pieces = email.header.decode_header(mime_headers.unfold(value).strip())
            expected = "".join(their_piece(piece, charset, mine.charset)
                               for piece, charset in pieces)
        except Exception:  # noqa: BLE001
            out.add("header-word-email-cannot-decode", where, name)
            continue
        got = decoded.partition(":")[2]
        if squeeze(got) == squeeze(expected):
            continue
        if "??=" in value:
            out.add("header-word-with-question-mark", where, name)
        elif squeeze(got) == squeeze(expected_with_supersets(pieces)):
            out.add("superset-charset", where, name)
        else:
            out.add("header-word", where, f"{name}: {got!r} != {expected!r}")


def their_piece(piece, charset, part_charset):
    """One piece of decode_header as text. Plain pieces come as the raw-unicode-escape form of
    compat32's surrogate-escaped string; their bytes are read as the scanner reads raw header
    bytes (that reading is tested elsewhere)."""
    if isinstance(piece, str):
        return piece
    if charset is None:
        raw = piece.decode("raw-unicode-escape").encode("utf-8", "surrogateescape")
        return mime_charsets.decode_text(raw, part_charset)
    return piece.decode(charset)


def expected_with_supersets(pieces):
    return "".join(piece if isinstance(piece, str) else mime_charsets.decode_text(piece, charset)
                   for piece, charset in pieces)


def squeeze(text):
    return "".join(text.split())


@pytest.mark.heavy  # pure Python over every shared message: nothing for the sanitizers
@pytest.mark.parametrize("source", SOURCES)
def test_scanner_reads_the_corpora_as_email_does(source):
    root = SHARED / source
    paths = sorted(root.rglob("*.eml"))
    if not paths:
        pytest.skip(f"{root} not found")
    unexpected, accepted = [], {}
    for path in paths:
        for kind, where, detail in compare_message(path.read_bytes()):
            if kind in ACCEPTED:
                accepted[kind] = accepted.get(kind, 0) + 1
            else:
                unexpected.append(f"{path.name} part {where}: {kind} {detail}")
    print(f"\n{source}: {len(paths)} messages; accepted differences {accepted}")
    assert unexpected == []


# Each accepted difference on a message small enough to read: (kind, message).
SHOWN = [
    ("delivery-status", b"Content-Type: multipart/report; boundary=b\n\n--b\n"
     b"Content-Type: message/delivery-status\n\nReporting-MTA: dns; x\n\nAction: failed\n--b--\n"),
    ("encoding-with-blanks", b"Content-Transfer-Encoding: base64 \n\naGk=\n"),
    ("undecodable-base64", b"Content-Transfer-Encoding: base64\n\naGkxa\n"),
    ("encoded-message", b"Content-Type: multipart/mixed; boundary=b\n\n--b\n"
     b"Content-Type: message/rfc822\nContent-Transfer-Encoding: base64\n\n"
     + binascii.b2a_base64(b"Subject: inner\n\nhi\n") + b"--b--\n"),
    ("unsplit-multipart", b"Content-Type: multipart/mixed; boundary=b\n\nfirst\n--b--\nsecond\n"),
    ("rfc2231-wins", b"Content-Type: image/gif; name=plain.gif; name*=utf-8''%C3%A9.gif\n\nGIF"),
    ("superset-charset", b"Content-Type: text/plain; charset=iso-8859-1\n\n\x93q\x94\n"),
    ("utf8-under-other-label", b"Content-Type: text/plain; charset=iso-8859-1\n\n\xc3\xa9\n"),
    ("unknown-charset", b"Content-Type: text/plain; charset=x-unknown\n\n\xe9\n"),
    ("lying-charset", b"Content-Type: text/plain; charset=shift_jis\n\n\x81\n"),
    ("html-meta-charset", b"Content-Type: text/html\n\n<meta charset=koi8-r>\xf0\n"),
    ("header-word-email-cannot-decode", b"Subject: =?x-unknown?q?=E9?=\n\nx\n"),
    ("header-word-with-question-mark", b"Subject: =?utf-8?q?why??=\n\nx\n"),
]


def test_every_accepted_difference_is_shown():
    assert sorted(kind for kind, _ in SHOWN) == sorted(ACCEPTED)


@pytest.mark.parametrize("kind, data", SHOWN, ids=[kind for kind, _ in SHOWN])
def test_accepted_difference(kind, data):
    assert kind in [found[0] for found in compare_message(data)]
