"""Tokenizer and TF-IDF vectorizer against independent implementations.

The core is reached through the tfidf_transform_driver program. Its tokens are
compared with a plain Python tokenizer built on the `regex` module (\\b\\w{2,}\\b
with Unicode semantics, bigrams of adjacent matches, windows of three code
points), observed through a vocabulary that holds every token: with idf 1-free
weights left unnormalised each stored value is count / document length, so a
missing, extra or split token shows. The weighting and normalisation are
compared with scikit-learn's TfidfTransformer (the weighting half of its
TfidfVectorizer) applied to those counts with the same vocabulary, idf and
options; the core's term frequency without sublinear_tf is count / length,
which is what the transformer is given.
"""
import unicodedata
from collections import Counter

import msgpack
import numpy as np
import pytest
import regex
import scipy.sparse as sp
from sklearn.feature_extraction.text import TfidfTransformer

WORD_PATTERN = regex.compile(r"\b\w{2,}\b")
UNIGRAMS, BIGRAMS, TRIGRAMS, UNIGRAMS_AND_BIGRAMS = range(4)


def python_tokens(mode, text, words=None):
    if mode == TRIGRAMS:
        return [text[i:i + 3] for i in range(len(text) - 2)]
    if words is None:
        words = WORD_PATTERN.findall(text)
    bigrams = [f"{a} {b}" for a, b in zip(words, words[1:])]
    return {UNIGRAMS: words, BIGRAMS: bigrams, UNIGRAMS_AND_BIGRAMS: words + bigrams}[mode]


def write_model(path, vocabulary, idf, norm, sublinear_tf):
    record = {"vocabulary": vocabulary, "idf": [float(x) for x in idf], "max_features": 5,
              "sublinear_tf": sublinear_tf, "norm": norm}
    path.write_bytes(msgpack.packb(record, use_bin_type=True))
    return path


def run_transform(driver, model_path, mode, texts):
    framed = b"".join(b"%d\n%s" % (len(t), t) for t in (x.encode("utf-8") for x in texts))
    out = driver("tfidf_transform_driver", model_path, mode, input=framed).stdout
    header, _, body = out.partition(b"\n")
    rows, cols, stored = map(int, header.split())
    arrays = np.frombuffer(body, dtype="<u8", count=rows + 1 + stored)
    values = np.frombuffer(body, dtype="<f8", offset=8 * (rows + 1 + stored), count=stored)
    return sp.csr_matrix((values, arrays[rows + 1:], arrays[:rows + 1]), shape=(rows, cols))


class Corpus:
    """Lowercase corpus texts of one mode with the counts of the Python tokens."""

    def __init__(self, texts, word_lists, mode):
        self.texts = texts
        terms, indptr, indices, counts, self.lengths = {}, [0], [], [], []
        for text, words in zip(texts, word_lists):
            tokens = python_tokens(mode, text, words)
            self.lengths.append(len(tokens))
            for term, count in Counter(tokens).items():
                indices.append(terms.setdefault(term, len(terms)))
                counts.append(count)
            indptr.append(len(indices))
        self.terms = list(terms)
        self.counts = sp.csr_matrix((np.array(counts, dtype=np.float64), indices, indptr),
                                    shape=(len(texts), len(terms)))
        self.lengths = np.array(self.lengths, dtype=np.float64)

    def vocabulary(self, which, rng):
        """A column for each chosen term, in shuffled order: ({term: column}, column map)."""
        if which == "all":
            chosen = np.arange(len(self.terms))
        else:  # terms of at least two texts; the others become unknown tokens
            chosen = np.nonzero(np.diff(self.counts.tocsc().indptr) >= 2)[0]
        column_of = np.full(len(self.terms), -1)
        column_of[chosen] = rng.permutation(len(chosen))
        return {self.terms[t]: int(column_of[t]) for t in chosen}, column_of

    def counts_in(self, column_of, width):
        coo = self.counts.tocoo()
        keep = column_of[coo.col] >= 0
        m = sp.csr_matrix((coo.data[keep], (coo.row[keep], column_of[coo.col[keep]])),
                          shape=(coo.shape[0], width))
        m.sort_indices()
        return m


@pytest.fixture(scope="module")
def lowered(corpus_texts):
    return [t.lower() for t in corpus_texts]


@pytest.fixture(scope="module")
def corpora(lowered):
    cache = {}

    def get(mode):
        if mode not in cache:
            if mode == TRIGRAMS:
                # One token per character: every fourth mail keeps the Python
                # side of the comparison short.
                cache[mode] = Corpus(lowered[::4], [None] * len(lowered[::4]), mode)
            else:
                if "words" not in cache:
                    cache["words"] = [WORD_PATTERN.findall(t) for t in lowered]
                cache[mode] = Corpus(lowered, cache["words"], mode)
        return cache[mode]

    return get


def expected_matrix(counts, lengths, idf, norm, sublinear_tf):
    tf = counts.copy()
    if not sublinear_tf:
        tf.data /= np.repeat(lengths, np.diff(tf.indptr))
    transformer = TfidfTransformer(norm=norm if norm in ("l1", "l2") else None,
                                   sublinear_tf=sublinear_tf).fit(tf)
    transformer.idf_ = idf
    return transformer.transform(tf)


CASES = [
    # mode, vocabulary, norm, sublinear_tf
    # Every token known, unnormalised: each value is count / length.
    (UNIGRAMS, "all", "none", False),
    (BIGRAMS, "all", "none", False),
    (TRIGRAMS, "all", "none", False),
    # Unknown tokens still count in the length (2k - 1 in the combined mode).
    (UNIGRAMS_AND_BIGRAMS, "frequent", "none", False),
    # Weighting and both norms.
    (UNIGRAMS, "frequent", "l2", False),
    (BIGRAMS, "frequent", "l2", True),
    (TRIGRAMS, "frequent", "l1", True),
]


@pytest.mark.parametrize("mode, which, norm, sublinear_tf", CASES)
def test_corpus_matrix_matches_scikit_learn(driver, corpora, tmp_path, mode, which, norm,
                                            sublinear_tf):
    corpus = corpora(mode)
    rng = np.random.default_rng(1000 + mode)
    vocabulary, column_of = corpus.vocabulary(which, rng)
    idf = rng.uniform(0.5, 8.0, len(vocabulary))
    model = write_model(tmp_path / "model.msgpack", vocabulary, idf, norm, sublinear_tf)

    got = run_transform(driver, model, mode, corpus.texts)
    expected = expected_matrix(corpus.counts_in(column_of, len(vocabulary)), corpus.lengths, idf,
                               norm, sublinear_tf)

    assert got.shape == expected.shape
    differ = np.nonzero(got.indptr != expected.indptr)[0]
    assert differ.size == 0, f"rows differ in stored entries from text {differ[0] - 1}"
    assert np.array_equal(got.indices, expected.indices)
    if sublinear_tf:  # numpy's log may differ from the C library's in the last bit
        np.testing.assert_allclose(got.data, expected.data, rtol=1e-15, atol=0)
    else:
        np.testing.assert_array_equal(got.data, expected.data)


def test_regex_word_class_is_the_tokenizers(assigned_text):
    """The oracle's \\w is the word class the core implements."""
    defined = regex.findall(r"[\p{Alphabetic}\p{M}\p{Nd}\p{Pc}\p{Join_Control}]", assigned_text)
    assert regex.findall(r"\w", assigned_text) == defined


@pytest.fixture(scope="module")
def assigned_text():
    """Every code point assigned in this interpreter's Unicode (so also in the core's)."""
    return "".join(chr(cp) for cp in range(0x110000)
                   if unicodedata.category(chr(cp)) not in ("Cn", "Cs"))


def test_word_characters_of_every_code_point(driver, tmp_path, assigned_text):
    # Each code point doubled and followed by a space: a word match exactly
    # when the character is a word character.
    text = "".join(c + c + " " for c in assigned_text)
    vocabulary = {c + c: i for i, c in enumerate(assigned_text)}
    model = write_model(tmp_path / "model.msgpack", vocabulary, [1.0] * len(vocabulary), "none",
                        True)
    got = run_transform(driver, model, UNIGRAMS, [text])
    core_words = {assigned_text[i] for i in got.indices}
    python_words = {m[0] for m in WORD_PATTERN.findall(text)}
    assert sorted(f"U+{ord(c):04X}" for c in core_words ^ python_words) == []
