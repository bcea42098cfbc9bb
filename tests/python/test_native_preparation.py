"""The native "mime-1" reading (_tarvo_mime) against the Python one (preparation's reference):
for every message the native code takes, the text is the Python text, character for character;
for every other message it answers None and the Python reading runs. Checked on every message of
the shared sources, on hand-made edge cases, on seeded random messages aimed at the lenient
decoders (binascii's base64 and quoted-printable, Python's codecs), on the malformed messages of
the bad-input tests and on the attachment set. The native removal of filter verdicts ("mime-2")
against trace_fields.without_verdicts likewise: on every shared message and on seeded random
header blocks."""
import base64
import binascii
import pathlib
import random
import re
import subprocess
import sys

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "python"))
from tarvo_tools import attachment_set, mime_tree, preparation, trace_fields  # noqa: E402
from conftest import CORPORA, CORPUS  # noqa: E402
import test_preparation_bad_input as bad_input  # noqa: E402

native = pytest.importorskip("_tarvo_mime")

SOURCES = [CORPUS] + [CORPORA / name for name in (
    "csdmc2010", "linux-api", "linux-mips", "nazario-phishing", "phishing-pot", "usrp-users")]


def check(data):
    """The native text of `data` (None when it left the message to Python), after checking it
    against the Python reading."""
    text = native.prepare_mime(data)
    if text is not None:
        reference, fell_back = preparation.prepare_mime_reference(data)
        assert not fell_back, "the native reading took a message the Python one refuses"
        assert text == reference
    return text


def check_verdicts(text):
    """Whether the text held filter verdicts, after checking the native removal against the
    Python one."""
    kept = native.without_verdicts(text)
    assert kept == trace_fields.without_verdicts(text)
    return kept is not text


@pytest.mark.parametrize("source", SOURCES, ids=lambda path: path.name)
def test_every_shared_message_reads_as_in_python(source):
    paths = sorted(source.rglob("*.eml"))
    if not paths:
        pytest.skip(f"{source} not found")
    mismatched = []
    for path in paths:
        data = path.read_bytes()
        try:
            check(data)
            check_verdicts(preparation.prepare(data, preparation.MIME_1))
        except AssertionError:
            mismatched.append(path.name)
    assert mismatched == []


VERDICT_LINES = [
    "X-Spam-Flag: YES", "x-spam-status: No, score=-2.6", "X-SPAM:1", "X-Spam-Level :***",
    "X-Virus-Scanned: ClamAV", "X-MailScanner-SpamCheck: not spam", "X-RC-Spam: 1",
    "x-rc-virus\t: 0", "X-Policyd-Weight: -3.1", "X-ASG-Debug-ID: 1", "X-Rspamd-Score: 12",
    "X-Amavis-Alert: BANNED", "X-PMX-Version: 5", "X-Barracuda-Spam-Score: 9",
]
OTHER_LINES = [
    "Subject: X-Spam-Flag: YES", "X-RC-Spamx: 1", "X-Policyd-Weighty: 1", "X-Spam", "X-Spam-",
    "X-Spam2: 1", "X-\u017fpam: 1", "X-\u212a: 1", "X_Spam: 1", "From: a@example.org",
    "From x@example.org  Thu Aug 22 12:36:23 2002", "X-Mailer: spam-free", "", "\u00e9t\u00e9",
]


def random_header_text(rng):
    lines = []
    for _ in range(rng.randint(0, 12)):
        lines.append(rng.choice(VERDICT_LINES if rng.random() < 0.3 else OTHER_LINES))
        if rng.random() < 0.2:
            lines.append(rng.choice([" folded", "\tfolded", " X-Spam-Flag: YES"]))
    end = rng.choice(["\n", "\r\n"])
    text = end.join(lines) + rng.choice(["", end, end + end]) + rng.choice(["", "body\n"])
    return rng.choice(["", "\n", "\r\n"]) + text if rng.random() < 0.1 else text


def test_seeded_random_headers_lose_their_verdicts_as_in_python():
    rng = random.Random(27)
    held = sum(check_verdicts(random_header_text(rng)) for _ in range(5000))
    assert 1000 < held < 5000


def multipart(*parts, boundary=b"b", kind=b"mixed", line_end=b"\n"):
    head = b"Subject: s\nContent-Type: multipart/" + kind + b"; boundary=" + boundary + b"\n\n"
    body = b"".join(b"--" + boundary + b"\n" + part + b"\n" for part in parts)
    return (head + b"preamble\n" + body + b"--" + boundary + b"--\nepilogue\n").replace(
        b"\n", line_end)


def part(body, kind=b"text/plain", encoding=None, extra=b""):
    head = b"Content-Type: " + kind + b"\n"
    if encoding:
        head += b"Content-Transfer-Encoding: " + encoding + b"\n"
    return head + extra + b"\n" + body


LONG_TEXT = ("r\u00e9sum\u00e9 line of a long log\n" * 1500).encode("latin-1")
NESTED = b"Subject: fwd\nContent-Type: text/plain\n\nforwarded note\n"
for level in range(4):
    NESTED = multipart(part(base64.encodebytes(NESTED), b"message/rfc822", b"base64"),
                       boundary=b"n%d" % level)

# (name, message, whether the native reading must take it). Messages it may leave to Python
# are checked all the same when it does take them.
EDGE_CASES = [
    ("plain ascii", b"Subject: hi\n\nhello\n", True),
    ("no header block", b"just a line\nand another\n", True),
    ("empty", b"", True),
    ("nul bytes", b"Subject: a\x00b\n\nbody \x00 with nul\n", True),
    ("crlf lines", b"Subject: hi\r\nContent-Type: text/plain\r\n"
     b"Content-Transfer-Encoding: quoted-printable\r\n\r\nsoft=\r\nbreak =E9t=E9\r\n", True),
    ("lf text from crlf base64", part(base64.encodebytes(b"one\r\ntwo\r\n"), encoding=b"base64"),
     True),
    ("cp1252 undefined bytes", part(b"\x81\x8d\x8f\x90\x9d and \x93quotes\x94",
                                    b"text/plain; charset=windows-1252"), True),
    ("latin-1 read as cp1252", part(b"caf\xe9 \x80", b"text/plain; charset=iso-8859-1"), True),
    ("utf-8 under latin-1 label", part("caf\u00e9".encode(), b"text/plain; charset=latin1"),
     True),
    ("invalid utf-8 under utf-8 label",
     part(b"a\xe2\x82b \xf0\x9f\x98 \xed\xa0\x80 \xc0\xaf \xf4\x90\x80\x80 end\xe2\x82",
          b"text/plain; charset=utf-8"), True),
    ("unlabelled 8-bit", part(b"\xe9t\xe9 \x9d"), True),
    ("8-bit header under part charset", b"Subject: \xe9t\xe9\nContent-Type: text/plain; "
     b"charset=utf-8\n\nbody\n", True),
    ("bad base64 lengths", part(b"aGk=\naGkxa\n", encoding=b"base64"), True),
    ("base64 with junk and early padding", part(b"aG=x=k\n\xffZm9v=\n", encoding=b"base64"),
     True),
    ("base64 one char over", part(b"aGVsbG8h\nQ\n", encoding=b"base64"), True),
    ("odd quoted-printable", part(b"a=\rjunk\nb==c =ZZ =4 =4g tail=", encoding=b"quoted-printable"),
     True),
    ("encoded words split across charsets",
     b"Subject: =?utf-8?q?caf=C3?= =?utf-8?q?=A9?= =?iso-8859-1?q?=E9t=E9?=\n"
     b"  =?us-ascii?b?aGk=?==?utf-8?b?w6k?= tail =?bogus?x?no?=\n\nbody\n", True),
    ("encoded word that does not decode", b"Subject: =?utf-8?b?a?= =?utf-8?q?ok?=\n\nx\n", True),
    ("folded field with words", b"Subject: first\n =?utf-8?q?second=0Aline?=\n\tthird\n\nx\n",
     True),
    ("encoded word of an unknown charset", b"Subject: =?x-unknown?q?=E9?=\n\nx\n", False),
    ("nested message/rfc822 in base64", NESTED, True),
    ("attachment cut at the limit", multipart(
        b"see the log", part(LONG_TEXT, b"text/plain; charset=iso-8859-1", b"base64",
                             b"Content-Disposition: attachment; filename=\"log.txt\"\n"
                             ).replace(LONG_TEXT, base64.encodebytes(LONG_TEXT))), True),
    ("attachment stand-ins", multipart(
        b"see attached",
        part(base64.encodebytes(bytes(range(256)) * 50), b"application/pdf; name=\"a.pdf\"",
             b"base64"),
        part(b"GIF89a\x00\x01", b"image/gif", extra=b"Content-Disposition: attachment; "
             b"filename*=utf-8''%C3%A9t%C3%A9%00.gif\n"),
        part(b"x", b"application/zip", extra=b"Content-Disposition: attachment; filename*0="
             b"\"=?utf-8?q?long_?=\"; filename*1=\"name.zip\"\n"),
        part(b"x", b"Application/Octet-Stream; name=\"  \x01spaced\tname  \"")), True),
    ("section number past nine digits", part(b"x", b"application/zip", extra=b"Content-"
     b"Disposition: attachment; filename*12345678901=\"a.zip\"; filename=b.zip\n"), True),
    ("missing closing boundary", b"Content-Type: multipart/mixed; boundary=b\n\n--b\n\nfirst\n"
     b"--b\nContent-Type: text/plain\n\nlast part runs to the end\n", True),
    ("missing boundary parameter", b"Content-Type: multipart/mixed\n\n--b\n\ntext\n--b--\n",
     True),
    ("no delimiter line", b"Content-Type: multipart/alternative; boundary=zz\n\nno parts\n",
     True),
    ("closing delimiter first", b"Content-Type: multipart/mixed; boundary=b\n\n--b--\n--b\nx\n",
     True),
    ("crlf multipart", multipart(part(b"caf=E9", encoding=b"quoted-printable"),
                                 part(b"<p>x</p>", b"text/html"), line_end=b"\r\n"), True),
    ("digest defaults to message/rfc822", multipart(b"Subject: one\n\nfirst",
                                                    b"Subject: two\n\nsecond", kind=b"digest"),
     True),
    ("deep nesting within bounds", b"".join(
        b"Content-Type: multipart/mixed; boundary=d%d\n\n--d%d\n" % (level, level)
        for level in range(20)) + b"Content-Type: text/plain\n\ninner\n", True),
    ("nesting past the bound", bad_input.TOO_DEEP, False),
    ("html with meta charset", part(b"<meta charset=\"windows-1252\"><p>\xe9</p>", b"text/html"),
     True),
    ("html with meta of a single-byte charset", part(b"<META http-equiv=x content='text/html; "
                                                     b"CharSet = \"koi8-r'>\xf0", b"text/html"),
     True),
    ("html with meta of a multi-byte charset", part(b"<meta charset=shift_jis>\x82\xa0",
                                                    b"text/html"), False),
    ("charset of a multi-byte codec", part(b"\x82\xa0", b"text/plain; charset=shift_jis"), False),
    ("charset python does not know", part(b"\xe9", b"text/plain; charset=unknown-8bit"), True),
    ("rfc 2231 charset parameter", part(b"\xe9", b"text/plain; charset*=''utf-8"), True),
    ("non-ascii content type", b"Content-Type: t\xe9xt/plain\n\nx\n", False),
    ("quoted boundary with blanks", b"Content-Type: multipart/mixed; boundary=\"a b \"\n\n"
     b"--a b\nContent-Type: text/plain\n\none\n--a b--\n", True),
    ("header-like body lines", b"Subject: s\nnot a header line\nContent-Type: text/html\n\nx\n",
     True),
    ("text attachment shortcut over the limit", b"Content-Disposition: attachment\n\n"
     + b"x" * 40000, True),
    ("delivery status", b"Content-Type: multipart/report; boundary=b\n\n--b\n"
     b"Content-Type: message/delivery-status\n\nReporting-MTA: dns; x\n--b--\n", True),
]


@pytest.mark.parametrize("data, must_take", [case[1:] for case in EDGE_CASES],
                         ids=[case[0] for case in EDGE_CASES])
def test_edge_case_reads_as_in_python(data, must_take):
    text = check(data)
    if must_take:
        assert text is not None, "left to Python"


TABLES = REPO / "src" / "mime" / "charset_tables.cpp"
# Every label the native reading knows, and a few written otherwise, each checked on bytes that
# need the codec (8-bit, not UTF-8, with the bytes single-byte codecs leave undefined).
KNOWN_LABELS = re.findall(r'^    \{"([^"]+)"', TABLES.read_text(), re.M) + [
    "US-ASCII", " 'utf-8' ", "\tISO-8859-15"]


def test_the_label_table_is_what_python_reads():
    result = subprocess.run([sys.executable, str(REPO / "tools" / "gen_mime_charsets.py"),
                             "--check"], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert {"utf-8", "us-ascii", "iso-8859-1", "windows-1251", "unknown-8bit"} <= set(KNOWN_LABELS)


@pytest.mark.parametrize("label", KNOWN_LABELS)
def test_known_labels_read_as_in_python(label):
    body = bytes(range(0x80, 0x100)) + b" \xc3\xa9 \xe2\x82"
    for data in (part(body, b"text/plain; charset=\"" + label.encode() + b"\""),
                 b"Subject: =?" + label.strip().encode() + b"?q?=E9=81=C3?=\n\nx\n"):
        assert check(data) is not None


def random_message(rng):
    """A message of one or two parts whose bodies are base64, quoted-printable or raw text
    with the characters the lenient decoders treat specially."""
    def noisy(alphabet, length):
        return bytes(rng.choice(alphabet) for _ in range(length))

    base64_chars = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
    parts = []
    for _ in range(rng.randint(1, 2)):
        kind = rng.choice(["base64", "qp", "raw"])
        charset = rng.choice([b"", b"; charset=utf-8", b"; charset=iso-8859-1",
                              b"; charset=us-ascii", b"; charset=windows-1252"])
        if kind == "base64":
            body = base64.encodebytes(noisy(bytes(range(256)), rng.randint(0, 60)))
            body = bytes(body[:rng.randint(0, len(body))]) + noisy(
                base64_chars + b"=\n\r *\xff", rng.randint(0, 12))
            parts.append(part(body, b"text/plain" + charset, b"base64"))
        elif kind == "qp":
            body = noisy(b"=\r\n_ aZ09fF\x80\xe9?", rng.randint(0, 60))
            parts.append(part(body, b"text/html" + charset, b"quoted-printable"))
        else:
            body = noisy(b"ab \n\r\x81\x9d\xc3\xa9\xe2\x82\xac\xf0\x9f", rng.randint(0, 60))
            parts.append(part(body, b"text/plain" + charset))
    subject = b"Subject: " + noisy(b"=?utf-8?q?b?iso-8859-1?=E9_ \x00", rng.randint(0, 40))
    return subject + b"\n" + multipart(*parts, line_end=rng.choice([b"\n", b"\r\n"]))


def test_seeded_random_messages_read_as_in_python():
    rng = random.Random(14)
    taken = 0
    for _ in range(3000):
        taken += check(random_message(rng)) is not None
    assert taken > 0


def test_mutated_shared_messages_read_as_in_python():
    """Real messages cut short, with bytes flipped, or with junk spliced in: the damage
    malformed mail shows, on the structures real mail has."""
    paths = sorted(CORPUS.rglob("*.eml"))[::40] + sorted(CORPORA.rglob("*.eml"))[::80]
    if not paths:
        pytest.skip(f"no shared messages at {CORPUS}")
    rng = random.Random(14)
    for path in paths:
        data = bytearray(path.read_bytes())
        for _ in range(3):
            mutated = bytearray(data)
            for _ in range(rng.randint(1, 4)):
                at = rng.randrange(len(mutated) + 1)
                action = rng.choice(["cut", "flip", "splice"])
                if action == "cut":
                    del mutated[at:]
                elif action == "flip" and at < len(mutated):
                    mutated[at] = rng.choice(b"\n\r=?-_\"; \t\x00\x80\xe9\xff")
                else:
                    mutated[at:at] = rng.choice([b"\n\n", b"\n--", b"=?utf-8?b?", b"?=",
                                                 b"boundary=", b"charset=", rng.randbytes(8)])
            check(bytes(mutated))


def test_bad_input_messages_read_as_in_python():
    rng = random.Random(5)
    messages = bad_input.HAM + bad_input.SPAM + [
        b"Subject: noise\n\n" + rng.randbytes(rng.randint(0, 3000)) for _ in range(50)] + [
        rng.randbytes(rng.randint(0, 3000)) for _ in range(50)]
    for data in messages:
        check(data)


def test_attachment_set_reads_as_in_python():
    if not (CORPUS / "ham").is_dir():
        pytest.skip(f"corpus not found at {CORPUS} (set TARVO_CORPUS)")
    records = attachment_set.build(attachment_set.clean_messages(CORPUS, 8))
    taken = [check(record.data) is not None for record in records]
    assert all(taken)


def test_prepare_mime_checked_falls_back_to_python(monkeypatch):
    data = multipart(part(b"x", b"text/plain; charset=iso-8859-2"), b"plain")
    calls = []
    monkeypatch.setattr(preparation, "NATIVE_MIME", lambda raw: calls.append(raw))
    assert preparation.prepare_mime_checked(data) == preparation.prepare_mime_reference(data)
    assert calls == [data]
    monkeypatch.setattr(preparation, "NATIVE_MIME", None)
    assert preparation.prepare_mime_checked(bad_input.TOO_DEEP) == (
        bad_input.TOO_DEEP.decode("utf-8", "replace"), True)


def test_only_bytes_are_taken():
    with pytest.raises(TypeError):
        native.prepare_mime("Subject: x\n\nx\n")
    with pytest.raises(TypeError):
        native.without_verdicts(b"X-Spam-Flag: YES\n\nx\n")
    surrogate = "X-Spam-Flag: YES\nSubject: \udcff\n\nx\n"  # no UTF-8: Python's reading
    assert preparation.without_verdicts(surrogate) == "Subject: \udcff\n\nx\n"
    assert mime_tree.MAX_DEPTH == 32 and mime_tree.MAX_PARTS == 2000  # the native bounds
