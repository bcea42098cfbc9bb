"""Python module initialization"""
# Type information for the extension module, installed beside it (tarvo.pyi) and as the
# stub package tarvo-stubs, which is where mypy looks. The docstrings are the module's own,
# word for word; tests/python/test_stub.py holds the two together.
#
# Errors, which the docstrings do not say:
# - a missing, surplus or wrongly typed argument: TypeError ("argument 'emails': ...");
# - a str holding a lone surrogate: UnicodeEncodeError, passed through unchanged;
# - load: RuntimeError with the reason the model directory was refused;
# - a model directory that loads but breaks a limit prediction relies on: ValueError, no result.
#
# Every call holds the interpreter lock from start to end.
from collections.abc import Sequence
from typing import Literal, final

__all__ = ["NativeEnsemble", "extract_features", "extract_features_batch"]

_Label = Literal["clean", "spam"]

# The docstrings below ("Vec of ...", "28 legacy + 1 new") are the module's fixed
# texts, which callers compare; they keep their wording.
@final
class NativeEnsemble:
    """Stacked ensemble of 4 models"""

    # Instances come only from load(): calling the class raises TypeError.
    @staticmethod
    def load(model_dir: str) -> NativeEnsemble:
        """Load models from directory"""

    # The probability is that of the label: the clean probability for "clean".
    def predict_batch(self, emails: Sequence[str]) -> list[tuple[_Label, float]]:
        """Predict batch of emails
Returns: Vec of (class, probability)"""

    def predict_proba_batch(self, emails: Sequence[str]) -> list[tuple[float, float]]:
        """Predict probabilities for batch of emails
Returns: Vec of (clean_prob, spam_prob)"""

    # Here every probability is the spam probability; the first item holds four entries,
    # naive Bayes, logistic regression, linear SVM, boosted trees.
    def predict_with_base_models(
        self, emails: Sequence[str]
    ) -> list[tuple[list[tuple[_Label, float]], tuple[_Label, float]]]:
        """Predict with base model predictions exposed
Returns: Vec of (base_predictions, final_prediction)
where base_predictions is Vec of (label, spam_prob) for each of 4 models
and final_prediction is (label, spam_prob) from meta-classifier"""

def extract_features(text: str) -> list[float]:
    """Extract all 29 custom features from email text (28 legacy + 1 new: mailing_list)"""

# One list of 29 values per text, in input order. The argument must be a sequence (a list or
# a tuple), not an iterator or a generator.
def extract_features_batch(texts: Sequence[str]) -> list[list[float]]:
    """Batch extract features wrapper for Python"""
