"""The wheel of `make wheel`, as a package index would hand it out: tagged for any CPython from
3.10 on a manylinux system, needing nothing of the system but glibc, and working when installed
alone into a clean virtual environment of the oldest and of the newest Python found here."""
import glob
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import zipfile

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
WHEEL = os.environ.get("TARVO_WHEEL", "")
OLDEST_SUPPORTED = (3, 10)
# What a manylinux module may need of the system: glibc's own libraries and libgcc_s.
SYSTEM_LIBRARIES = re.compile(r"^(libc|libm|libpthread|libdl|librt|libgcc_s|ld-linux[-\w]*)\.so")

pytestmark = pytest.mark.skipif(not os.path.isfile(WHEEL),
                                reason="no wheel given (TARVO_WHEEL; run make test-wheel)")


def interpreter_version(path):
    try:
        out = subprocess.run([path, "-c", "import sys, venv; print(*sys.version_info[:3])"],
                             capture_output=True, text=True, timeout=60)
    except (OSError, subprocess.TimeoutExpired):
        return None
    return tuple(map(int, out.stdout.split())) if out.returncode == 0 else None


def candidate_interpreters():
    """Every CPython 3 on PATH under its usual names, and those of pyenv when it is there."""
    names = ["python3"] + [f"python3.{minor}" for minor in range(OLDEST_SUPPORTED[1], 30)]
    paths = [shutil.which(name) for name in names]
    pyenv_root = os.environ.get("PYENV_ROOT", os.path.expanduser("~/.pyenv"))
    paths += glob.glob(os.path.join(pyenv_root, "versions", "*", "bin", "python3"))
    seen = {}
    for path in filter(None, paths):
        version = interpreter_version(path)
        if version and version[:2] >= OLDEST_SUPPORTED:
            seen.setdefault(version, path)
    return seen


def oldest_and_newest():
    found = candidate_interpreters()
    if not found:
        return [sys.executable]
    versions = sorted(found)
    return sorted({found[versions[0]], found[versions[-1]]})


def project_version():
    text = (REPO / "pyproject.toml").read_text()
    return re.search(r'^\[project\][^\[]*?^version = "([^"]+)"', text, re.M | re.S).group(1)


def test_tags_and_contents():
    name = os.path.basename(WHEEL)
    assert re.match(r"^tarvo-[\w.]+-cp310-abi3-manylinux_\d+_\d+_x86_64(\.manylinux[\w.]*)?"
                    r"\.whl$", name), name
    with zipfile.ZipFile(WHEEL) as wheel:
        names = wheel.namelist()
    assert "tarvo.abi3.so" in names and "_tarvo_mime.abi3.so" in names
    assert "tarvo_tools/default_model/meta_classifier.msgpack" in names
    # Type information: the module's stub beside it and as the package mypy looks for, and
    # the marker of a typed tarvo_tools.
    with zipfile.ZipFile(WHEEL) as wheel:
        stubs = {name: wheel.read(name) for name in ("tarvo.pyi", "tarvo-stubs/__init__.pyi")}
        assert "tarvo_tools/py.typed" in names
        version_file = wheel.read("tarvo_tools/_version.py").decode()
    assert set(stubs.values()) == {(REPO / "src" / "tarvo.pyi").read_bytes()}
    with zipfile.ZipFile(WHEEL) as wheel:
        mime_stubs = {wheel.read(name) for name in ("_tarvo_mime.pyi",
                                                    "_tarvo_mime-stubs/__init__.pyi")}
    assert mime_stubs == {(REPO / "src" / "_tarvo_mime.pyi").read_bytes()}
    assert f'version = "{project_version()}"' in version_file
    assert not any(n.endswith(".libs/") or ".libs/" in n for n in names), \
        "auditwheel had to bundle system libraries"


@pytest.mark.parametrize("module", ["tarvo.abi3.so", "_tarvo_mime.abi3.so"])
def test_module_needs_only_glibc_and_libgcc(tmp_path, module):
    with zipfile.ZipFile(WHEEL) as wheel:
        wheel.extract(module, tmp_path)
    out = subprocess.run(["readelf", "-d", str(tmp_path / module)],
                         capture_output=True, text=True, check=True).stdout
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", out)
    assert needed and all(SYSTEM_LIBRARIES.match(lib) for lib in needed), needed


@pytest.fixture(scope="module")
def verdicts_by_interpreter(tmp_path_factory):
    results = {}
    for python in oldest_and_newest():
        venv = tmp_path_factory.mktemp("venv")
        subprocess.run([python, "-m", "venv", str(venv)], check=True)
        subprocess.run([str(venv / "bin" / "python"), "-m", "pip", "install", "-q", "--no-index",
                        "--no-deps", WHEEL], check=True)
        # Run from elsewhere, so nothing of the source tree can be imported instead.
        script = ("import json, tarvo, _tarvo_mime, tarvo_tools.native as n;"
                  "from tarvo_tools import preparation as p;"
                  "e = tarvo.NativeEnsemble.load(n.DEFAULT_MODEL_DIR);"
                  "print(json.dumps([tarvo.__file__, len(tarvo.extract_features('x')),"
                  "_tarvo_mime.__file__, p.NATIVE_MIME is _tarvo_mime.prepare_mime]))")
        probe = subprocess.run([str(venv / "bin" / "python"), "-c", script], cwd=venv,
                               capture_output=True, text=True, check=True)
        module_file, feature_count, mime_file, native_preparation = json.loads(probe.stdout)
        assert module_file.startswith(str(venv)) and feature_count == 29
        assert mime_file.startswith(str(venv)) and native_preparation
        check_python_face(venv)
        classify = subprocess.run([str(venv / "bin" / "tarvo"), "classify", "--json",
                                   str(REPO / "examples" / "mail")], cwd=venv,
                                  capture_output=True, text=True)
        assert classify.returncode == 0, classify.stderr
        results[python] = [json.loads(line) for line in classify.stdout.splitlines()]
    return results


def test_installed_wheel_classifies_alike_everywhere(verdicts_by_interpreter):
    runs = list(verdicts_by_interpreter.values())
    assert len(runs[0]) == len(list((REPO / "examples" / "mail").glob("*.eml")))
    assert all(run == runs[0] for run in runs), verdicts_by_interpreter.keys()


FACE = """
import json, tarvo_tools
from tarvo_tools import Classifier
result = Classifier().classify(b"Subject: free money\\n\\nfree money now!\\n")
print(json.dumps([tarvo_tools.__version__, result.label, result.spam_probability]))
"""

TYPED_USER = """
import tarvo
from tarvo_tools import Classifier, Result
result: Result = Classifier().classify(b"raw")
pairs: list[tuple[float, float]] = tarvo.NativeEnsemble.load("m").predict_proba_batch(["x"])
"""


def check_python_face(venv):
    """In a clean environment (no dask, no pandas): the Classifier and the version work,
    --dask says what is missing, and mypy finds the installed type information."""
    python = str(venv / "bin" / "python")
    face = subprocess.run([python, "-c", FACE], cwd=venv, capture_output=True, text=True)
    assert face.returncode == 0, face.stderr
    version, label, _ = json.loads(face.stdout)
    assert (version, label) == (project_version(), "spam")
    version = subprocess.run([str(venv / "bin" / "tarvo"), "--version"], capture_output=True,
                             text=True)
    assert version.stdout == f"tarvo {project_version()}\n"
    dask = subprocess.run([str(venv / "bin" / "tarvo"), "classify", "--dask",
                           "tcp://127.0.0.1:9", "x.eml"], capture_output=True, text=True)
    assert dask.returncode == 2 and "needs the tarvo[dask] extra" in dask.stderr
    (venv / "user.py").write_text(TYPED_USER)
    # mypy of the build environment, checking against the clean environment's packages.
    typed = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental",
                            "--python-executable", python, "user.py"], cwd=venv,
                           capture_output=True, text=True)
    assert typed.returncode == 0, typed.stdout + typed.stderr
