"""The module surface: initialisation, exported names, argument parsing and
argument conversion of every entry point."""
import ctypes
import os
import pathlib
import shutil
import subprocess
import sys
from collections.abc import Sequence

import pytest

import tarvo
import model_dirs

STR_REFUSAL = "Can't treat a str as a list of texts"
NAMES = ["NativeEnsemble", "extract_features", "extract_features_batch"]


@pytest.fixture(scope="module")
def ensemble(tmp_path_factory):
    return tarvo.NativeEnsemble.load(model_dirs.write_model_dir(tmp_path_factory.mktemp("m")))


@pytest.fixture(scope="module")
def model_dir(tmp_path_factory):
    return model_dirs.write_model_dir(tmp_path_factory.mktemp("m"))


def run_python(code, timeout=60):
    """Runs `code` in a fresh interpreter that imports this same build of tarvo."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        [str(pathlib.Path(tarvo.__file__).parent), str(pathlib.Path(__file__).parent),
         env.get("PYTHONPATH", "")])
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=timeout, env=env)


# ------------------------------------------------------------ initialisation

def test_module_documentation_and_names():
    assert tarvo.__doc__ == "Python module initialization"
    assert tarvo.__all__ == NAMES
    assert [getattr(tarvo, name) for name in NAMES] == [
        tarvo.NativeEnsemble, tarvo.extract_features, tarvo.extract_features_batch]


def test_import_after_leaving_sys_modules_gives_same_module():
    del sys.modules["tarvo"]
    try:
        import tarvo as again
        assert again is tarvo
        assert again.__all__ == NAMES
    finally:
        sys.modules["tarvo"] = tarvo


def test_init_entry_called_again_returns_the_stored_module():
    init = ctypes.PyDLL(tarvo.__file__).PyInit_tarvo
    init.restype = ctypes.py_object
    assert init() is tarvo
    assert init() is tarvo
    assert tarvo.__all__ == NAMES


def test_only_the_init_entry_is_exported():
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm not installed")
    out = subprocess.run([nm, "-D", "--defined-only", tarvo.__file__], capture_output=True,
                         text=True, check=True).stdout
    assert [line.split()[-1] for line in out.splitlines() if line.strip()] == ["PyInit_tarvo"]


def test_sub_interpreter_is_refused():
    result = run_python(
        "import tarvo\n"
        "try:\n"
        "    import _testcapi\n"
        "except ImportError:\n"
        "    raise SystemExit(77)\n"
        "code = 'try:\\n import tarvo\\nexcept ImportError as e:\\n print(\"refused:\", e)\\n'\n"
        "_testcapi.run_in_subinterp(code)\n")
    if result.returncode == 77:
        pytest.skip("_testcapi not available in this interpreter")
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("refused: ")
    assert "sub-interpreters" in result.stdout


# ------------------------------------------------------------ the class object

def test_class_surface():
    cls = tarvo.NativeEnsemble
    assert (cls.__name__, cls.__module__, cls.__doc__) == (
        "NativeEnsemble", "builtins", "Stacked ensemble of 4 models")
    with pytest.raises(TypeError) as info:
        cls()
    assert str(info.value) == "No constructor defined for NativeEnsemble"


@pytest.mark.parametrize("name, signature, doc", [
    ("load", "(model_dir)", "Load models from directory"),
    ("predict_batch", "($self, emails)",
     "Predict batch of emails\nReturns: Vec of (class, probability)"),
    ("predict_proba_batch", "($self, emails)",
     "Predict probabilities for batch of emails\nReturns: Vec of (clean_prob, spam_prob)"),
    ("predict_with_base_models", "($self, emails)",
     "Predict with base model predictions exposed\n"
     "Returns: Vec of (base_predictions, final_prediction)\n"
     "where base_predictions is Vec of (label, spam_prob) for each of 4 models\n"
     "and final_prediction is (label, spam_prob) from meta-classifier"),
])
def test_method_signatures_and_docs(name, signature, doc):
    method = getattr(tarvo.NativeEnsemble, name)
    assert (method.__text_signature__, method.__doc__) == (signature, doc)


@pytest.mark.parametrize("function, signature, doc", [
    (tarvo.extract_features, "(text)",
     "Extract all 29 custom features from email text (28 legacy + 1 new: mailing_list)"),
    (tarvo.extract_features_batch, "(texts)", "Batch extract features wrapper for Python"),
])
def test_function_signatures_and_docs(function, signature, doc):
    assert (function.__text_signature__, function.__doc__) == (signature, doc)
    assert function.__self__ is tarvo


def test_foreign_receiver_through_the_class_is_refused():
    # The method descriptor itself rejects a receiver of another type.
    with pytest.raises(TypeError):
        tarvo.NativeEnsemble.predict_batch(5, [])


# ------------------------------------------------------------ argument parsing

def entry_points(ensemble, model_dir):
    """(callable, full name, parameter, a valid argument) of every entry point."""
    return [
        (tarvo.extract_features, "extract_features()", "text", "mail"),
        (tarvo.extract_features_batch, "extract_features_batch()", "texts", ["mail"]),
        (tarvo.NativeEnsemble.load, "NativeEnsemble.load()", "model_dir", model_dir),
        (ensemble.predict_batch, "NativeEnsemble.predict_batch()", "emails", ["mail"]),
        (ensemble.predict_proba_batch, "NativeEnsemble.predict_proba_batch()", "emails",
         ["mail"]),
        (ensemble.predict_with_base_models, "NativeEnsemble.predict_with_base_models()",
         "emails", ["mail"]),
    ]


ENTRY_IDS = ["extract_features", "extract_features_batch", "load", "predict_batch",
             "predict_proba_batch", "predict_with_base_models"]

# (positional count, keywords in dictionary order, expected message after the name)
ARGUMENT_CASES = [
    (0, [], "missing 1 required positional argument: '{p}'"),
    (2, [], "takes 1 positional arguments but 2 were given"),
    (3, [], "takes 1 positional arguments but 3 were given"),
    (2, ["bogus"], "takes 1 positional arguments but 2 were given"),
    (0, ["bogus"], "got an unexpected keyword argument 'bogus'"),
    (0, ["{p}", "bogus"], "got an unexpected keyword argument 'bogus'"),
    (1, ["{p}"], "got multiple values for argument '{p}'"),
    (1, ["{p}", "bogus"], "got multiple values for argument '{p}'"),
    (1, ["bogus", "{p}"], "got an unexpected keyword argument 'bogus'"),
    (0, ["TEXT"], "got an unexpected keyword argument 'TEXT'"),
]


@pytest.mark.parametrize("index", range(len(ENTRY_IDS)), ids=ENTRY_IDS)
@pytest.mark.parametrize("positional, keywords, expected", ARGUMENT_CASES)
def test_argument_errors(ensemble, model_dir, index, positional, keywords, expected):
    function, full_name, parameter, valid = entry_points(ensemble, model_dir)[index]
    kwargs = {k.format(p=parameter): valid for k in keywords}
    with pytest.raises(TypeError) as info:
        function(*[valid] * positional, **kwargs)
    assert str(info.value) == f"{full_name} {expected.format(p=parameter)}"


@pytest.mark.parametrize("index", [0, 1, 3, 4, 5], ids=[ENTRY_IDS[i] for i in [0, 1, 3, 4, 5]])
def test_keyword_is_the_same_as_positional(ensemble, model_dir, index):
    function, _, parameter, _ = entry_points(ensemble, model_dir)[index]
    valid = "Free money now" if index == 0 else ["Free money now", "see you"]
    assert function(**{parameter: valid}) == function(valid)


def test_load_by_keyword(model_dir):
    a = tarvo.NativeEnsemble.load(model_dir=model_dir)
    b = tarvo.NativeEnsemble.load(model_dir)
    texts = ["free money", "lunch?"]
    assert a.predict_proba_batch(texts) == b.predict_proba_batch(texts)


# ------------------------------------------------------------ conversion

class Outer:
    class Inner:
        pass


class StrSubclass(str):
    pass


class Recorded(Sequence):
    """A sequence that records how far it was iterated."""

    def __init__(self, items, length=None):
        self.items, self.length, self.read = items, length, 0

    def __len__(self):
        if isinstance(self.length, Exception):
            raise self.length
        return len(self.items) if self.length is None else self.length

    def __getitem__(self, index):
        return self.items[index]

    def __iter__(self):
        for item in self.items:
            self.read += 1
            yield item


class FailingIteration(Sequence):
    def __init__(self, error):
        self.error = error

    def __len__(self):
        return 1

    def __getitem__(self, index):
        raise IndexError

    def __iter__(self):
        raise self.error


TEXT_REFUSALS = [
    (5, "'int' object cannot be converted to 'str'"),
    (b"mail", "'bytes' object cannot be converted to 'str'"),
    (pathlib.Path("d"), "'PosixPath' object cannot be converted to 'str'"),
    (None, "'NoneType' object cannot be converted to 'str'"),
    (Outer.Inner(), "'Outer.Inner' object cannot be converted to 'str'"),
]

LIST_REFUSALS = [
    ("abc", STR_REFUSAL),
    (StrSubclass("abc"), STR_REFUSAL),
    ({"a"}, "'set' object cannot be converted to 'Sequence'"),
    ({"a": 1}, "'dict' object cannot be converted to 'Sequence'"),
    ((t for t in ["a"]), "'generator' object cannot be converted to 'Sequence'"),
    (5, "'int' object cannot be converted to 'Sequence'"),
    (["a", 5], "'int' object cannot be converted to 'str'"),
    (("a", b"b"), "'bytes' object cannot be converted to 'str'"),
    (["a", Outer.Inner()], "'Outer.Inner' object cannot be converted to 'str'"),
]


@pytest.mark.parametrize("value, message", TEXT_REFUSALS)
@pytest.mark.parametrize("index", [0, 2], ids=["extract_features", "load"])
def test_text_parameter_refusals(ensemble, model_dir, index, value, message):
    function, _, parameter, _ = entry_points(ensemble, model_dir)[index]
    with pytest.raises(TypeError) as info:
        function(value)
    assert str(info.value) == f"argument '{parameter}': {message}"


@pytest.mark.parametrize("value, message", LIST_REFUSALS)
@pytest.mark.parametrize("index", [1, 3, 4, 5], ids=[ENTRY_IDS[i] for i in [1, 3, 4, 5]])
def test_list_parameter_refusals(ensemble, model_dir, index, value, message):
    function, _, parameter, _ = entry_points(ensemble, model_dir)[index]
    with pytest.raises(TypeError) as info:
        function(value)
    assert str(info.value) == f"argument '{parameter}': {message}"


@pytest.mark.parametrize("index", range(len(ENTRY_IDS)), ids=ENTRY_IDS)
def test_lone_surrogate_raises_unicode_encode_error_unprefixed(ensemble, model_dir, index):
    function, _, _, valid = entry_points(ensemble, model_dir)[index]
    bad = "ab\udc80" if isinstance(valid, str) else ["fine", "ab\udc80"]
    with pytest.raises(UnicodeEncodeError) as info:
        function(bad)
    assert type(info.value) is UnicodeEncodeError
    assert not str(info.value).startswith("argument")


def test_items_after_the_first_bad_one_are_not_read():
    items = Recorded(["a", 5, "b", "c"])
    with pytest.raises(TypeError):
        tarvo.extract_features_batch(items)
    assert items.read == 2


@pytest.mark.parametrize("length", [ValueError("no length"), sys.maxsize, 0])
def test_reported_length_only_sizes_the_buffer(length):
    items = Recorded(["free", "money"], length=length)
    assert tarvo.extract_features_batch(items) == tarvo.extract_features_batch(["free", "money"])


def test_iteration_errors_pass_through():
    with pytest.raises(KeyError) as info:
        tarvo.extract_features_batch(FailingIteration(KeyError("gone")))
    assert info.value.args == ("gone",)


def test_type_error_of_the_iteration_gets_the_prefix_and_keeps_its_cause():
    root = LookupError("root")
    error = TypeError("not today")
    error.__cause__ = root
    with pytest.raises(TypeError) as info:
        tarvo.extract_features_batch(FailingIteration(error))
    assert str(info.value) == "argument 'texts': not today"
    assert info.value is not error
    assert info.value.__cause__ is root


class MadeOnTheFly(Sequence):
    """Yields a new str for every item: the call holds the only reference."""

    def __init__(self, count):
        self.count = count

    def __len__(self):
        return self.count

    def __getitem__(self, index):
        raise IndexError

    def __iter__(self):
        for i in range(self.count):
            yield "".join(["Free money now \u00e9 ", str(i), " x" * (i % 40)])


def test_texts_made_during_iteration_are_held_for_the_call(ensemble):
    # The texts are read in place, not copied: a str that only the call holds
    # must stay alive until the work is done (the sanitizer pass would catch
    # a read of a freed one). Non-ASCII, so each has its own UTF-8 form.
    expected = list(MadeOnTheFly(300))
    assert tarvo.extract_features_batch(MadeOnTheFly(300)) == \
        tarvo.extract_features_batch(expected)
    assert ensemble.predict_with_base_models(MadeOnTheFly(300)) == \
        ensemble.predict_with_base_models(expected)


def test_str_subclass_is_a_text(ensemble):
    text = StrSubclass("Free money now")
    assert tarvo.extract_features(text) == tarvo.extract_features("Free money now")
    assert ensemble.predict_proba_batch([text]) == ensemble.predict_proba_batch(["Free money now"])
