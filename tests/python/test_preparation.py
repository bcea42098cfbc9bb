"""MIME preparation: what the module is handed for a raw message, on hand-made messages that
show each rule, on every message of the shared corpora, and on malformed and adversarial bytes."""
import base64
import pathlib
import random
import sys

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "python"))
from tarvo_tools import mime_text, mime_tree, preparation  # noqa: E402

SHARED = REPO.parent / "shared"


def prepared(data):
    text, fell_back = preparation.prepare_mime_checked(data)
    assert not fell_back
    return text


MEETING = b"""\
From: =?utf-8?q?Ren=C3=A9e?= <renee@example.org>
Subject: =?iso-8859-1?q?R=E9union?=
 =?iso-8859-1?q?_de_lundi?=
MIME-Version: 1.0
Content-Type: multipart/mixed; boundary="outer"

This is a multi-part message in MIME format.
--outer
Content-Type: multipart/alternative; boundary="inner"

--inner
Content-Type: text/plain; charset=iso-8859-1
Content-Transfer-Encoding: quoted-printable

Voici l'ordre du jour de la r=E9union.
--inner
Content-Type: text/html; charset=utf-8
Content-Transfer-Encoding: base64

PHA+Vm9pY2kgbCdvcmRyZSBkdSBqb3VyIGRlIGxhIHLDqXVuaW9uLjwvcD4K
--inner--
--outer
Content-Type: application/pdf; name="agenda.pdf"
Content-Disposition: attachment; filename*=utf-8''ordre%20du%20jour%20%C3%A9t%C3%A9.pdf
Content-Transfer-Encoding: base64

""" + base64.encodebytes(bytes(range(256)) * 60) + b"""--outer--
"""

MEETING_PREPARED = """\
From: Ren\u00e9e <renee@example.org>
Subject: R\u00e9union de lundi
MIME-Version: 1.0
Content-Type: multipart/mixed; boundary="outer"

This is a multi-part message in MIME format.
--outer
Content-Type: multipart/alternative; boundary="inner"

--inner
Content-Type: text/plain; charset=iso-8859-1
Content-Transfer-Encoding: quoted-printable

Voici l'ordre du jour de la r\u00e9union.
--inner
Content-Type: text/html; charset=utf-8
Content-Transfer-Encoding: base64

<p>Voici l'ordre du jour de la r\u00e9union.</p>

--inner--
--outer
Content-Type: application/pdf; name="agenda.pdf"
Content-Disposition: attachment; filename*=utf-8''ordre%20du%20jour%20%C3%A9t%C3%A9.pdf
Content-Transfer-Encoding: base64

[attachment: ordre du jour \u00e9t\u00e9.pdf, application/pdf, 10-100 KB]
--outer--
"""


def test_a_multipart_message_as_a_reader_sees_it():
    # Headers decoded (the folded Subject onto one line), text parts decoded in place,
    # the attachment's 20 KB of base64 down to one line; structure byte for byte.
    assert prepared(MEETING) == MEETING_PREPARED


def message(headers, body):
    return headers.encode() + b"\n\n" + body


@pytest.mark.parametrize("headers, body, expected", [
    # transfer encodings
    ("Content-Transfer-Encoding: base64", base64.b64encode("h\u00e9 there\r\n".encode()),
     "h\u00e9 there\n"),
    ("Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: Quoted-Printable",
     b"caf=C3=A9 soft=\nbreak", "caf\u00e9 softbreak"),
    ("Content-Transfer-Encoding: base64", b"aGVsbG8gd29ybGQ", "hello world"),  # no padding
    ("Content-Transfer-Encoding: base64", b"aGVsbG8gd29y*bGQ=\n!!", "hello world"),  # junk
    ("Content-Transfer-Encoding: 8bit", b"as it stands =C3=A9", "as it stands =C3=A9"),
    # charsets
    ("Content-Type: text/plain; charset=iso-8859-1", b"caf\xe9 \x93quoted\x94",
     "caf\u00e9 \u201cquoted\u201d"),                  # read as windows-1252
    ("Content-Type: text/plain; charset=us-ascii", b"na\xefve", "na\u00efve"),  # 8-bit lie
    ("Content-Type: text/plain; charset=iso-8859-1", "d\u00e9j\u00e0".encode(),
     "d\u00e9j\u00e0"),                                   # UTF-8 under a Latin-1 label
    ("Content-Type: text/plain; charset=x-no-such-charset", b"\xe9t\xe9", "\u00e9t\u00e9"),
    ("Content-Type: text/plain; charset=zlib", b"x\x9c\xcbH", "x\u0153\u00cbH"),  # no codec
    ("Content-Type: text/plain; charset=utf-8", b"bad \xff byte", "bad \ufffd byte"),
    ("Content-Type: text/plain; charset=gb2312", "\u4e2d\u6587".encode("gb18030"),
     "\u4e2d\u6587"),
    ("Content-Type: text/plain; charset=iso-2022-jp", "\u65e5\u672c".encode("iso-2022-jp"),
     "\u65e5\u672c"),                                    # 7-bit escapes, not ASCII text
    ("Content-Type: text/plain; charset=utf-16", "wide".encode("utf-16"), "wide"),
    ("Content-Type: text/html", b'<meta charset="koi8-r"><p>\xf0\xd2\xc9\xd7\xc5\xd4',
     '<meta charset="koi8-r"><p>\u041f\u0440\u0438\u0432\u0435\u0442'),
    # non-text leaves become one line; a part may name its file in either field
    ("Content-Type: image/png\nContent-Transfer-Encoding: base64",
     base64.encodebytes(b"\x89PNG" * 4000), "[attachment: image/png, 10-100 KB]"),
    ("Content-Type: application/zip; name=a.zip", b"PK\x03\x04",
     "[attachment: a.zip, application/zip, 0-1 KB]"),
    ("Content-Type: application/octet-stream\n"
     "Content-Disposition: attachment; filename=\"=?utf-8?b?w6l0w6kuZXhl?=\"", b"MZ",
     "[attachment: \u00e9t\u00e9.exe, application/octet-stream, 0-1 KB]"),
    ("Content-Type: application/x-thing;\n name*0=\"long\"; name*1=\" name\tone.bin\"", b"",
     "[attachment: long name one.bin, application/x-thing, 0-1 KB]"),
])
def test_body_of_a_single_part(headers, body, expected):
    text = prepared(message(headers, body))
    assert text.split("\n\n", 1)[1] == expected


@pytest.mark.parametrize("field, expected", [
    ("Subject: =?utf-8?B?w6l0w6k=?=", "Subject: \u00e9t\u00e9"),
    # white space between encoded words goes; around them it stays
    ("Subject: a =?utf-8?q?b?=  =?utf-8?q?c?= d", "Subject: a bc d"),
    # a character split across two words in one charset survives
    ("Subject: =?utf-8?B?4oI=?= =?utf-8?B?rA==?=", "Subject: \u20ac"),
    # folding: unfolded where decoded, kept elsewhere
    ("Subject: =?utf-8?q?one?=\n =?utf-8?q?_two?=", "Subject: one two"),
    ("X-Plain: one\n two", "X-Plain: one\n two"),
    # language suffix, lower-case encoding letter, unknown charset
    ("Subject: =?iso-8859-1*fr?q?=E9t=E9?=", "Subject: \u00e9t\u00e9"),
    ("Subject: =?x-bogus?q?=E9?=", "Subject: \u00e9"),
    # an encoded line break cannot split the field
    ("Subject: =?utf-8?q?a=0D=0Ab?=", "Subject: a  b"),
    # not decodable: left as it is
    ("Subject: =?utf-8?B?A?= x", "Subject: =?utf-8?B?A?= x"),
    ("Subject: =?utf-8?q?why??=", "Subject: =?utf-8?q?why??="),
    # raw 8-bit header bytes follow the part's charset, else windows-1252
    ("Subject: caf\u00e9", "Subject: caf\u00e9"),
])
def test_header_fields(field, expected):
    text = prepared(message(field, b"body"))
    assert text.split("\n\n", 1)[0] == expected


def test_raw_8bit_header_follows_the_declared_charset():
    data = "Subject: \u0442\u0435\u0441\u0442\nContent-Type: text/plain; charset=koi8-r\n\n" \
           "\u0442\u0435\u0441\u0442\n"
    assert prepared(data.encode("koi8-r")) == data


def test_forwarded_message_is_prepared_as_a_message():
    inner = (b"From: a@example.org\nSubject: =?utf-8?q?fr=C3=BCh?=\n"
             b"Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: base64\n\n"
             + base64.encodebytes("Gr\u00fc\u00dfe".encode()))
    data = (b"Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\n"
            b"see below\n--b\nContent-Type: message/rfc822\n\n" + inner + b"--b--\n")
    assert prepared(data) == (
        "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\n"
        "see below\n--b\nContent-Type: message/rfc822\n\nFrom: a@example.org\n"
        "Subject: fr\u00fch\nContent-Type: text/plain; charset=utf-8\n"
        "Content-Transfer-Encoding: base64\n\nGr\u00fc\u00dfe\n--b--\n")
    encoded = (b"Content-Type: multipart/mixed; boundary=b\n\n--b\n"
               b"Content-Type: message/rfc822\nContent-Transfer-Encoding: base64\n\n"
               + base64.encodebytes(inner) + b"--b--\n")
    assert "Gr\u00fc\u00dfe" in prepared(encoded)


@pytest.mark.parametrize("disposition, kept", [
    ("attachment", mime_text.ATTACHED_TEXT_LIMIT),
    ("inline", None),
    (None, None),
])
def test_only_text_sent_as_an_attachment_is_cut(disposition, kept):
    log = "".join(f"line {n}\n" for n in range(20000))
    headers = "Content-Type: text/plain; name=run.log"
    if disposition:
        headers += f"\nContent-Disposition: {disposition}"
    body = prepared(message(headers, log.encode())).split("\n\n", 1)[1]
    if kept is None:
        assert body == log
    else:
        assert body == log[:kept] + "\n[attachment cut: run.log, text/plain, 100 KB-1 MB]"


def test_crlf_messages_keep_their_line_ends():
    data = (b"Content-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n\r\n"
            + base64.b64encode(b"one\r\ntwo\r\n") + b"\r\n")
    assert prepared(data) == ("Content-Type: text/plain\r\nContent-Transfer-Encoding: base64"
                              "\r\n\r\none\r\ntwo\r\n")


VERDICTS = (b"X-Spam-Flag: YES\nX-Spam-Status: Yes, score=9.1 required=5.0\n"
            b"\ttests=BAYES_99,URIBL_BLACK\nx-virus-scanned: clamav\nX-Rspamd-Score: 12\n")


@pytest.mark.parametrize("data, expected", [
    (b"From: a@example.org\n" + VERDICTS + b"Subject: hi\n\nbody\n",
     "From: a@example.org\nSubject: hi\n\nbody\n"),
    # only the top header block: a body line, a forwarded message's fields stay
    (b"Subject: fwd\nX-Spam-Flag: NO\n\nX-Spam-Flag: YES\n",
     "Subject: fwd\n\nX-Spam-Flag: YES\n"),
    (b"Subject: fwd\nContent-Type: message/rfc822\n\nX-Spam-Flag: YES\nSubject: in\n\nb\n",
     None),
    (b"From: a@example.org\r\nX-Spam-Level: ****\r\nSubject: hi\r\n\r\nX-Spam: b\r\n",
     "From: a@example.org\r\nSubject: hi\r\n\r\nX-Spam: b\r\n"),
    (b"\nX-Spam-Flag: YES\n\nno header block\n", None),
    # a verdict's name inside another field is no verdict
    (b"Subject: X-Spam-Flag: NO\nX-Mailer: spam-free\n\nb\n", None),
], ids=["top-block", "body-line", "forwarded", "crlf", "no-header-block", "named-in-a-value"])
def test_filter_verdicts_are_left_out_of_the_default_preparation(data, expected):
    mime_1 = preparation.prepare(data, preparation.MIME_1)
    assert preparation.prepare(data) == (mime_1 if expected is None else expected)
    assert preparation.prepare(data, preparation.MIME_1) == prepared(data)


# --- malformed and adversarial input --------------------------------------------------------

def nested(depth):
    data = b"Content-Type: text/plain\n\nleaf\n"
    for level in range(depth):
        boundary = b"b%d" % level
        data = (b"Content-Type: multipart/mixed; boundary=" + boundary + b"\n\n--" + boundary
                + b"\n" + data + b"\n--" + boundary + b"--\n")
    return data


def many_parts(count):
    part = b"--b\nContent-Type: image/gif\n\nGIF89a\n"
    return b"Content-Type: multipart/mixed; boundary=b\n\n" + part * count + b"--b--\n"


@pytest.mark.parametrize("data, fell_back, contains", [
    (b"", False, ""),
    (b"\x00\xff\xfe binary \x80junk", False, "binary"),
    (b"Subject: no body", False, "Subject: no body"),
    (b"no headers at all\n\nbody", False, "no headers at all"),
    # a multipart without boundary, without delimiter lines, without closing delimiter
    (b"Content-Type: multipart/mixed\n\n--x\nbody\n", False, "--x\nbody"),
    (b"Content-Type: multipart/mixed; boundary=x\n\nno delimiter here\n", False,
     "no delimiter here"),
    (b"Content-Type: multipart/mixed; boundary=x\n\n--x\nContent-Type: text/plain\n\ncut",
     False, "cut"),
    (b'Content-Type: multipart/mixed; boundary="unterminated\n\n--unterminated\nx', False,
     "x"),
    # truncated base64 in a text part and in an attachment
    (b"Content-Transfer-Encoding: base64\n\naGVsbG8gd29ybGQgaGVsbG8", False, "hello world"),
    (b"Content-Type: image/jpeg\nContent-Transfer-Encoding: base64\n\n/9j/4AAQSkZJRgAB\n/9",
     False, "[attachment: image/jpeg, 0-1 KB]"),
    # parameters and continuations that no parser could love
    (b"Content-Type: text/plain; charset*99999999999999999999=x; charset=\"\n\nok", False,
     "ok"),
    (b"Content-Type: image/gif; name*0*=%FF%FE%; name*1=''\n\nGIF", False, "image/gif"),
    (b"Content-Type: text/plain; charset=\"" + b"a" * 100000 + b"\n\nlong label", False,
     "long label"),
    # header lines full of encoded-word starts, and a huge header
    (b"Subject: " + b"=?a?q?" * 50000 + b"\n\nbody", False, "body"),
    (b"".join(b"X-H%d: %s\n" % (n, b"v" * 200) for n in range(20000)) + b"\nbody", False,
     "body"),
    # nesting and part counts past the bounds: the raw text
    (nested(mime_tree.MAX_DEPTH + 5), True, "leaf"),
    (many_parts(mime_tree.MAX_PARTS + 1), True, "GIF89a"),
    # within the bounds: prepared
    (nested(mime_tree.MAX_DEPTH - 1), False, "leaf"),
    (many_parts(100), False, "[attachment: image/gif, 0-1 KB]"),
])
def test_malformed_messages_are_prepared_or_taken_raw(data, fell_back, contains):
    text, did_fall_back = preparation.prepare_mime_checked(data)
    assert did_fall_back == fell_back
    if fell_back:
        assert text == data.decode("utf-8", "replace")
    assert contains in text
    assert len(text) <= 3 * len(data) + 100


def mutations(seed, count):
    """Corpus-shaped messages with bytes flipped, cut, duplicated and spliced."""
    rng = random.Random(seed)
    seeds = [MEETING, nested(4), many_parts(3),
             b"Content-Type: text/plain; charset=utf-16\n\n" + "x".encode("utf-16")]
    for _ in range(count):
        data = bytearray(rng.choice(seeds))
        for _ in range(rng.randint(1, 8)):
            at = rng.randrange(len(data) + 1)
            choice = rng.randrange(4)
            if choice == 0 and data:
                data[min(at, len(data) - 1)] = rng.randrange(256)
            elif choice == 1:
                del data[at:at + rng.randint(1, 64)]
            elif choice == 2:
                data[at:at] = data[rng.randrange(len(data) + 1):][:rng.randint(1, 64)]
            else:
                data[at:at] = rng.choice([b"\n--outer\n", b"=?utf-8?b?", b"?=", b"\r",
                                          b"boundary=", b"\n\n", b"\xff\xfe"])
        yield bytes(data)


def test_mutated_messages_never_raise_and_rarely_fall_back():
    fell_back = 0
    for data in mutations(seed=14, count=3000):
        text, did = preparation.prepare_mime_checked(data)
        assert isinstance(text, str)
        assert text == preparation.prepare_mime_checked(data)[0]  # deterministic
        fell_back += did
    assert fell_back == 0


# --- the shared corpora ----------------------------------------------------------------------

def shared_messages():
    roots = [SHARED / "corpus"] + sorted(p for p in (SHARED / "corpora").glob("*") if p.is_dir())
    paths = [path for root in roots for path in sorted(root.rglob("*.eml"))]
    if not paths:
        pytest.skip(f"shared corpora not found at {SHARED}")
    return paths


@pytest.mark.heavy
def test_corpora_are_prepared_without_fallback_and_the_shortcut_agrees():
    """Every message parses; a message the shortcut hands on unchanged is rendered the same
    by the part tree, so the shortcut is only a shortcut."""
    fell_back, shortcut = [], 0
    for path in shared_messages():
        data = path.read_bytes()
        text, did = preparation.prepare_mime_checked(data)
        if did:
            fell_back.append(path.name)
        unchanged = preparation.unchanged_text(data)
        if unchanged is not None:
            shortcut += 1
            assert unchanged == mime_text.render(mime_tree.parse(data)), path
    assert fell_back == []
    assert shortcut > 0
