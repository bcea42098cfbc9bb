"""Reading raw messages for training and classification: mbox splitting, folder and Maildir
walks, failing inputs, and the labelled corpus with its error cases."""
import io
import os
import pathlib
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
    (b"", [("m", b"")]),
])
def test_split_mbox_stream(data, expected):
    found = [(m.source, m.data) for m in mail_sources.split_mbox_stream(io.BytesIO(data), "m")]
    assert found == expected


def write(path, data):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    return path


def test_folder_walk_order_maildir_and_failures(tmp_path):
    write(tmp_path / "b.eml", b"second")
    write(tmp_path / "a.eml", b"first")
    write(tmp_path / ".hidden", b"skipped")
    box = tmp_path / "c_box"
    write(box / "new" / "2", b"maildir new")
    write(box / "cur" / "1:2,S", b"maildir cur")
    write(box / "tmp" / "3", b"being delivered")
    write(tmp_path / "d.mbox", ENVELOPE_1 + b"x\n\n" + ENVELOPE_2 + b"y\n")
    os.symlink(tmp_path / "nowhere", tmp_path / "e_broken")
    failures = []
    messages = list(mail_sources.input_messages(
        [str(tmp_path), str(tmp_path / "missing.eml")],
        lambda source, reason: failures.append(source)))
    assert [m.data for m in messages] == [
        b"first", b"second", b"maildir cur", b"maildir new", ENVELOPE_1 + b"x\n",
        ENVELOPE_2 + b"y\n"]
    assert messages[4].source == str(tmp_path / "d.mbox") + "#1"
    assert failures == [str(tmp_path / "e_broken"), str(tmp_path / "missing.eml")]


def test_stdin_is_read_like_a_file():
    stdin = io.BytesIO(ENVELOPE_1 + b"x\n\n" + ENVELOPE_2 + b"y\n")
    found = [(m.source, m.data) for m in mail_sources.input_messages(["-"], None, stdin=stdin)]
    assert found == [("-#1", ENVELOPE_1 + b"x\n"), ("-#2", ENVELOPE_2 + b"y\n")]


def make_corpus(root, ham, spam):
    for folder, messages in (("ham", ham), ("spam", spam)):
        (root / folder).mkdir(parents=True, exist_ok=True)
        for name, data in messages.items():
            write(root / folder / name, data)
    return root


def test_read_corpus_labels_sets_and_invalid_utf8(tmp_path):
    root = make_corpus(tmp_path, {"easy-ham-00002.abc.eml": b"caf\xe9", "easy-ham-00001.x.eml":
                                  b"ok", "hard-ham-00001.y.eml": b"\xef\xbf\xbd literal"},
                       {"00001.z.eml": b"buy"})
    data = corpus.read_corpus(str(root), method=preparation.RAW)
    assert data.texts == ["ok", "caf\ufffd", "\ufffd literal", "buy"]
    assert data.labels == [0, 0, 0, 1]
    assert data.sets == ["easy-ham", "easy-ham", "hard-ham", "spam"]
    assert data.invalid_utf8 == 1  # a literal U+FFFD is valid UTF-8
    # MIME preparation reads unlabelled 8-bit text as windows-1252; the count stays
    prepared = corpus.read_corpus(str(root))
    assert prepared.texts[1] == "caf\u00e9"
    assert (prepared.invalid_utf8, prepared.fallbacks) == (1, 0)


@pytest.mark.parametrize("ham, spam, make_spam_folder, message", [
    ({"a": b"x"}, {}, True, "holds no readable messages"),
    ({"a": b"x"}, {}, False, "is missing"),
    ({}, {"a": b"x"}, True, "holds no readable messages"),
])
def test_read_corpus_refuses_a_missing_class(tmp_path, ham, spam, make_spam_folder, message):
    root = make_corpus(tmp_path, ham, spam)
    if not make_spam_folder:
        (root / "spam").rmdir()
    with pytest.raises(corpus.CorpusError, match=message):
        corpus.read_corpus(str(root))


def test_read_corpora_names_sources_by_folder_and_allows_one_class_each(tmp_path):
    lists = make_corpus(tmp_path / "lists", {"lists-00001.eml": b"a", "lists-00002.eml": b"b"},
                        {})
    (lists / "spam").rmdir()
    phish = tmp_path / "phish"
    write(phish / "spam" / "phish-00001.eml", b"c")
    mixed = make_corpus(tmp_path / "mixed", {"easy-ham-00001.x.eml": b"d"}, {"1.y.eml": b"e"})
    data = corpus.read_corpora([str(lists), str(phish) + "/", str(mixed)])
    assert data.texts == ["a", "b", "c", "d", "e"]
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
                write(root / folder / f"{i}.eml", b"x")
        roots.append(str(root))
    with pytest.raises(corpus.CorpusError, match=message):
        corpus.read_corpora(roots)
