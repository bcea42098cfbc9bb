"""`Classifier`: raw mail in, verdicts out, for Python callers and for every tool.

A Classifier holds a loaded model directory, the preparation it was trained with and a
threshold. `classify` takes one message, `classify_many` any iterable of them, streamed in
batches bounded by count and bytes so that memory stays flat; results come in input order.
The module's trace of a lone message never reaches a Classifier user.

A Classifier pickles as a reference to its model directory (the installed default stays "the
default of the process that unpickles it") with its threshold and preparation switch, and the
model's identity. The other side loads the directory when it first classifies, once per process
(`models.shared_model`), and refuses a model that is not the one the sender used, since its
verdicts would differ. So multiprocessing, concurrent.futures, Dask and Spark can ship a
Classifier as it is, and a process that only passes one on never loads the model.
"""
from __future__ import annotations

import codecs
import io
import os
import sys
from collections.abc import Iterable, Iterator, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Callable, Optional, Protocol, Union, cast

from . import models, native, preparation, verdict
from .verdict import Label

if TYPE_CHECKING:
    import email.message


class ReadableMessage(Protocol):
    """An open file holding one message: open(path, "rb"), io.BytesIO, sys.stdin.buffer, a
    member opened from a tar or zip archive; in text mode its read() gives the message's text."""
    def read(self) -> bytes | str: ...


# What classify accepts as one message: its raw bytes (or any object exporting a byte buffer),
# its text, a parsed message, the path of a file holding it, or that file opened.
MessageInput = Union[bytes, bytearray, memoryview, str, "email.message.Message",
                     "os.PathLike[str]", "os.PathLike[bytes]", ReadableMessage]

BATCH_MESSAGES = 256
BATCH_BYTES = 16 << 20

# A str given as a message is encoded back to the bytes it was decoded from with
# surrogateescape (the way Python hands undecodable bytes to str); any other lone surrogate
# becomes U+FFFD, which is what the module would see for bytes that are not UTF-8.
_STR_ERRORS = "tarvo-message-text"


def _escape_or_replace(error: UnicodeError) -> tuple[bytes, int]:
    if not isinstance(error, UnicodeEncodeError):
        raise error
    out = bytearray()
    for char in error.object[error.start:error.end]:
        code = ord(char)
        out += bytes([code - 0xDC00]) if 0xDC80 <= code <= 0xDCFF else "\ufffd".encode()
    return bytes(out), error.end


codecs.register_error(_STR_ERRORS, _escape_or_replace)


@dataclass(frozen=True)
class BaseModelResult:
    """One base model's opinion: its label (its own 0.5 rule) and spam probability."""
    name: str  # naive_bayes, logistic_regression, linear_svm or boosted_trees
    label: Label
    spam_probability: float


@dataclass(frozen=True)
class Result:
    """The verdict on one message. `label` is "spam" exactly when `spam_probability` is above
    the Classifier's threshold; `base_models` and `features` are filled when asked for
    (explain=True)."""
    label: Label
    spam_probability: float
    base_models: Optional[tuple[BaseModelResult, ...]] = None
    features: Optional[dict[str, float]] = None

    @property
    def is_spam(self) -> bool:
        return self.label == verdict.SPAM


def message_bytes(message: MessageInput) -> bytes:
    """The raw bytes of a message given as bytes-like, str, email.message.Message, path or
    open file."""
    if isinstance(message, str):
        return message.encode("utf-8", _STR_ERRORS)
    if isinstance(message, bytes):
        return message
    if isinstance(message, (bytearray, memoryview)):
        return bytes(message)
    if _is_email_message(message):
        return flattened_message(cast("email.message.Message", message))
    if isinstance(message, os.PathLike):
        with open(message, "rb") as stream:
            data = stream.read()
        from . import mail_sources  # a file may hold its message compressed, as a reader finds it
        compression = mail_sources.readable_compression(data)
        if compression is None:
            return data
        return mail_sources.Decompressed(io.BytesIO(data), compression).read()
    try:  # another object that exports a byte buffer: an array, an mmap
        with memoryview(cast(Any, message)) as view:
            return view.tobytes()
    except TypeError:
        pass
    read = getattr(message, "read", None)
    if callable(read):
        # An open file is read from where it stands to its end, and left open: its owner
        # closes it. Its bytes are taken as given, as bytes are (a path is read as a reader
        # finds it, decompressed).
        data = read()
        if isinstance(data, (str, bytes, bytearray, memoryview)):
            return message_bytes(data)
        raise TypeError(f"the read() of a message file gave {type(data).__name__}, "
                        f"not bytes or str")
    raise TypeError(f"a message is bytes, bytearray, memoryview, str (its text), "
                    f"email.message.Message, os.PathLike (a file holding it) or an open file, "
                    f"not {type(message).__name__}")


def flattened_message(message: email.message.Message) -> bytes:
    """The bytes of a parsed message as close to those it was parsed from as the email package
    allows: headers it parsed are written as they came, never refolded to a line length, and
    "From " lines of the body are not quoted."""
    import email.generator
    import email.policy

    policy = message.policy
    if isinstance(policy, email.policy.EmailPolicy):
        policy = policy.clone(refold_source="none", max_line_length=None)
    else:
        policy = policy.clone(max_line_length=None)
    buffer = io.BytesIO()
    try:
        email.generator.BytesGenerator(buffer, mangle_from_=False, policy=policy).flatten(
            message, unixfrom=message.get_unixfrom() is not None)
    except Exception as error:
        raise ValueError(f"the email.message.Message cannot be written as bytes: "
                         f"{error}") from error
    return buffer.getvalue()


class Classifier:
    """Classifies raw e-mail with a model directory (the installed default when none is given).

    `threshold`: a message is spam when its spam probability is above it (default 0.5).
    `raw`: hand the module each message's bytes decoded as UTF-8 with replacement, whatever
    preparation the model records (for models trained with `tarvo train --raw`).

    Raises native.ModelError (tarvo_tools.ModelError) when the directory cannot be used.
    """

    def __init__(self, model_dir: models.ModelPath | None = None, *,
                 threshold: float = verdict.DEFAULT_THRESHOLD, raw: bool = False) -> None:
        self._threshold = verdict.check_threshold(threshold)
        self._raw = bool(raw)
        # None stays None in a pickle: the default model of the process that unpickles it.
        self._model_dir = None if model_dir is None else models.resolve_directory(model_dir)
        self._model: models.Model | None = models.shared_model(self._model_dir, raw=self._raw)
        self._identity = self._model.identity

    @classmethod
    def _unpickled(cls, model_dir: str | None, threshold: float, raw: bool,
                   identity: str) -> Classifier:
        # The model is loaded on first use, so a process that only passes a Classifier on
        # (a Dask scheduler reading a task graph) never loads it.
        classifier = cls.__new__(cls)
        classifier._threshold = verdict.check_threshold(threshold)
        classifier._raw = bool(raw)
        classifier._model_dir = model_dir
        classifier._model = None
        classifier._identity = identity
        return classifier

    def __reduce__(self) -> tuple[Callable[..., Classifier], tuple[Any, ...]]:
        return Classifier._unpickled, (self._model_dir, self._threshold, self._raw,
                                       self._identity)

    @property
    def model(self) -> models.Model:
        """The loaded model directory (ensemble, preparation, identity)."""
        model = self._model
        if model is None:
            model = models.shared_model(self._model_dir, raw=self._raw)
            if model.identity != self._identity:
                raise native.ModelError(
                    f"the model directory {model.directory} holds {model.identity} here, but "
                    f"the Classifier was made with {self._identity}; its verdicts would differ")
            self._model = model
        return model

    @property
    def model_dir(self) -> str:
        return models.resolve_directory(self._model_dir)

    @property
    def identity(self) -> str:
        """tarvo-<12 hex digits>, from the digests of the nine model files."""
        return self._identity

    @property
    def preparation(self) -> str:
        return self.model.preparation

    @property
    def threshold(self) -> float:
        return self._threshold

    @property
    def raw(self) -> bool:
        return self._raw

    def __repr__(self) -> str:
        return (f"Classifier({self.model_dir!r}, threshold={self._threshold!r}, "
                f"raw={self._raw!r})  # {self._identity}")

    def prepare(self, message: MessageInput) -> str:
        """The text the module is handed for one message."""
        return preparation.prepare(message_bytes(message), self.model.preparation)

    def classify(self, message: MessageInput, *, explain: bool = False) -> Result:
        """The verdict on one message; explain=True adds the base models and the features."""
        return self.classify_texts([self.prepare(message)], explain=explain)[0]

    def classify_many(self, messages: Iterable[MessageInput], *,
                      explain: bool = False) -> Iterator[Result]:
        """Verdicts on many messages, in input order, as an iterator.

        Messages are read from `messages` (a list, a generator, any iterable) as the results
        are consumed, and classified in batches of at most BATCH_MESSAGES messages or
        BATCH_BYTES of text, so memory stays flat however many there are. When a message
        cannot be read (a missing file, an unknown type) or the iterable raises, the results of
        every message before it are delivered first, then the error is raised.
        """
        # Each of these iterates, but over the characters, bytes, lines or header names of one
        # message.
        if isinstance(messages, (str, bytes, bytearray, memoryview, os.PathLike, io.IOBase)) \
                or _is_email_message(messages):
            raise TypeError("classify_many takes an iterable of messages; "
                            "classify takes one message")
        return self._stream(iter(messages), explain)

    def _stream(self, messages: Iterator[MessageInput], explain: bool) -> Iterator[Result]:
        batch: list[str] = []
        held = 0
        while True:
            try:
                message = next(messages)
            except StopIteration:
                break
            except Exception:
                yield from self.classify_texts(batch, explain=explain)
                raise
            try:
                text = self.prepare(message)
            except Exception:
                yield from self.classify_texts(batch, explain=explain)
                raise
            batch.append(text)
            held += len(text)
            if len(batch) >= BATCH_MESSAGES or held >= BATCH_BYTES:
                yield from self.classify_texts(batch, explain=explain)
                batch, held = [], 0
        yield from self.classify_texts(batch, explain=explain)

    def classify_texts(self, texts: Sequence[str], *, explain: bool = False,
                       trace: bool = False) -> list[Result]:
        """Results for texts already prepared (see prepare), in order. trace lets the module's
        single-text trace through (the command line's --trace); otherwise a lone text is
        padded."""
        if isinstance(texts, str):
            raise TypeError("classify_texts takes a sequence of prepared texts; "
                            "classify takes one message")
        if not texts:
            return []
        if not explain:
            return [Result(verdict.label_of(spam, self._threshold), spam)
                    for spam in self.spam_probabilities(texts, trace=trace)]
        results = native.predict(self.model.ensemble.predict_with_base_models, texts, trace)
        features = native.extract_features(texts)
        return [self._explained(base, spam, row)
                for (base, (_, spam)), row in zip(results, features)]

    def spam_probabilities(self, texts: Sequence[str], *, trace: bool = False) -> list[float]:
        """The meta-classifier's spam probability of each text already prepared, in order, for
        callers that label many themselves (verdict.label_of with this threshold)."""
        if isinstance(texts, str):
            raise TypeError("spam_probabilities takes a sequence of prepared texts; "
                            "classify takes one message")
        if not texts:
            return []
        pairs = native.predict(self.model.ensemble.predict_proba_batch, texts, trace)
        return [spam for _, spam in pairs]

    def _explained(self, base: list[tuple[Label, float]], spam: float,
                   row: list[float]) -> Result:
        return Result(
            verdict.label_of(spam, self._threshold), spam,
            tuple(BaseModelResult(name, label, probability)
                  for name, (label, probability) in zip(native.BASE_MODEL_NAMES, base)),
            dict(zip(native.FEATURE_NAMES, row)))


def _is_email_message(value: object) -> bool:
    # A Message exists only once email.message is imported; not importing it saves the
    # start-up time of callers that never use one.
    message_module = sys.modules.get("email.message")
    return message_module is not None and isinstance(value, message_module.Message)
