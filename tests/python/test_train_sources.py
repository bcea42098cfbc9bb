"""Reading raw messages for training and classification: mbox splitting, folder and Maildir
walks, failing inputs, and the labelled corpus with its error cases."""
import gzip
import io
import os
import pathlib
import random
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "python"))
from tarvo_tools import corpus, mail_sources, preparation  # noqa: E402

ENVELOPE_1 = b"From alice@example.org  Thu Aug 22 12:36:23 2002\n"
ENVELOPE_2 = b"From bob@example.org  Fri Aug 23 09:00:00 2002\n"


@pytest.mark.parametrize("data, expected", [
    # A file that does not start with an envelope line is one message, whatever it holds.
    (b"Subject: hi\n\nFrom here on\n", [("m", b"Subject: hi\n\nFrom here on\n")]),
    # One envelope: the whole file, envelope line included, named by the path.
    (ENVELOPE_1 + b"Subject: a\n\nbody\n", [("m", ENVELOPE_1 + b"Subject: a\n\nbody\n")]),
    # Two messages: split at the envelope after an empty line, which is dropped.
    (ENVELOPE_1 + b"Subject: a\n\nbody a\n\n" + ENVELOPE_2 + b"Subject: b\n\nbody b\n",
     [("m#1", ENVELOPE_1 + b"Subject: a\n\nbody a\n"),
      ("m#2", ENVELOPE_2 + b"Subject: b\n\nbody b\n")]),
    # "From " not preceded by an empty line is body text, not a separator.
    (ENVELOPE_1 + b"Subject: a\n\nquoted:\nFrom the archive\n",
     [("m", ENVELOPE_1 + b"Subject: a\n\nquoted:\nFrom the archive\n")]),
    # CRLF files separate at an empty CRLF line.
    (ENVELOPE_1 + b"Subject: a\r\n\r\nx\r\n\r\n" + ENVELOPE_2 + b"y\r\n",
     [("m#1", ENVELOPE_1 + b"Subject: a\r\n\r\nx\r\n"), ("m#2", ENVELOPE_2 + b"y\r\n")]),
    # Consecutive empty lines: only the last one separates.
    (ENVELOPE_1 + b"a\n\n\n" + ENVELOPE_2 + b"b",
     [("m#1", ENVELOPE_1 + b"a\n\n"), ("m#2", ENVELOPE_2 + b"b")]),
    # The empty line that ends an mbox goes with the last member's separator.
    (ENVELOPE_1 + b"a\n\n" + ENVELOPE_2 + b"b\n\n",
     [("m#1", ENVELOPE_1 + b"a\n"), ("m#2", ENVELOPE_2 + b"b\n")]),
    # A file of one message is taken whole.
    (ENVELOPE_1 + b"a\n\n", [("m", ENVELOPE_1 + b"a\n\n")]),
    (b"", [("m", b"")]),
    # A line break that ends a long line, read apart from it, is no empty line.
    (ENVELOPE_1 + b"a\n\n" + ENVELOPE_2 + b"abcdef\nFrom a line of the body\n",
     [("m#1", ENVELOPE_1 + b"a\n"), ("m#2", ENVELOPE_2 + b"abcdef\nFrom a line of the body\n")]),
])
@pytest.mark.parametrize("block", [1 << 20, 5, 6, 7])  # streams are read in blocks
def test_split_mbox_stream(monkeypatch, data, expected, block):
    monkeypatch.setattr(mail_sources, "BLOCK", block)
    found = [(m.source, m.data)
             for m in mail_sources.split_mbox_stream(io.BytesIO(data), "m", None)]
    assert found == expected


def lines_split(data):
    """The mbox rule walked line by line, as it is stated: a member opens at each envelope line
    after an empty line, which goes; the last member loses its own when there are several."""
    lines = [line + b"\n" for line in data.split(b"\n")]
    lines[-1] = lines[-1][:-1]
    if not lines[-1]:
        lines.pop()
    members, previous_empty = [[]], False
    for line in lines:
        if previous_empty and line.startswith(b"From "):
            members[-1].pop()
            members.append([])
        members[-1].append(line)
        previous_empty = line in (b"\n", b"\r\n")
    if len(members) > 1 and len(members[-1]) > 1 and members[-1][-1] in (b"\n", b"\r\n"):
        members[-1].pop()
    return [b"".join(member) for member in members]


def test_mbox_splits_as_its_lines_say_whatever_the_blocks(monkeypatch):
    # Separators that straddle the blocks a stream is read in, CR before LF, empty lines in runs.
    pieces = [b"From x\n", b"\n", b"\r\n", b"\r", b"a\n", b"From ", b">From y\n", b"b", b"F"]
    generator = random.Random(11)
    for _ in range(400):
        data = b"From a\n" + b"".join(generator.choices(pieces, k=generator.randrange(1, 30)))
        expected = lines_split(data)
        for block in (5, 6, 7, 8, 11, 1 << 20):
            monkeypatch.setattr(mail_sources, "BLOCK", block)
            found = [m.data for m in mail_sources.split_mbox_stream(io.BytesIO(data), "m", None)]
            assert found == expected, (data, block)


MEMBER = b"Subject: s\n\n" + b"x" * 30 + b"\n"  # 44 bytes
TOO_LARGE = "larger than 100 bytes, the largest message read"


@pytest.mark.parametrize("data, kept, skipped", [
    (b"y" * 100, ["m"], []),
    (b"y" * 101, [], ["m"]),
    (b"Subject: s\n\n" + b"y" * 5000, [], ["m"]),  # one long line
    (ENVELOPE_1 + MEMBER, ["m"], []),
    (ENVELOPE_1 + MEMBER * 2, [], ["m"]),
    # Members of an mbox: only the large one goes; the separator line is no part of a member.
    (ENVELOPE_1 + MEMBER + b"\n" + ENVELOPE_1 + MEMBER * 2 + b"\n" + ENVELOPE_2 + MEMBER,
     ["m#1", "m#3"], ["m#2"]),
    (ENVELOPE_1 + MEMBER + b"\n" + ENVELOPE_2 + b"y" * (99 - len(ENVELOPE_2)) + b"\n\n"
     + ENVELOPE_1 + b"Subject: s\n\n" + b"z" * 5000, ["m#1", "m#2"], ["m#3"]),
])
@pytest.mark.parametrize("block", [1 << 20, 5, 6, 7])
def test_messages_over_the_limit_are_reported_not_held(monkeypatch, data, kept, skipped, block):
    monkeypatch.setattr(mail_sources, "BLOCK", block)
    reported = []
    found = mail_sources.split_mbox_stream(
        io.BytesIO(data), "m", lambda source, reason: reported.append((source, reason)), 100)
    assert [m.source for m in found] == kept
    assert reported == [(source, TOO_LARGE) for source in skipped]


def write(path, data):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    return path


def mail(name):
    return b"Subject: " + name.encode() + b"\n\nbody\n"


def test_folder_walk_order_maildir_and_failures(tmp_path):
    write(tmp_path / "b.eml", mail("second"))
    write(tmp_path / "a.eml", mail("first"))
    write(tmp_path / ".hidden", mail("skipped"))
    box = tmp_path / "c_box"
    write(box / "new" / "2", mail("maildir new"))
    write(box / "cur" / "1:2,S", mail("maildir cur"))
    write(box / "tmp" / "3", mail("being delivered"))
    write(tmp_path / "d.mbox", ENVELOPE_1 + b"S: x\n\n" + ENVELOPE_2 + b"S: y\n")
    os.symlink(tmp_path / "nowhere", tmp_path / "e_broken")
    failures = []
    messages = list(mail_sources.input_messages(
        [str(tmp_path), str(tmp_path / "missing.eml")],
        lambda source, reason: failures.append(source)))
    assert [m.data for m in messages] == [
        mail("first"), mail("second"), mail("maildir cur"), mail("maildir new"),
        ENVELOPE_1 + b"S: x\n", ENVELOPE_2 + b"S: y\n"]
    assert messages[4].source == str(tmp_path / "d.mbox") + "#1"
    assert failures == [str(tmp_path / "e_broken"), str(tmp_path / "missing.eml")]


AIRPORT = b"Subject: trip\n\nSee you at the gate.\n\nFrom the airport, take the train.\n"


@pytest.mark.parametrize("data, mbox, expected", [
    # One message by default, even when a body paragraph starts with "From ".
    (ENVELOPE_1 + AIRPORT, False, [("-", ENVELOPE_1 + AIRPORT)]),
    (AIRPORT, False, [("-", AIRPORT)]),
    # --mbox splits, and what a split leaves that is not mail is reported.
    (ENVELOPE_1 + b"S: x\n\n" + ENVELOPE_2 + b"S: y\n", True,
     [("-#1", ENVELOPE_1 + b"S: x\n"), ("-#2", ENVELOPE_2 + b"S: y\n")]),
    (ENVELOPE_1 + AIRPORT, True,
     [("-#1", ENVELOPE_1 + b"Subject: trip\n\nSee you at the gate.\n"),
      ("-#2", "not mail (no header block)")]),
])
def test_stdin_is_one_message_unless_mbox(data, mbox, expected):
    found = []
    for message in mail_sources.input_messages(
            ["-"], lambda source, reason: found.append((source, reason)),
            stdin=io.BytesIO(data), stdin_mbox=mbox):
        found.append((message.source, message.data))
    assert found == expected


def make_corpus(root, ham, spam):
    for folder, messages in (("ham", ham), ("spam", spam)):
        (root / folder).mkdir(parents=True, exist_ok=True)
        for name, data in messages.items():
            write(root / folder / name, data)
    return root


def test_read_corpus_labels_sets_and_invalid_utf8(tmp_path):
    root = make_corpus(tmp_path, {"easy-ham-00002.abc.eml": b"S: a\n\ncaf\xe9",
                                  "easy-ham-00001.x.eml": b"S: a\n\nok",
                                  "hard-ham-00001.y.eml": b"S: a\n\n\xef\xbf\xbd literal"},
                       {"00001.z.eml": b"S: a\n\nbuy"})
    data = corpus.read_corpus(str(root), method=preparation.RAW)
    assert data.texts == ["S: a\n\n" + text for text in
                          ["ok", "caf\ufffd", "\ufffd literal", "buy"]]
    assert data.labels == [0, 0, 0, 1]
    assert data.sets == ["easy-ham", "easy-ham", "hard-ham", "spam"]
    assert data.invalid_utf8 == 1  # a literal U+FFFD is valid UTF-8
    # MIME preparation reads unlabelled 8-bit text as windows-1252; the count stays
    prepared = corpus.read_corpus(str(root))
    assert "caf\u00e9" in prepared.texts[1] and "\ufffd" not in prepared.texts[1]
    assert (prepared.invalid_utf8, prepared.fallbacks) == (1, 0)


def test_read_corpus_skips_what_is_not_mail(tmp_path):
    root = make_corpus(tmp_path, {"a.eml": b"S: ok", "a2.eml.gz": gzip.compress(b"S: zipped"),
                                  "b.eml.zst": b"\x28\xb5\x2f\xfd" + bytes(60),
                                  "c.eml": b"", "d.txt": b"just some notes\n"},
                       {"e.eml": b"S: buy", "f.bin": bytes(range(256)) * 4})
    warnings = []
    data = corpus.read_corpus(str(root), warn=warnings.append)
    assert data.texts == ["S: ok", "S: zipped", "S: buy"]  # gzip, bzip2 and xz are read
    assert warnings == [f"skipped {root / 'ham' / 'b.eml.zst'}: not mail (zstd data)",
                        f"skipped {root / 'ham' / 'c.eml'}: empty",
                        f"skipped {root / 'ham' / 'd.txt'}: not mail (no header block)",
                        f"skipped {root / 'spam' / 'f.bin'}: not mail (binary data)"]
    assert len(data.failed) == 4


@pytest.mark.parametrize("ham, spam, make_spam_folder, message", [
    ({"a": b"S: x"}, {}, True, "holds no readable messages"),
    ({"a": b"S: x"}, {}, False, "is missing"),
    ({}, {"a": b"S: x"}, True, "holds no readable messages"),
    ({"a": b"S: x"}, {"b": b"not mail"}, True, "holds no readable messages"),
])
def test_read_corpus_refuses_a_missing_class(tmp_path, ham, spam, make_spam_folder, message):
    root = make_corpus(tmp_path, ham, spam)
    if not make_spam_folder:
        (root / "spam").rmdir()
    with pytest.raises(corpus.CorpusError, match=message):
        corpus.read_corpus(str(root))


def test_read_corpora_names_sources_by_folder_and_allows_one_class_each(tmp_path):
    mail = {name: b"Subject: %s\n\nbody\n" % name.encode() for name in "abcde"}
    lists = make_corpus(tmp_path / "lists", {"lists-00001.eml": mail["a"],
                                             "lists-00002.eml": mail["b"]}, {})
    (lists / "spam").rmdir()
    phish = tmp_path / "phish"
    write(phish / "spam" / "phish-00001.eml", mail["c"])
    mixed = make_corpus(tmp_path / "mixed", {"easy-ham-00001.x.eml": mail["d"]},
                        {"1.y.eml": mail["e"]})
    data = corpus.read_corpora([str(lists), str(phish) + "/", str(mixed)])
    assert data.texts == [mail[name].decode() for name in "abcde"]
    assert data.labels == [0, 0, 1, 0, 1]
    assert data.sources == ["lists", "lists", "phish", "mixed", "mixed"]
    assert data.source_counts() == {"lists": [2, 0], "phish": [0, 1], "mixed": [1, 1]}
    assert corpus.qualified_sets(data.sources, data.sets) == [
        "lists", "lists", "phish", "mixed/easy-ham", "mixed/spam"]
    # One source alone keeps the plain set names.
    assert corpus.qualified_sets(["mixed", "mixed"], ["easy-ham", "spam"]) == ["easy-ham", "spam"]


@pytest.mark.parametrize("layout, message", [
    # Every corpus needs a class folder, and a class folder that is there needs messages.
    ({"a": {"ham": 1}, "b": {}}, "has neither a ham/ nor a spam/ folder"),
    ({"a": {"ham": 1}, "b": {"spam": 0}}, "b/spam holds no readable messages"),
    # Each source may hold one class, but training needs both across the sources.
    ({"a": {"ham": 1}, "b": {"ham": 2}}, "none of the corpora has a spam/ folder"),
    # Sources are named by their folder, so two folders of one name cannot be told apart.
    ({"a": {"ham": 1}, "x/a": {"spam": 1}}, "two corpora are named a"),
])
def test_read_corpora_refuses_unusable_sources(tmp_path, layout, message):
    roots = []
    for name, folders in layout.items():
        root = tmp_path / name
        root.mkdir(parents=True)
        for folder, count in folders.items():
            (root / folder).mkdir()
            for i in range(count):
                write(root / folder / f"{i}.eml", b"Subject: x\n\nbody\n")
        roots.append(str(root))
    with pytest.raises(corpus.CorpusError, match=message):
        corpus.read_corpora(roots)
