"""Training, evaluation, the command line and a Python face for the tarvo classifier.

    from tarvo_tools import Classifier
    classifier = Classifier()                      # the installed default model
    classifier.classify(raw_bytes).label           # "clean" or "spam"

Classification on a Dask cluster is in tarvo_tools.dask (needs the tarvo[dask] extra).
"""
from .classifier import BaseModelResult, Classifier, MessageInput, Result
from .native import ModelError
from .verdict import Label
from .version import package_version

__version__ = package_version()

__all__ = ["Classifier", "Result", "BaseModelResult", "MessageInput", "Label", "ModelError",
           "__version__"]
