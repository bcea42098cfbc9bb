"""`Classifier`: raw mail in, verdicts out, for Python callers and for every tool.

A Classifier holds a loaded model directory, the preparation it was trained with and a
threshold. `classify` takes one message, `classify_many` any iterable of them, streamed in
batches bounded by count and bytes so that memory stays flat; results come in input order.
The module's trace of a lone message never reaches a Classifier user.
"""
import io
import os
import sys
from dataclasses import dataclass
from typing import Optional

from . import models, native, preparation, verdict

BATCH_MESSAGES = 256
BATCH_BYTES = 16 << 20


@dataclass(frozen=True)
class BaseModelResult:
    name: str
    label: str
    spam_probability: float


@dataclass(frozen=True)
class Result:
    label: str
    spam_probability: float
    base_models: Optional[tuple] = None
    features: Optional[dict] = None

    @property
    def is_spam(self):
        return self.label == verdict.SPAM


def message_bytes(message):
    """The raw bytes of a message given as bytes-like, str, email.message.Message or path."""
    if isinstance(message, (bytes, bytearray, memoryview)):
        return bytes(message)
    if isinstance(message, str):
        # surrogateescape keeps the bytes of a message decoded that way
        return message.encode("utf-8", "surrogateescape")
    message_module = sys.modules.get("email.message")  # a Message exists only once it is imported
    if message_module is not None and isinstance(message, message_module.Message):
        import email.generator
        buffer = io.BytesIO()
        email.generator.BytesGenerator(buffer, mangle_from_=False,
                                       policy=message.policy).flatten(message)
        return buffer.getvalue()
    if isinstance(message, os.PathLike):
        with open(message, "rb") as stream:
            return stream.read()
    raise TypeError(f"a message is bytes, str, email.message.Message or a path, "
                    f"not {type(message).__name__}")


class Classifier:
    def __init__(self, model_dir=None, *, threshold=verdict.DEFAULT_THRESHOLD, raw=False):
        self.model = models.load_model(model_dir, raw=raw)
        self.threshold = threshold

    @property
    def preparation(self):
        return self.model.preparation

    def prepare(self, message):
        """The text the module is handed for one message."""
        return preparation.prepare(message_bytes(message), self.model.preparation)

    def classify(self, message, *, explain=False):
        return self.classify_texts([self.prepare(message)], explain=explain)[0]

    def classify_many(self, messages, *, explain=False):
        batch, held = [], 0
        for message in messages:
            text = self.prepare(message)
            batch.append(text)
            held += len(text)
            if len(batch) >= BATCH_MESSAGES or held >= BATCH_BYTES:
                yield from self.classify_texts(batch, explain=explain)
                batch, held = [], 0
        if batch:
            yield from self.classify_texts(batch, explain=explain)

    def classify_texts(self, texts, *, explain=False, trace=False):
        """Results for prepared texts, in order. trace lets the module's single-text trace
        through (the command line's --trace); otherwise a lone text is padded."""
        ensemble = self.model.ensemble
        if not explain:
            pairs = native.predict(ensemble.predict_proba_batch, texts, trace)
            return [Result(verdict.label_of(spam, self.threshold), spam) for _, spam in pairs]
        results = native.predict(ensemble.predict_with_base_models, texts, trace)
        features = native.extract_features(texts)
        return [self._explained(base, spam, row)
                for (base, (_, spam)), row in zip(results, features)]

    def _explained(self, base, spam, row):
        return Result(
            verdict.label_of(spam, self.threshold), spam,
            tuple(BaseModelResult(name, label, probability)
                  for name, (label, probability) in zip(native.BASE_MODEL_NAMES, base)),
            dict(zip(native.FEATURE_NAMES, row)))
