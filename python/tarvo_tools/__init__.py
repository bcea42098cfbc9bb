"""Training, evaluation, the command line and a Python face for the tarvo classifier."""
from .classifier import BaseModelResult, Classifier, Result

__all__ = ["Classifier", "Result", "BaseModelResult"]
