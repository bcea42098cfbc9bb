"""Type information: the stub of the tarvo module says what the live module is (names,
parameters, docstrings word for word), mypy's stubtest agrees (and with the stub of pymilter
that the package's own check uses), a user's script type-checks with mypy --strict and its
mistakes are caught, tarvo_tools passes mypy --strict, and the version is the one of
pyproject.toml."""
import ast
import inspect
import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
STUB = REPO / "src" / "tarvo.pyi"
sys.path.insert(0, str(REPO / "python"))
import tarvo_tools  # noqa: E402

tarvo = pytest.importorskip("tarvo")
pytest.importorskip("mypy")
from conftest import child_env  # noqa: E402


def stub_tree():
    return ast.parse(STUB.read_text(encoding="utf-8"))


def public(names):
    return sorted(name for name in names if not name.startswith("_"))


def text_signature(function, static):
    """The __text_signature__ the module must carry for a function of the stub."""
    names = [arg.arg for arg in function.args.args]
    if not static and names and names[0] == "self":
        names[0] = "$self"
    return "(" + ", ".join(names) + ")"


def test_the_stub_is_the_live_module():
    tree = stub_tree()
    assert ast.get_docstring(tree, clean=False) == tarvo.__doc__
    [all_assignment] = [node for node in tree.body if isinstance(node, ast.Assign)
                        and node.targets[0].id == "__all__"]
    assert ast.literal_eval(all_assignment.value) == tarvo.__all__
    defined = {node.name: node for node in tree.body
               if isinstance(node, (ast.FunctionDef, ast.ClassDef))}
    assert public(defined) == public(vars(tarvo)) == sorted(tarvo.__all__)

    members = [(tarvo, node) for node in defined.values() if isinstance(node, ast.FunctionDef)]
    [cls] = [node for node in defined.values() if isinstance(node, ast.ClassDef)]
    runtime_class = getattr(tarvo, cls.name)
    assert ast.get_docstring(cls, clean=False) == runtime_class.__doc__
    methods = [node for node in cls.body if isinstance(node, ast.FunctionDef)]
    assert public(m.name for m in methods) == public(vars(runtime_class))
    members += [(runtime_class, node) for node in methods]

    for owner, function in members:
        runtime = getattr(owner, function.name)
        static = any(getattr(d, "id", "") == "staticmethod" for d in function.decorator_list)
        where = f"{owner.__name__}.{function.name}"
        assert static == isinstance(inspect.getattr_static(owner, function.name),
                                    staticmethod), where
        assert ast.get_docstring(function, clean=False) == runtime.__doc__, where
        assert text_signature(function, static) == runtime.__text_signature__, where
        # Every parameter may be given by position or by name ($self aside).
        method = owner is runtime_class and not static
        parameters = list(inspect.signature(runtime).parameters.values())[method:]
        assert [(p.name, p.kind) for p in parameters] == \
            [(a.arg, inspect.Parameter.POSITIONAL_OR_KEYWORD)
             for a in function.args.args[method:]], where
        assert not (function.args.posonlyargs or function.args.kwonlyargs or
                    function.args.vararg or function.args.kwarg), where


def mypy_env(tmp_path, extra_path=()):
    """An environment in which mypy finds the stub as installed (tarvo-stubs) and tarvo_tools
    of this checkout, both as third-party packages."""
    stubs = tmp_path / "site" / "tarvo-stubs"
    stubs.mkdir(parents=True)
    shutil.copy(STUB, stubs / "__init__.pyi")
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(tmp_path / "site"), str(REPO / "python"),
                                         *extra_path])
    env.pop("MYPYPATH", None)
    # The interpreter may run under the sanitizers' preload; mypy has no use for it.
    env.pop("LD_PRELOAD", None)
    return env


@pytest.fixture(scope="module")
def mypy_cache(tmp_path_factory):
    """One cache for the runs of this file: the standard library, dask and pandas are read
    once."""
    return tmp_path_factory.mktemp("mypy_cache")


def run_mypy(tmp_path, cache, *args, env=None):
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--python-executable", sys.executable,
         "--cache-dir", str(cache), *map(str, args)],
        capture_output=True, text=True, cwd=tmp_path, env=env or mypy_env(tmp_path),
        timeout=600)


def test_mypy_stubtest_agrees_with_the_live_module(tmp_path):
    env = mypy_env(tmp_path, [str(pathlib.Path(tarvo.__file__).parent)])
    env["LD_PRELOAD"] = os.environ.get("LD_PRELOAD", "")  # stubtest imports the module
    result = subprocess.run([sys.executable, "-m", "mypy.stubtest", "tarvo"],
                            capture_output=True, text=True, cwd=tmp_path, env=env, timeout=600)
    assert result.returncode == 0, result.stdout + result.stderr


def test_the_pymilter_stub_agrees_with_pymilter(tmp_path):
    """python/stubs declares the part of pymilter the milter uses, for the package's own type
    check; stubtest holds each declaration to the installed pymilter."""
    pytest.importorskip("Milter")
    env = dict(os.environ, MYPYPATH=str(REPO / "python" / "stubs"))
    env.pop("LD_PRELOAD", None)
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "Milter", "milter", "--ignore-missing-stub"],
        capture_output=True, text=True, cwd=tmp_path, env=env, timeout=600)
    assert result.returncode == 0, result.stdout + result.stderr


USER_SCRIPT = '''
import email
import io
import pathlib
import sys
from typing import Literal

import tarvo
from tarvo_tools import Classifier, MessageInput, ModelError, Result, __version__
from tarvo_tools.dask import classify_archive

classifier = Classifier(pathlib.Path("model"), threshold=0.9)
messages: list[MessageInput] = [b"raw", bytearray(b"raw"), "text", pathlib.Path("m.eml"),
                                email.message_from_bytes(b"Subject: x")]
results: list[Result] = list(classifier.classify_many(messages))
label: Literal["clean", "spam"] = classifier.classify(b"raw").label
with open("m.eml", "rb") as stream:
    classifier.classify(stream)
classifier.classify(sys.stdin.buffer)
classifier.classify(io.StringIO("text"))
spam: float = results[0].spam_probability
if results[0].base_models is not None and results[0].features is not None:
    names = [base.name for base in results[0].base_models] + list(results[0].features)
try:
    Classifier("elsewhere")
except ModelError as error:
    print(error, __version__)

ensemble = tarvo.NativeEnsemble.load("model")
pairs: list[tuple[float, float]] = ensemble.predict_proba_batch(["text"])
first: tuple[str, float] = ensemble.predict_batch(("text",))[0]
bases, final = ensemble.predict_with_base_models(["text"])[0]
row: list[float] = tarvo.extract_features("text")
rows: list[list[float]] = tarvo.extract_features_batch(["text"])
verdicts = classify_archive(["/mail"], classifier, files_per_partition=100)
'''

# Each line is a mistake mypy must report, with its error code.
MISTAKES = '''
import pathlib
import tarvo
from tarvo_tools import Classifier

classifier = Classifier()
result = classifier.classify(b"raw")
result.probability  # attr-defined
classifier.classify(5)  # arg-type
spam: str = result.spam_probability  # assignment
tarvo.NativeEnsemble.load(pathlib.Path("model"))  # arg-type
tarvo.NativeEnsemble.load("model").predict_batch(["x"])[0][1].upper()  # attr-defined
tarvo.extract_features(b"raw")  # arg-type
Classifier(threshold="high")  # arg-type
'''


def test_a_user_script_type_checks_in_strict_mode(tmp_path, mypy_cache):
    (tmp_path / "user.py").write_text(USER_SCRIPT)
    result = run_mypy(tmp_path, mypy_cache, "user.py")
    assert result.returncode == 0, result.stdout + result.stderr


def test_mypy_reports_a_users_mistakes(tmp_path, mypy_cache):
    (tmp_path / "mistakes.py").write_text(MISTAKES)
    result = run_mypy(tmp_path, mypy_cache, "mistakes.py")
    expected = {(number, line.rsplit("# ", 1)[1])
                for number, line in enumerate(MISTAKES.splitlines(), 1) if "  # " in line}
    found = set((int(line_number), code) for line_number, code in
                re.findall(r"^mistakes\.py:(\d+): error: .*\[([\w-]+)\]$", result.stdout, re.M))
    assert found == expected, result.stdout


def test_tarvo_tools_passes_mypy_strict(mypy_cache):
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--config-file", str(REPO / "pyproject.toml"),
         "--cache-dir", str(mypy_cache / "package")],
        capture_output=True, text=True, cwd=REPO, env=env, timeout=600)
    assert result.returncode == 0, result.stdout + result.stderr


def test_the_version_is_the_one_of_pyproject():
    tomllib = pytest.importorskip("tomllib")
    version = tomllib.loads((REPO / "pyproject.toml").read_text())["project"]["version"]
    assert tarvo_tools.__version__ == version
    out = subprocess.run([sys.executable, "-m", "tarvo_tools", "--version"], capture_output=True,
                         text=True, env=child_env())
    assert (out.returncode, out.stdout) == (0, f"tarvo {version}\n")
