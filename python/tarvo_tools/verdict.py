"""The verdict on one message: spam exactly when the spam probability is above the threshold.

Every path (classify, evaluate, filter, milter, the Python API) labels through label_of, so one
message gets one verdict wherever it is classified.
"""

DEFAULT_THRESHOLD = 0.5
SPAM, CLEAN = "spam", "clean"


def label_of(spam_probability, threshold=DEFAULT_THRESHOLD):
    """"spam" when spam_probability > threshold, else "clean" (NaN is clean)."""
    return SPAM if spam_probability > threshold else CLEAN
