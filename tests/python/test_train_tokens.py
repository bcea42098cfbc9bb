"""The training side's tokens and TF-IDF weights against the module's vectorizer (through the
tfidf_transform_driver program) and against scikit-learn.

The vocabulary of each comparison holds every token of the texts, so a token that the Python
tokenizer splits, merges, misses or adds differently shows up as a different count or length;
with sublinear_tf off and no normalisation each value is count / length * idf.
"""
import pathlib
import sys

import numpy as np
import pytest
import scipy.sparse as sp

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "python"))
from tarvo_tools import model_files, scaling, tfidf, tokens  # noqa: E402

EDGE_TEXTS = [
    "",
    "a b c",
    "e-mail don't x2 foo_bar 2024",
    "über é ab\u0301c d\u200de \u2167\u2168 ³³ 12",
    "line one\r\nline\ttwo\x00nul\x00 inside",
    "ΣΊΣΥΦΟΣ ὀδυσσεύς",
    "日本語のテキスト 😀😀 emoji",
    "cat the dog",
    "x",
]


def driver_matrix(driver, tmp_path, fit, texts):
    path = tmp_path / "vectorizer.msgpack"
    record = model_files.tfidf_record(fit, scaling.FeatureScaler("none"))
    path.write_bytes(model_files.encode(record))
    framed = b"".join(b"%d\n%s" % (len(t.encode()), t.encode()) for t in texts)
    out = driver("tfidf_transform_driver", path, tokens.MODES.index(fit.mode),
                 input=framed).stdout
    header, _, body = out.partition(b"\n")
    rows, cols, stored = map(int, header.split())
    index = np.frombuffer(body, dtype="<u8", count=rows + 1 + stored)
    values = np.frombuffer(body, dtype="<f8", offset=8 * (rows + 1 + stored), count=stored)
    return sp.csr_matrix((values, index[rows + 1:], index[:rows + 1]), shape=(rows, cols))


@pytest.fixture(scope="module")
def lowered_texts(corpus_texts):
    chosen = corpus_texts[::40] + corpus_texts[-7:]
    return [tokens.lowercase(text) for text in chosen + EDGE_TEXTS]


@pytest.mark.parametrize("mode", tokens.MODES)
@pytest.mark.parametrize("sublinear_tf, norm", [(True, "l2"), (False, "none")])
def test_vectorizer_matches_the_module(driver, tmp_path, lowered_texts, mode, sublinear_tf,
                                       norm):
    counts = tfidf.count_terms(lowered_texts, mode)
    fit, _ = tfidf.fit_on_rows(counts, np.arange(len(lowered_texts)), mode,
                               sublinear_tf=sublinear_tf, norm=norm)
    assert len(fit.vocabulary) == len(counts.terms)
    ours = tfidf.transform(fit, lowered_texts)
    theirs = driver_matrix(driver, tmp_path, fit, lowered_texts)
    assert theirs.shape == ours.shape
    np.testing.assert_array_equal(theirs.indptr, ours.indptr)
    np.testing.assert_array_equal(theirs.indices, ours.indices)
    np.testing.assert_allclose(theirs.data, ours.data, rtol=1e-13, atol=0)


def test_trigrams_are_windows_of_code_points():
    text = "a\nbé😀\x00z"
    assert tokens.char_trigrams(text) == [text[i:i + 3] for i in range(len(text) - 2)]


@pytest.mark.parametrize("mode", tokens.MODES)
def test_fit_and_weights_match_scikit_learn(lowered_texts, mode):
    from sklearn.feature_extraction.text import TfidfVectorizer
    rows = np.arange(0, len(lowered_texts), 2)
    train = [lowered_texts[i] for i in rows]
    counts = tfidf.count_terms(lowered_texts, mode, min_df=2)
    # A vocabulary limit where no two candidate terms tie, so the choice is unambiguous.
    candidates, _ = tfidf.select_columns(counts, rows, min_df=2, max_df=0.9)
    totals = np.sort(np.asarray(counts.counts[rows][:, candidates].sum(axis=0)).ravel())[::-1]
    limit = next(i for i in range(len(totals) // 2, 0, -1) if totals[i - 1] > totals[i])
    fit, _ = tfidf.fit_on_rows(counts, rows, mode, min_df=2, max_df=0.9, max_features=limit)

    reference = TfidfVectorizer(analyzer=lambda text: tokens.tokenize(text, mode),
                                sublinear_tf=True, min_df=2, max_df=0.9, max_features=limit)
    expected = reference.fit_transform(train)
    assert fit.vocabulary == reference.vocabulary_
    np.testing.assert_allclose(fit.idf, reference.idf_, rtol=1e-15)
    ours = tfidf.transform(fit, train)
    np.testing.assert_allclose(ours.toarray(), expected.toarray(), rtol=1e-12, atol=1e-15)
    held_out = [lowered_texts[i] for i in range(1, len(lowered_texts), 2)]
    np.testing.assert_allclose(tfidf.transform(fit, held_out).toarray(),
                               reference.transform(held_out).toarray(), rtol=1e-12, atol=1e-15)


SOURCE_TEXTS = [
    # (source, text): "relay" appears only in trace fields, "lunch" in one source only.
    ("lists", "Received: from relay.lists\nSubject: lunch agenda\n\nagenda for lunch, relay\n"),
    ("lists", "Received: from relay.lists\nList-Id: relay\nSubject: agenda\n\nlunch agenda\n"),
    ("phish", "Received: from relay.phish\nSubject: verify\n\nverify agenda now\n"),
    ("phish", "Received: from relay.phish\nSubject: verify now\n\nverify now\n"),
]


@pytest.mark.parametrize("min_sources, content_share, kept", [
    # Plain min_df 2: every term in two messages.
    (1, 0.0, {"agenda", "from", "lunch", "lists", "now", "phish", "received", "relay",
              "subject", "verify"}),
    # In both sources: what one collection alone uses ("lunch", its relay names) goes.
    (2, 0.0, {"agenda", "from", "received", "relay", "subject"}),
    # Outside the trace fields in at least half of its messages: "relay" (one body in four)
    # and the relay chain go; "subject" is not a trace field.
    (1, 0.5, {"agenda", "lunch", "now", "subject", "verify"}),
    (2, 0.5, {"agenda", "subject"}),
])
def test_vocabulary_of_several_sources(min_sources, content_share, kept):
    from tarvo_tools import trace_fields
    sources = np.array([source for source, _ in SOURCE_TEXTS])
    lowered = [tokens.lowercase(text) for _, text in SOURCE_TEXTS]
    counts = tfidf.count_terms(lowered, tokens.WORD_UNIGRAMS)
    counts.content = tfidf.presence_in_columns(
        [tokens.lowercase(trace_fields.without_trace(text)) for _, text in SOURCE_TEXTS],
        tokens.WORD_UNIGRAMS, counts)
    fit, _ = tfidf.fit_on_rows(counts, np.arange(len(lowered)), tokens.WORD_UNIGRAMS, min_df=2,
                               min_sources=min_sources, sources=sources,
                               content_share=content_share)
    assert set(fit.vocabulary) == kept


@pytest.mark.parametrize("text, expected", [
    # Trace fields go with their continuation lines; the rest stays as it was.
    ("From x@y  Thu Aug 22 2002\nReceived: a\n\tb\nSubject: hi\nList-Id: <l>\n\nReceived: body\n",
     "Subject: hi\n\nReceived: body\n"),
    ("subject: one\nDELIVERED-TO: me\nX-Spam-Status: No\nTo: you\n\n", "subject: one\nTo: you\n\n"),
    # A message without a body is all header block.
    ("Received: a\nSubject: b", "Subject: b"),
    ("", ""),
])
def test_without_trace(text, expected):
    from tarvo_tools import trace_fields
    assert trace_fields.without_trace(text) == expected


@pytest.mark.parametrize("text, expected", [
    # Of the header block only the subject stays; MIME fields and boundary lines go from every
    # part; the sender's words stay, and so does a signature's "-- ".
    ("From: a@b\nDate: Tue, 20 Feb 2024\nMIME-Version: 1.0\nContent-Type: multipart/mixed;\n"
     "\tboundary=\"XYZ123456\"\nX-Mailer: Outlook\nSubject: lunch\n\n--XYZ123456\n"
     "Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: 8bit\n\n"
     "see you at noon\n-- \nJari\n--XYZ123456--\n",
     "Subject: lunch\n\n\nsee you at noon\n-- \nJari\n"),
    # So do an mbox envelope line and continuation lines; CRLF boundary lines go too.
    ("From a@b  Thu Aug 22 2002\nReceived: a\n\tb\nSubject: s\n t\n\n--b0undary\r\nbody\r\n",
     "Subject: s\n t\n\nbody\r\n"),
    # Prose that only looks a little like them stays.
    ("Subject: s\n\nContents: agenda\n--\n--abc\ndate: friday\n",
     "Subject: s\n\nContents: agenda\n--\n--abc\ndate: friday\n"),
    ("", ""),
])
def test_written_text(text, expected):
    from tarvo_tools import written_text
    assert written_text.written_text(text) == expected


def test_vocabulary_leaves_out_what_mail_programs_write():
    """Training's vocabularies (count_all, then a fit with content_share) keep the senders'
    words and leave out the terms of the header block and the MIME fields, which every message
    of a collection, a period or a mail program carries whatever its sender wrote."""
    from tarvo_tools import training
    from tarvo_tools.progress import Progress
    texts = [f"Received: from relay\nFrom: Jari <jari@example.com>\nTo: tom@example.org\n"
             f"Date: Tue, 20 Feb 2024\nMIME-Version: 1.0\n"
             f"Content-Type: text/plain; charset=iso-8859-1\nContent-Transfer-Encoding: 8bit\n"
             f"Subject: {word}\n\n{word} agenda\n" for word in ("lunch", "offer", "lunch")]
    options = training.TrainOptions(min_df=2, min_sources=1, content_share=0.8)
    counts = training.count_all(texts, options, Progress("test", quiet=True))
    fit, _ = tfidf.fit_on_rows(counts[0], np.arange(3), tokens.WORD_UNIGRAMS, min_df=2,
                               content_share=0.8)
    assert set(fit.vocabulary) == {"subject", "lunch", "agenda"}
