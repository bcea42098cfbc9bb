"""The 29 e-mail features against a plain Python version built on `regex`.

The reference below computes every feature the slow, obvious way: the five
patterns with the `regex` module (character classes spelled out, since `\\s`
and `\\d` differ between engines), `str.lower()` for the lowercase form, and
`in` for keyword presence. Character properties come from the interpreter's
own Unicode data (`unicodedata`, `str.isupper`/`str.islower`, which test the
derived Uppercase/Lowercase properties for one character), because the `regex`
module may follow a newer Unicode version in which a few old characters
changed category. The reference is compared value by value, exactly, with the
C++ extractor run through the features_compute driver.
"""
import collections
import pathlib
import random
import struct
import sys
import unicodedata

import pytest
import regex

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "python"))
from tarvo_tools.native import FEATURE_NAMES  # noqa: E402

PHARMA = ["viagra", "cialis", "pharmacy", "prescription", "pills", "medication", "drug",
          "xanax", "valium", "ambien", "levitra", "phentermine"]
FINANCIAL = ["bank", "credit", "account", "password", "verify", "suspended", "urgent", "wire",
             "transfer", "lottery", "winner", "claim", "paypal", "ebay", "western union",
             "money gram"]
CHARSET = ["utf-8", "iso-8859", "windows-1252", "base64"]
MARKETING = ["urgent", "limited", "act now", "don't miss", "exclusive", "guaranteed", "amazing",
             "incredible", "you won", "congratulations"]
SHORT_LINK = [".tk", ".ml", ".ga", ".cf", "bit.ly", "tinyurl", "goo.gl"]
URGENCY = ["urgent", "immediately", "asap", "hurry", "now", "quick", "fast", "limited time",
           "act now", "expires"]
PHISHING = ["you won", "you've won", "claim your", "click here", "verify your account",
            "confirm your", "update your", "suspended account", "unusual activity", "refund",
            "tax refund", "inheritance", "nigerian prince"]
MAILING_LIST = ["list-id:", "list-unsubscribe:", "mailing-list:", "x-mailing-list:",
                "x-beenthere:", "precedence: list", "precedence: bulk", "list-post:",
                "list-help:", "list-subscribe:", "x-loop:", "x-mailinglist:"]
REPLY = ["re:", "fwd:", "reply"]

def character_class(predicate):
    """A regex character class of every code point that passes `predicate`."""
    ranges, start = [], None
    for cp in range(0x110001):
        inside = cp < 0x110000 and predicate(chr(cp))
        if inside and start is None:
            start = cp
        elif not inside and start is not None:
            ranges.append(regex.escape(chr(start)) + "-" + regex.escape(chr(cp - 1)))
            start = None
    return "[" + "".join(ranges) + "]"


# White_Space has been the same set for many Unicode versions; the other
# classes follow the interpreter's data (str.isupper and str.islower of one
# character test the derived Uppercase and Lowercase properties). Characters
# of a class are counted over a Counter of the text, which is much faster
# than a regex class of many ranges.
WHITE_SPACE_CLASS = (r"\t\n\x0b\x0c\r \x85\xa0\u1680\u2000-\u200a\u2028\u2029\u202f"
                     r"\u205f\u3000")
DECIMAL_CLASS = character_class(lambda c: unicodedata.category(c) == "Nd")
LOWERCASE = regex.compile(character_class(str.islower))

HTML_TAG = regex.compile(r"<[^>]+>")
BASE64 = regex.compile(r"[A-Za-z0-9+/]{20,}={0,2}")
HTML_ENTITY = regex.compile(r"&[a-zA-Z]+;|&#" + DECIMAL_CLASS + r"+;")
URL = regex.compile(rf"https?://[^{WHITE_SPACE_CLASS}]+|www\.[^{WHITE_SPACE_CLASS}]+")
REPEATED_PUNCT = regex.compile(r"[!?]{2,}")
WHITE_SPACE = regex.compile(rf"[{WHITE_SPACE_CLASS}]")
LONG_RUN = regex.compile(r"(.)\1{2,}", regex.DOTALL)
ASCII_PUNCT = {chr(c) for c in [*range(0x21, 0x30), *range(0x3A, 0x41), *range(0x5B, 0x61),
                                *range(0x7B, 0x7F)]}


def utf8_len(s):
    return len(s.encode("utf-8"))


def is_numeric(c):
    return unicodedata.category(c) in ("Nd", "Nl", "No")


def count_where(counter, predicate):
    return sum(n for c, n in counter.items() if predicate(c))


def reference_features(t):
    low = t.lower()
    chars = collections.Counter(t)
    n_t = float(max(utf8_len(t), 1))
    words = [w for w in WHITE_SPACE.split(low) if w]
    n_w = float(max(len(words), 1))

    def present(table):
        return sum(1 for k in table if k in low)

    if t == "":
        first = ""
    else:
        first = t.split("\n", 1)[0]
        if "\n" in t and first.endswith("\r"):
            first = first[:-1]
    first_bytes = utf8_len(first)
    sentences = 1 + t.count(".") + t.count("!") + t.count("?")
    has_ascii = regex.search(r"[\x00-\x7f]", t) is not None
    has_non_ascii = regex.search(r"[^\x00-\x7f]", t) is not None
    return [
        len(HTML_TAG.findall(t)) / n_t,
        sum(utf8_len(m) for m in BASE64.findall(t)) / n_t,
        count_where(chars, str.isupper) / n_t,
        t.count("!") / n_t,
        t.count("?") / n_t,
        float(present(PHARMA)),
        float(present(FINANCIAL)),
        sum(utf8_len(w) for w in words) / len(words) if words else 0.0,
        count_where(chars, ASCII_PUNCT.__contains__) / n_t,
        float(present(CHARSET)),
        count_where(collections.Counter(first), str.isupper) / first_bytes if first_bytes else 0.0,
        1.0 if first_bytes else 0.0,
        1.0 if present(REPLY) else 0.0,
        1.0 if has_ascii and has_non_ascii else 0.0,
        len(HTML_ENTITY.findall(t)) / n_t,
        float(sum(t.count(z) for z in "\u200b\u200c\u200d\ufeff")),
        sum(t.count(c) for c in "@34710") / n_t,
        len(LONG_RUN.findall(t)) / n_t,
        count_where(chars, is_numeric) / n_t,
        len(words) / sentences,
        float(present(MARKETING)),
        t.count("$") / n_t * 100.0,
        len(URL.findall(t)) / n_w * 100.0,
        present(SHORT_LINK) / n_w * 100.0,
        present(URGENCY) / n_w * 100.0,
        float(present(PHISHING)),
        sum(1 for w in words if utf8_len(w) >= 2 and not LOWERCASE.search(w)) / n_w,
        float(len(REPEATED_PUNCT.findall(t))),
        1.0 if present(MAILING_LIST) else 0.0,
    ]


def native_features(driver, texts):
    """Feature vectors of all texts from one run of the driver."""
    payload = b"".join(struct.pack("<I", len(b)) + b
                       for b in (t.encode("utf-8") for t in texts))
    out = driver("features_compute_driver", input=payload).stdout
    assert len(out) == 29 * 8 * len(texts)
    values = struct.unpack(f"<{29 * len(texts)}d", out)
    return [list(values[i * 29:(i + 1) * 29]) for i in range(len(texts))]


def assert_same_features(driver, texts):
    native = native_features(driver, texts)
    mismatches = []
    for i, (text, got) in enumerate(zip(texts, native)):
        want = reference_features(text)
        for k, (g, w) in enumerate(zip(got, want)):
            if g != w:
                mismatches.append(f"text {i} {text[:60]!r}: {FEATURE_NAMES[k]} native {g!r} "
                                  f"reference {w!r}")
    assert not mismatches, f"{len(mismatches)} mismatches, first ones:\n" + "\n".join(
        mismatches[:10])


def test_corpus_mails_match_reference(driver, corpus_texts):
    assert_same_features(driver, corpus_texts)


# Pieces that stress what differs between a careless and a careful extractor.
# Every code point is assigned in Unicode 14, the version of str.lower() here.
PIECES = [
    # every White_Space character, and look-alikes that are not White_Space
    "\t", "\n", "\x0b", "\x0c", "\r", " ", "\x85", "\xa0", "\u1680", "\u2000", "\u2005",
    "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000", "\x1c", "\x1f", "\u180e",
    "\u200b", "\u200c", "\u200d", "\ufeff", "\x00",
    # casing: final sigma, one-to-many lowering, titlecase, caseless scripts, combining marks
    "\u03a3", "\u03a3\u03a3", "A\u03a3", "\u03a3A", "\u0399\u03a3'", "\u03a3.", "\u0130",
    "\u01c5", "\u1e9e", "\u2163", "\u24b6", "\u24d0", "\u02b0", "\u0345", "\u0301", "\u0307",
    "\u05e9\u05dc", "\u4e2d\u6587", "\u00c9", "\u00e9", "e\u0301",
    # numbers: Nd, Nl, No, astral digits
    "7", "0", "\u0663", "\u0966", "\u00b2", "\u2163", "\U0001d7d8", "\U00010107",
    # astral letters and symbols
    "\U00010400", "\U00010428", "\U0001f600",
    # pattern material
    "<", ">", "<<a<b>>", "<>", "&", "#", ";", "&amp;", "&#169;", "&#\u0663;", "&#\u00b2;",
    "http://", "https://", "www.", "HTTP://", "WWW.", "=", "==", "+/", "A" * 20, "b" * 19,
    "!", "?", "!!", "?!?", ".", "..", "$", "@", "%",
    # keywords, some in capitals
    "URGENT", "now", "Re:", "fwd:", "reply", "list-id:", "LIST-ID:", "precedence: bulk",
    "bit.ly", "goo.gl", "vega.gallery", "tax refund", "don't miss", "don\u2019t miss",
    "you've won", "limited time", "act now", "utf-8", "base64", "drug",
    # long runs
    "a" * 50, "\u00e9" * 4, "\u200b" * 3,
    # plain words
    "hello", "World", "x", "Mail", "123",
]


def generated_texts(count, seed):
    rng = random.Random(seed)
    texts = ["", "a", "Hi!", "\u03a3", "\u03a3\u03a3\u03a3 \u03a3", "\x00\x00\x00"]
    for _ in range(count):
        texts.append("".join(rng.choice(PIECES) for _ in range(rng.randrange(1, 40))))
    return texts


NEWER_UPPERCASE = regex.compile(r"\p{Uppercase}")
NEWER_LOWERCASE = regex.compile(r"\p{Lowercase}")
NEWER_DECIMAL = regex.compile(r"\p{Nd}")
NEWER_NUMERIC = regex.compile(r"\p{N}")


def stable_properties(c):
    """True when the interpreter's Unicode data and the newer one of `regex`
    agree on the properties the features use: such a character has the same
    properties in the version our tables follow, which lies between them."""
    category = unicodedata.category(c)
    return (c.isupper() == bool(NEWER_UPPERCASE.match(c))
            and c.islower() == bool(NEWER_LOWERCASE.match(c))
            and (category == "Nd") == bool(NEWER_DECIMAL.match(c))
            and (category in ("Nd", "Nl", "No")) == bool(NEWER_NUMERIC.match(c)))


def random_assigned_code_points(count, seed):
    """Texts of random code points assigned in Unicode 14 (no surrogates)."""
    rng = random.Random(seed)
    texts = []
    for _ in range(count):
        chars = []
        while len(chars) < 30:
            c = chr(rng.choice([rng.randrange(0x80, 0x3000), rng.randrange(0x80, 0x30000)]))
            if unicodedata.category(c) not in ("Cn", "Cs", "Co") and stable_properties(c):
                chars.append(c)
        # ASCII glue so that patterns and words form around the random characters
        texts.append(" ".join("".join(chars[i:i + 5]) for i in range(0, 30, 5)))
    return texts


def test_generated_unicode_texts_match_reference(driver):
    assert_same_features(driver, generated_texts(3000, seed=20240611))


def test_random_code_points_match_reference(driver):
    assert_same_features(driver, random_assigned_code_points(2000, seed=7))


@pytest.mark.parametrize("text, index, expected", [
    ("\u03a3\u03a3", 26, 0.0),        # lowered to 'σς': holds lowercase letters
    ("\u0130", 7, 3.0),               # 'İ' lowers to 'i̇', three bytes
    ("\u2163\u2163\u2163", 17, 1 / 9),  # roman numeral four: one run of three
])
def test_lowering_shapes_word_features(driver, text, index, expected):
    assert native_features(driver, [text])[0][index] == expected
