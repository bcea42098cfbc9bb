"""The nine files of a model directory: keyed MessagePack records, written deterministically.

Every record is a map whose keys are the field names, in the declared field order, with fields
that do not apply stored as nil. Floats are 64-bit, counts unsigned integers; the vocabulary map
lists its terms in column order. Equal fits therefore give equal bytes.
"""
import contextlib
import fcntl
import os
import signal
import threading

import msgpack
import numpy as np

from .models import ALL_FILES, MANIFEST_FILE, META_FILE, MODEL_FILES, TFIDF_FILES  # noqa: F401
from .replaced_files import check_creatable, create_beside, remove_quietly

CLASSES = ["clean", "spam"]  # class 0 first, as every model is trained


def _floats(values):
    return None if values is None else [float(value) for value in values]


def _rows(matrix):
    return [_floats(row) for row in matrix]


def tfidf_record(fit, scaler):
    ordered = sorted(fit.vocabulary.items(), key=lambda item: item[1])
    return {
        "vocabulary": {term: int(column) for term, column in ordered},
        "idf": _floats(fit.idf),
        "max_features": int(fit.max_features),
        "sublinear_tf": bool(fit.sublinear_tf),
        "norm": fit.norm,
        "scaler_type": scaler.kind,
        "scaler_mean": _floats(scaler.mean),
        "scaler_scale": _floats(scaler.scale),
        "scaler_min": _floats(scaler.minimum),
    }


def naive_bayes_record(model, slope=1.0, offset=0.0):
    """slope and offset recalibrate the log-odds: every joint log-likelihood is multiplied by
    slope (so their difference is) and the spam prior gains offset."""
    log_prob, prior = model.feature_log_prob_, model.class_log_prior_
    if (slope, offset) != (1.0, 0.0):
        log_prob = log_prob * slope
        prior = prior * slope + np.array([0.0, offset])
    return {
        "feature_log_prob": _rows(log_prob),
        "class_log_prior": _floats(prior),
        "classes": list(CLASSES),
    }


def linear_record(model, slope=1.0, offset=0.0):
    """LinearSVMModel, or LogisticRegressionModel without a scaler of its own; slope and offset
    recalibrate the decision value."""
    coef, intercept = model.coef_, model.intercept_
    if (slope, offset) != (1.0, 0.0):
        coef = coef * slope
        intercept = intercept * slope + offset
    return {"coef": _rows(coef), "intercept": _floats(intercept), "classes": list(CLASSES)}


def logistic_record(model, scaler=None, slope=1.0, offset=0.0):
    record = linear_record(model, slope, offset)
    record["scaler_mean"] = _floats(scaler.mean) if scaler else None
    record["scaler_scale"] = _floats(scaler.scale) if scaler else None
    return record


def xgboost_record(documents, n_estimators, learning_rate, base_score):
    return {
        "trees": documents,
        "n_estimators": int(n_estimators),
        "learning_rate": float(learning_rate),
        "base_score": float(base_score),
        "classes": list(CLASSES),
    }


def encode(record):
    return msgpack.packb(record, use_bin_type=True)


class ModelWriteError(OSError):
    """The model files could not be written; the message says where and why."""


def write_files(directory, files):
    """files: name -> bytes, put into directory as one set. Each is first written beside its
    place under a name of its own and flushed to disk; only when all are written are they
    renamed into place, in the order given (the manifest last), under a lock on the directory.
    A failure while writing (a full disk, a size limit) removes what was written and leaves the
    directory as it was, so a model retrained in place is never left half old, half new for
    want of space. Two runs writing one directory at once do not touch each other's unfinished
    files, and the one that renames last leaves its whole set. A reader that catches the
    renames half done (a milter reloading) sees files that the manifest does not record and
    refuses them. A SIGTERM meanwhile (kill, timeout(1), a service stopping) takes effect once
    the set is in place: writing takes seconds, and the training before it was the long part."""
    with _sigterm_deferred():
        _write_set(directory, files)


def _write_set(directory, files):
    written = []
    try:
        for name, data in files.items():
            path = os.path.join(directory, name)
            temporary = create_beside(path)
            written.append((temporary, path))
            with open(temporary, "wb") as stream:
                stream.write(data)
                stream.flush()
                os.fsync(stream.fileno())
    except BaseException as error:  # an interrupt too: no stray temporary files
        remove_quietly(temporary for temporary, _ in written)
        if not isinstance(error, OSError):
            raise
        raise _cannot_write(directory, error, " (it is left as it was)") from None
    try:
        _rename_locked(directory, written)
    except BaseException as error:
        remove_quietly(temporary for temporary, _ in written)  # those not renamed yet
        if not isinstance(error, OSError):
            raise
        # The manifest is renamed last, so the files already new are not the ones it records:
        # a reader refuses the directory rather than load a mixed model.
        raise _cannot_write(directory, error, " (it holds part of the new model and is refused "
                            "until a model is written there again)") from None


def check_writable(directory):
    """Raise ModelWriteError now when files cannot be written into directory (read-only, not
    ours, full), rather than after a training of many minutes."""
    try:
        check_creatable(os.path.join(directory, ".probe"))
    except OSError as error:
        raise _cannot_write(directory, error) from None


def _cannot_write(directory, error, aftermath=""):
    return ModelWriteError(f"cannot write the model files to {directory}: "
                           f"{error.strerror or error}{aftermath}")


@contextlib.contextmanager
def _sigterm_deferred():
    """Hold a SIGTERM until the block ends, then deliver it as it would have been. Only the
    main thread can set handlers, and one set outside Python cannot be put back; otherwise
    the block runs as it is."""
    received = []
    previous = signal.getsignal(signal.SIGTERM)
    if previous is None or threading.current_thread() is not threading.main_thread():
        yield
        return
    signal.signal(signal.SIGTERM, lambda number, frame: received.append(number))
    try:
        yield
    finally:
        signal.signal(signal.SIGTERM, previous)
        if received:
            os.kill(os.getpid(), signal.SIGTERM)


def _rename_locked(directory, written):
    """The renames, under an exclusive lock on the directory: two runs' do not interleave."""
    folder = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
    try:
        try:
            fcntl.flock(folder, fcntl.LOCK_EX)
        except OSError:
            pass  # a file system without locks (NFS refuses them on a directory): rename anyway
        for temporary, path in written:
            os.replace(temporary, path)
        try:
            os.fsync(folder)  # the renames themselves survive a crash
        except OSError:
            pass  # some file systems cannot sync a directory; the files themselves are synced
    finally:
        os.close(folder)  # and the lock with it


def read_record(directory, name):
    with open(os.path.join(directory, name), "rb") as stream:
        return msgpack.unpackb(stream.read(), raw=False, strict_map_key=False)
