"""TF-IDF fitting and weighting that mirror the module's vectorizer term for term.

The module weighs a term seen k times in a text of N tokens by 1 + ln k (sublinear) or k / N,
multiplies by the stored idf and normalises the row. scikit-learn's TfidfVectorizer uses raw
counts for the linear case, so training computes the weights here instead; with sublinear
weighting the two agree, which a test checks.

Stacking needs many vocabularies over subsets of one corpus (one per cross-validation fold), so
every text is tokenized once into a corpus-wide count matrix (`TermCounts`, columns in term
order) and each fit selects columns from it. Selection follows scikit-learn: keep terms whose
document frequency lies within [min_df, max_df], then the max_features terms of highest total
count, ties going to the term that sorts first. The vocabulary lists the chosen terms in sorted
order, so the same options give the same columns on every run. idf = ln((1 + n) / (1 + df)) + 1.

When the texts come from several sources, a fit may also require each term to occur in at least
min_sources of the sources it is fitted on: a term that only one collection uses (its relay
names, its list's topic, its collector's stand-ins) tells the model where a message comes from
more than what it is, and mail from elsewhere will not carry it.
"""
from array import array
from collections import Counter
from dataclasses import dataclass

import numpy as np
import scipy.sparse as sp

from . import tokens


@dataclass
class TfidfFit:
    """What the model file of one vectorizer holds (the scaler lives apart)."""
    mode: str
    vocabulary: dict
    idf: np.ndarray
    max_features: int
    sublinear_tf: bool = True
    norm: str = "l2"


@dataclass
class TermCounts:
    """Token counts of every text for every term of the corpus that passes min_df; `content`,
    when set, marks which of the same columns occur in another view of the texts
    (training: what the sender wrote)."""
    terms: list
    counts: sp.csr_matrix
    lengths: np.ndarray
    content: sp.csr_matrix = None


def _count_rows(lowered_texts, mode, column_of, grow):
    """CSR pieces of the token counts; column_of(term) gives a column or None. Columns and
    counts are 32-bit (a third less memory for the corpus-wide counts, which training holds
    throughout; array refuses a value that does not fit rather than wrap); row offsets stay
    64-bit, since a large corpus holds more than 2**31 entries."""
    indptr, indices, data = array("q", [0]), array("i"), array("i")
    lengths = array("q")
    for text in lowered_texts:
        found = tokens.tokenize(text, mode)
        lengths.append(len(found))
        for term, count in Counter(found).items():
            column = column_of(term)
            if column is None:
                if not grow:
                    continue
                column = grow(term)
            indices.append(column)
            data.append(count)
        indptr.append(len(indices))
    return (np.frombuffer(data, dtype=np.int32), np.frombuffer(indices, dtype=np.int32),
            np.frombuffer(indptr, dtype=np.int64)), np.frombuffer(lengths, dtype=np.int64)


def count_terms(lowered_texts, mode, min_df=1):
    """Count every token of every text; drop terms found in fewer than min_df texts (no fold
    can select them) and order the columns by term."""
    index = {}

    def grow(term):
        index[term] = len(index)
        return index[term]

    pieces, lengths = _count_rows(lowered_texts, mode, index.get, grow)
    counts = sp.csr_matrix(pieces, shape=(len(lengths), len(index)))
    terms = list(index)
    df = np.bincount(counts.indices, minlength=len(terms))
    order = sorted((j for j in range(len(terms)) if df[j] >= min_df), key=terms.__getitem__)
    counts = counts[:, order].tocsr()
    counts.sort_indices()
    return TermCounts([terms[j] for j in order], counts, lengths.copy())


def source_spread(sub, row_sources):
    """For every column, the number of distinct sources among the rows holding it."""
    spread = np.zeros(sub.shape[1], dtype=np.int64)
    for source in np.unique(row_sources):
        held = sub[row_sources == source]
        spread += np.bincount(held.indices, minlength=sub.shape[1]) > 0
    return spread


def presence_in_columns(lowered_texts, mode, counts):
    """Which columns of `counts` occur in other texts (another view of the same messages), as
    a matrix of ones; terms it has no column for are left out. Only document frequencies are
    taken of it, so it keeps no counts: one byte an entry instead of four."""
    index = {term: j for j, term in enumerate(counts.terms)}
    pieces, lengths = _count_rows(lowered_texts, mode, index.get, None)
    matrix = sp.csr_matrix(pieces, shape=(len(lengths), len(counts.terms)))
    matrix.data = np.ones(matrix.nnz, dtype=np.int8)
    return matrix


def select_columns(counts, rows, min_df=1, max_df=1.0, max_features=None, min_sources=1,
                   sources=None, content_share=0.0):
    """Columns of `counts` (ascending, hence in term order) that a fit on `rows` keeps.
    sources: the source of every corpus row, needed when min_sources > 1 (fewer sources than
    min_sources: a term must be in all of them). content_share: a
    term must occur in the content view (counts.content) in at least this share of the
    messages holding it."""
    sub = counts.counts[rows]
    df = np.bincount(sub.indices, minlength=sub.shape[1])
    keep = (df >= min_df) & (df <= max_df * sub.shape[0]) & (df > 0)
    if min_sources > 1:
        row_sources = np.asarray(sources)[rows]
        needed = min(min_sources, len(np.unique(row_sources)))
        keep &= source_spread(sub, row_sources) >= needed
    if content_share > 0:
        content_df = np.bincount(counts.content[rows].indices, minlength=sub.shape[1])
        keep &= content_df >= content_share * df
    candidates = np.flatnonzero(keep)
    if max_features is not None and len(candidates) > max_features:
        totals = np.asarray(sub.sum(axis=0)).ravel()[candidates]
        best = np.lexsort((candidates, -totals))[:max_features]
        candidates = np.sort(candidates[best])
    return candidates, df[candidates]


def smooth_idf(df, n_docs):
    return np.log((1.0 + n_docs) / (1.0 + df)) + 1.0


def fit_on_rows(counts, rows, mode, min_df=1, max_df=1.0, max_features=None,
                sublinear_tf=True, norm="l2", min_sources=1, sources=None, content_share=0.0):
    """Fit a vectorizer on some texts; returns the fit and its columns of `counts`."""
    columns, df = select_columns(counts, rows, min_df, max_df, max_features, min_sources,
                                 sources, content_share)
    vocabulary = {counts.terms[j]: i for i, j in enumerate(columns)}
    idf = smooth_idf(df.astype(np.float64), len(rows))
    limit = max_features if max_features is not None else len(columns)
    return TfidfFit(mode, vocabulary, idf, int(limit), sublinear_tf, norm), columns


def weigh(count_matrix, lengths, fit):
    """TF-IDF rows from raw counts, with the module's term frequency and normalisation."""
    matrix = sp.csr_matrix(count_matrix, dtype=np.float64, copy=True)
    matrix.sort_indices()
    if fit.sublinear_tf:
        matrix.data = 1.0 + np.log(matrix.data)
    else:
        row_of_entry = np.repeat(np.arange(matrix.shape[0]), np.diff(matrix.indptr))
        matrix.data = matrix.data / lengths[row_of_entry].astype(np.float64)
    matrix.data *= fit.idf[matrix.indices]
    return normalise_rows(matrix, fit.norm)


def normalise_rows(matrix, norm):
    """Divide each row by its l2 or l1 norm; rows whose sum is 0 (or NaN) stay as they are.
    bincount adds a row's values one by one in column order, as the module does."""
    if norm not in ("l2", "l1"):
        return matrix
    values = matrix.data * matrix.data if norm == "l2" else np.abs(matrix.data)
    row_of_entry = np.repeat(np.arange(matrix.shape[0]), np.diff(matrix.indptr))
    sums = np.bincount(row_of_entry, weights=values, minlength=matrix.shape[0])
    divisors = np.sqrt(sums) if norm == "l2" else sums
    divisors = np.where(sums > 0, divisors, 1.0)
    matrix.data /= divisors[row_of_entry]
    return matrix


def transform_counts(counts, rows, columns, fit):
    """TF-IDF rows of corpus texts through a fit made by fit_on_rows."""
    return weigh(counts.counts[rows][:, columns], counts.lengths[rows], fit)


def transform(fit, lowered_texts):
    """TF-IDF rows of new texts, tokenized afresh (what the module computes)."""
    pieces, lengths = _count_rows(lowered_texts, fit.mode, fit.vocabulary.get, None)
    matrix = sp.csr_matrix(pieces, shape=(len(lengths), len(fit.vocabulary)))
    return weigh(matrix, lengths, fit)
