#!/usr/bin/env python3
"""Print the 29 custom features of each e-mail file given.

    python examples/show_features.py examples/mail/*.eml

Each file is read as raw bytes and decoded as UTF-8 (invalid bytes become
U+FFFD), which is the text the classifier sees for it.
"""
import pathlib
import sys

import tarvo

FEATURE_NAMES = [
    "html_tag_ratio", "base64_ratio", "uppercase_ratio", "exclamation_ratio",
    "question_ratio", "pharma_keyword_count", "financial_keyword_count", "avg_word_length",
    "punctuation_ratio", "charset_keyword_count", "first_line_uppercase_ratio",
    "has_first_line", "reply_marker", "mixed_ascii", "html_entity_ratio", "zero_width_count",
    "leet_char_ratio", "char_run_ratio", "digit_ratio", "words_per_sentence",
    "marketing_keyword_count", "dollar_percent", "url_per_100_words",
    "short_link_per_100_words", "urgency_per_100_words", "phishing_phrase_count",
    "no_lowercase_word_ratio", "repeated_punct_count", "mailing_list",
]


def main(paths):
    if not paths:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    texts = [pathlib.Path(p).read_bytes().decode("utf-8", "replace") for p in paths]
    width = max(len(name) for name in FEATURE_NAMES)
    for path, features in zip(paths, tarvo.extract_features_batch(texts)):
        print(f"== {path}")
        for index, (name, value) in enumerate(zip(FEATURE_NAMES, features)):
            print(f"  {index:2d} {name:<{width}}  {value:.6g}")
        print()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
