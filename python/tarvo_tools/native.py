"""Access to the native module from the command line tools.

The module writes a trace to file descriptor 2 whenever a prediction call holds exactly one
e-mail. Results do not depend on the rest of the batch, so a lone message is padded with an
empty text and its trace never reaches the user unless asked for.
"""
from __future__ import annotations

import os
from collections.abc import Callable, Sequence
from types import ModuleType
from typing import TYPE_CHECKING, TypeVar

if TYPE_CHECKING:
    import tarvo

DEFAULT_MODEL_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "default_model")

FEATURE_NAMES = (
    "html_tag_ratio", "base64_ratio", "uppercase_ratio", "exclamation_ratio", "question_ratio",
    "pharma_keyword_count", "financial_keyword_count", "avg_word_length", "punctuation_ratio",
    "charset_keyword_count", "first_line_uppercase_ratio", "has_first_line", "reply_marker",
    "mixed_ascii", "html_entity_ratio", "zero_width_count", "leet_char_ratio", "char_run_ratio",
    "digit_ratio", "words_per_sentence", "marketing_keyword_count", "dollar_percent",
    "url_per_100_words", "short_link_per_100_words", "urgency_per_100_words",
    "phishing_phrase_count", "no_lowercase_word_ratio", "repeated_punct_count", "mailing_list",
)
BASE_MODEL_NAMES = ("naive_bayes", "logistic_regression", "linear_svm", "boosted_trees")

Row = TypeVar("Row")


class NativeError(Exception):
    """The module is missing or refused the model directory (message for the user)."""


class ModelError(NativeError):
    """A model directory that cannot be used: missing, refused by the module, an unreadable
    manifest, or not the model a pickled Classifier was made with."""


def import_module(needed: str = "NativeEnsemble") -> ModuleType:
    try:
        import tarvo
    except ImportError as error:
        raise NativeError(f"the tarvo extension module cannot be imported: {error}") from None
    if not hasattr(tarvo, needed):
        raise NativeError(f"the tarvo extension module at {tarvo.__file__} has no {needed}")
    return tarvo


def load_ensemble(model_dir: str | None = None) -> tarvo.NativeEnsemble:
    module = import_module()
    try:
        ensemble: tarvo.NativeEnsemble = module.NativeEnsemble.load(
            str(model_dir or DEFAULT_MODEL_DIR))
    except RuntimeError as error:
        raise ModelError(str(error)) from None
    return ensemble


def predict(method: Callable[[Sequence[str]], list[Row]], texts: Sequence[str],
            trace: bool = False) -> list[Row]:
    """Call a prediction method on a batch; a lone text is padded unless its trace is wanted."""
    if len(texts) == 1 and not trace:
        return method(list(texts) + [""])[:1]
    return method(list(texts))


def extract_features(texts: Sequence[str]) -> list[list[float]]:
    features: list[list[float]] = \
        import_module("extract_features_batch").extract_features_batch(list(texts))
    return features
