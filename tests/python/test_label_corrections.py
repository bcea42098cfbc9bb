"""Corrections to the labels of corpora: which messages they reach, and the files refused."""
import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "python"))
from tarvo_tools import corpus, label_corrections, preparation  # noqa: E402

ENVELOPE = b"From a@example.org  Thu Aug 22 12:36:23 2002\n"


def write(path, data):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)


def lists_corpus(root):
    """An all-ham list archive holding a scam, and a mailbox file whose second member is one."""
    write(root / "ham" / "lists-00001.eml", b"Subject: patch\n\nreviewed\n")
    write(root / "ham" / "lists-00002.eml", b"Subject: URGENT\n\nnext of kin\n")
    write(root / "ham" / "old" / "box", ENVELOPE + b"Subject: a\n\nthanks\n\n"
          + ENVELOPE + b"Subject: b\n\nwire the fee\n")
    return root


def corrections_file(path, text):
    path.write_text(text)
    return str(path)


def test_corrections_relabel_the_messages_they_name(tmp_path):
    lists = lists_corpus(tmp_path / "lists")
    fixes = label_corrections.read(corrections_file(tmp_path / "fixes.tsv", (
        "# reviewed by hand\n"
        "\n"
        "lists/ham/lists-00002.eml\tspam\tadvance-fee letter\n"
        "lists/ham/old/box#2\tspam\n"
        "lists/ham/lists-00001.eml\tham\n"  # what its folder says already: no change
        "elsewhere/ham/x.eml\tspam\n")))  # a source that is not read is left alone
    # Only ham in the folders: the corrections give training its spam. The root's spelling
    # (a trailing slash) does not change the names.
    data = corpus.read_corpora([str(lists) + "/"], method=preparation.RAW, corrections=fixes)
    by_text = {text.split("\n\n")[-1].strip(): label for text, label in
               zip(data.texts, data.labels)}
    assert by_text == {"reviewed": 0, "next of kin": 1, "thanks": 0, "wire the fee": 1}
    assert data.relabelled == {"lists/ham/lists-00002.eml": "spam",
                               "lists/ham/old/box#2": "spam"}
    assert data.source_counts() == {"lists": [2, 2]}
    assert data.corrected == [text.endswith(("next of kin\n", "wire the fee\n"))
                              for text in data.texts]
    assert corpus.read_corpora([str(lists)], require_both=False).relabelled == {}


@pytest.mark.parametrize("text, message", [
    ("lists/ham/lists-00009.eml\tspam\n", "name lists/ham/lists-00009.eml, which the corpora "
                                          "do not hold"),
    ("lists/ham/lists-00009.eml\tspam\nlists/ham/box#3\tspam\n",
     "name lists/ham/box#3 and 1 more, which"),
    ("lists/ham/lists-00001.eml\tjunk\n", "line 1: the label is 'junk', not ham or spam"),
    ("lists/ham/lists-00001.eml spam\n", "line 1: expected <source>/<path>, a tab"),
    ("lists-00001.eml\tspam\n", "line 1: expected <source>/<path>"),
    ("# a\nlists/ham/lists-00001.eml\tspam\nlists/ham/lists-00001.eml\tham\n",
     "line 3: lists/ham/lists-00001.eml is corrected twice"),
    (None, "cannot read label corrections"),  # no such file
    (b"lists/ham/lists-00001.eml\tspam \xff\n", "cannot read label corrections"),
])
def test_unusable_corrections_are_refused(tmp_path, text, message):
    lists = lists_corpus(tmp_path / "lists")
    path = tmp_path / "fixes.tsv"
    if isinstance(text, bytes):
        path.write_bytes(text)
    elif text is not None:
        path.write_text(text)
    with pytest.raises(corpus.CorpusError, match=message):
        corpus.read_corpora([str(lists)], require_both=False,
                            corrections=label_corrections.read(str(path)))
