"""The verdict on one message: spam exactly when the spam probability is above the threshold.

Every path (classify, evaluate, filter, milter, the Python API) labels through label_of, so one
message gets one verdict wherever it is classified.
"""
from __future__ import annotations

import numbers
from typing import Final, Literal

Label = Literal["clean", "spam"]

DEFAULT_THRESHOLD = 0.5
SPAM: Final = "spam"
CLEAN: Final = "clean"


def label_of(spam_probability: float, threshold: float = DEFAULT_THRESHOLD) -> Label:
    """"spam" when spam_probability > threshold, else "clean" (NaN is clean)."""
    return SPAM if spam_probability > threshold else CLEAN


def check_threshold(threshold: float) -> float:
    """A threshold as a float: a real number between 0 and 1, else TypeError or ValueError."""
    if not isinstance(threshold, numbers.Real):
        raise TypeError(f"threshold must be a number between 0 and 1, not "
                        f"{type(threshold).__name__}")
    value = float(threshold)
    if not 0.0 <= value <= 1.0:  # NaN too
        raise ValueError(f"threshold must be a probability between 0 and 1, not {threshold!r}")
    return value
