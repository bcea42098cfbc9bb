"""The four token streams of the classifier's vectorizers, in Python.

Training must name vocabulary terms exactly as the native module tokenizes the lowercase form of
an e-mail, or a trained term never matches at prediction time. Words are the runs of two or more
word characters found by the pattern below (the `regex` module's \\w is the Unicode word class:
letters, marks, decimal digits, connector punctuation and the join controls); bigrams join adjacent
words with one space; character trigrams are every window of three code points.

Lowercasing is Python's `str.lower`, the full Unicode mapping with the final-sigma rule, which is
what the module applies before all four vectorizers.
"""
import regex

WORD_PATTERN = regex.compile(r"\b\w{2,}\b")
_TRIGRAM_PATTERN = regex.compile(r"(?s).{3}")

# Token modes in slot order: slot k of the ensemble uses MODES[k - 1].
WORD_UNIGRAMS = "word_unigrams"
WORD_BIGRAMS = "word_bigrams"
CHAR_TRIGRAMS = "char_trigrams"
WORD_UNIGRAMS_AND_BIGRAMS = "word_unigrams_and_bigrams"
MODES = (WORD_UNIGRAMS, WORD_BIGRAMS, CHAR_TRIGRAMS, WORD_UNIGRAMS_AND_BIGRAMS)


def lowercase(text):
    """The lowercase form the module's vectorizers and features work on."""
    return text.lower()


def words(lowered):
    """Word matches of a text, left to right."""
    return WORD_PATTERN.findall(lowered)


def bigrams(word_list):
    """'w1 w2' for every pair of adjacent word matches."""
    return [f"{first} {second}" for first, second in zip(word_list, word_list[1:])]


def char_trigrams(lowered):
    """Every window of three code points; overlapped matching keeps this at C speed."""
    return _TRIGRAM_PATTERN.findall(lowered, overlapped=True)


def tokenize(lowered, mode):
    """Tokens of one lowercase text in the given mode, in the module's order."""
    if mode == CHAR_TRIGRAMS:
        return char_trigrams(lowered)
    found = words(lowered)
    if mode == WORD_UNIGRAMS:
        return found
    if mode == WORD_BIGRAMS:
        return bigrams(found)
    if mode == WORD_UNIGRAMS_AND_BIGRAMS:
        return found + bigrams(found)
    raise ValueError(f"unknown token mode {mode!r}")
