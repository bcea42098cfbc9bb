"""A model directory as the tools use it: the loaded ensemble, the message preparation it was
trained with, and a short identity for verdict headers and logs.

The preparation and the file digests come from manifest.json, which `tarvo train` writes beside
the nine model files; the module itself never reads it. A directory without a manifest (or one
that records no preparation) was trained on raw text.
"""
import hashlib
import json
import os
from dataclasses import dataclass

from . import native, preparation

# The nine files the module loads, and the manifest beside them.
TFIDF_FILES = [f"model{k}_tfidf.msgpack" for k in range(1, 5)]
MODEL_FILES = [f"model{k}.msgpack" for k in range(1, 5)]
META_FILE = "meta_classifier.msgpack"
ALL_FILES = TFIDF_FILES + MODEL_FILES + [META_FILE]
MANIFEST_FILE = "manifest.json"


@dataclass(frozen=True)
class Model:
    directory: str
    ensemble: object  # tarvo.NativeEnsemble
    preparation: str
    identity: str


def resolve_directory(directory=None):
    return os.path.abspath(os.fspath(directory)) if directory is not None \
        else native.DEFAULT_MODEL_DIR


def read_manifest(directory):
    """The manifest's content, or {} when there is none; a manifest that cannot be read or
    parsed is a NativeError, since the preparation it records would be guessed."""
    path = os.path.join(directory, MANIFEST_FILE)
    try:
        with open(path, "rb") as stream:
            content = json.loads(stream.read())
    except FileNotFoundError:
        return {}
    except (OSError, ValueError) as error:
        raise native.NativeError(f"cannot read {path}: {error}") from None
    if not isinstance(content, dict):
        raise native.NativeError(f"cannot read {path}: not a JSON object")
    return content


def recorded_preparation(manifest):
    method = manifest.get("preparation", preparation.RAW)
    try:
        return preparation.check_method(method)
    except preparation.UnknownPreparation as error:
        raise native.NativeError(str(error)) from None


def model_identity(directory, manifest):
    """tarvo-<12 hex digits> from the digests of the nine files (the manifest's record of
    them when there is one, else the files themselves)."""
    digest = hashlib.sha256()
    files = manifest.get("files")
    if isinstance(files, dict) and all(name in files for name in ALL_FILES):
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


def load_model(directory=None, raw=False):
    """Load a model directory (the installed default when None). raw=True applies the raw
    preparation whatever the model was trained with."""
    directory = resolve_directory(directory)
    ensemble = native.load_ensemble(directory)
    manifest = read_manifest(directory)
    method = preparation.RAW if raw else recorded_preparation(manifest)
    return Model(directory, ensemble, method, model_identity(directory, manifest))
