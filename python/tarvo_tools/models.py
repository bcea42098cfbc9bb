"""A model directory as the tools use it: the loaded ensemble, the message preparation it was
trained with, and a short identity for verdict headers and logs.

The preparation and the file digests come from manifest.json, which `tarvo train` writes beside
the nine model files; the module itself never reads it. A directory without a manifest (or one
that records no preparation) was trained on raw text.

Loaded models are shared within a process (`shared_model`): an ensemble never changes after
loading, so every Classifier of one directory, and every copy a worker process unpickles, can
use the same one. The cache key holds each file's size and modification time, so a directory
retrained in place is loaded afresh.
"""
from __future__ import annotations

import functools
import hashlib
import json
import os
import threading
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Union

from . import native, preparation

if TYPE_CHECKING:
    import tarvo

# A model directory as callers name it.
ModelPath = Union[str, "os.PathLike[str]"]

# The nine files the module loads, and the manifest beside them.
TFIDF_FILES = [f"model{k}_tfidf.msgpack" for k in range(1, 5)]
MODEL_FILES = [f"model{k}.msgpack" for k in range(1, 5)]
META_FILE = "meta_classifier.msgpack"
ALL_FILES = TFIDF_FILES + MODEL_FILES + [META_FILE]
MANIFEST_FILE = "manifest.json"

# Distinct (directory, preparation) pairs a process keeps loaded; a worker uses one or two.
SHARED_MODELS = 8


@dataclass(frozen=True)
class Model:
    directory: str
    ensemble: tarvo.NativeEnsemble
    preparation: str
    identity: str


def resolve_directory(directory: ModelPath | None = None) -> str:
    return os.path.abspath(os.fspath(directory)) if directory is not None \
        else native.DEFAULT_MODEL_DIR


def read_manifest(directory: str) -> dict[str, Any]:
    """The manifest's content, or {} when there is none; a manifest that cannot be read or
    parsed is a native.ModelError, since the preparation it records would be guessed."""
    path = os.path.join(directory, MANIFEST_FILE)
    try:
        with open(path, "rb") as stream:
            content = json.loads(stream.read())
    except FileNotFoundError:
        return {}
    except (OSError, ValueError, RecursionError) as error:  # RecursionError: nested too deeply
        raise native.ModelError(f"cannot read {path}: {error}") from None
    if not isinstance(content, dict):
        raise native.ModelError(f"cannot read {path}: not a JSON object")
    return content


def recorded_preparation(manifest: dict[str, Any]) -> str:
    method = manifest.get("preparation", preparation.RAW)
    try:
        return preparation.check_method(method)
    except preparation.UnknownPreparation as error:
        raise native.ModelError(str(error)) from None


def model_identity(directory: str, manifest: dict[str, Any]) -> str:
    """tarvo-<12 hex digits> from the digests of the nine files (the manifest's record of
    them when there is one, else the files themselves)."""
    digest = hashlib.sha256()
    files = manifest.get("files")
    if isinstance(files, dict) and all(isinstance(files.get(name), dict) for name in ALL_FILES):
        for name in ALL_FILES:
            digest.update(str(files[name].get("sha256", "")).encode())
    else:
        for name in ALL_FILES:
            try:
                with open(os.path.join(directory, name), "rb") as stream:
                    digest.update(hashlib.sha256(stream.read()).hexdigest().encode())
            except OSError:
                digest.update(b"-")
    return "tarvo-" + digest.hexdigest()[:12]


def check_recorded_files(directory: str, manifest: dict[str, Any]) -> None:
    """A native.ModelError when a model file is not the one the manifest records. The module
    loads any nine files whose shapes agree, so a directory written only in part (a retraining
    in place that was interrupted or ran out of disk) or holding files of two models would
    otherwise give wrong verdicts under the old model's name and preparation."""
    files = manifest.get("files")
    if not isinstance(files, dict):
        return
    for name in ALL_FILES:
        entry = files.get(name)
        recorded = entry.get("sha256") if isinstance(entry, dict) else None
        if not isinstance(recorded, str):
            continue
        path = os.path.join(directory, name)
        try:
            with open(path, "rb") as stream:
                actual = hashlib.sha256(stream.read()).hexdigest()
        except OSError as error:
            raise native.ModelError(f"cannot read {path}: {error.strerror or error}") from None
        if actual != recorded:
            raise native.ModelError(
                f"{path} is not the file {MANIFEST_FILE} records: the directory holds files "
                "of two models, or was written only in part (copy or retrain it whole)")


def load_model(directory: ModelPath | None = None, raw: bool = False) -> Model:
    """Load a model directory (the installed default when None). raw=True applies the raw
    preparation whatever the model was trained with."""
    directory = resolve_directory(directory)
    before = files_signature(directory)
    ensemble = native.load_ensemble(directory)
    manifest = read_manifest(directory)
    check_recorded_files(directory, manifest)
    if files_signature(directory) != before:
        raise native.ModelError(f"{directory} changed while it was being loaded; load it again "
                                "once it is written")
    method = preparation.RAW if raw else recorded_preparation(manifest)
    return Model(directory, ensemble, method, model_identity(directory, manifest))


def files_signature(directory: str) -> tuple[tuple[int, int, int], ...]:
    """Size, modification time and inode of each file, (-1, -1, -1) for a missing one."""
    signature = []
    for name in ALL_FILES + [MANIFEST_FILE]:
        try:
            status = os.stat(os.path.join(directory, name))
            signature.append((status.st_size, status.st_mtime_ns, status.st_ino))
        except OSError:
            signature.append((-1, -1, -1))
    return tuple(signature)


@functools.lru_cache(maxsize=SHARED_MODELS)
def _cached_model(directory: str, raw: bool,
                  signature: tuple[tuple[int, int, int], ...]) -> Model:
    return load_model(directory, raw)


_shared_lock = threading.Lock()  # two threads asking at once share one load


def shared_model(directory: ModelPath | None = None, raw: bool = False) -> Model:
    """load_model, loading each unchanged directory once per process."""
    directory = resolve_directory(directory)
    with _shared_lock:
        return _cached_model(directory, raw, files_signature(directory))


def shared_model_loads() -> int:
    """How many times shared_model has loaded a directory in this process."""
    return _cached_model.cache_info().misses
