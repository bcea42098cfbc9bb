"""The version of the tarvo distribution, whose one source is pyproject.toml.

A built wheel carries it in _version.py, which scikit-build-core writes from pyproject.toml
(see [[tool.scikit-build.generate]] there); a source checkout reads pyproject.toml itself.
"""
from __future__ import annotations

import importlib
import os
import re

UNKNOWN = "0+unknown"
_PYPROJECT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                          "pyproject.toml")


def built_version() -> str | None:
    try:
        generated = importlib.import_module(f"{__package__}._version")
    except ImportError:
        return None
    return str(generated.version)


def checkout_version(path: str = _PYPROJECT) -> str | None:
    """The version in the [project] table of this checkout's pyproject.toml, if that is
    tarvo's."""
    try:
        with open(path, encoding="utf-8") as stream:
            text = stream.read()
    except OSError:
        return None
    project = re.search(r"^\[project\]\s*$(.*?)(?=^\[|\Z)", text, re.M | re.S)
    if project is None or not re.search(r'^name\s*=\s*"tarvo"\s*$', project.group(1), re.M):
        return None
    version = re.search(r'^version\s*=\s*"([^"]+)"\s*$', project.group(1), re.M)
    return version.group(1) if version else None


def installed_version() -> str | None:
    from importlib import metadata
    try:
        return metadata.version("tarvo")
    except metadata.PackageNotFoundError:
        return None


def package_version() -> str:
    return built_version() or checkout_version() or installed_version() or UNKNOWN
