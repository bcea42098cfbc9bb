"""Large and odd input through predict and extract_features_batch.

Odd texts (only white space, only combining marks, only NUL characters, only
astral characters, deep angle brackets, text whose lowercase form is longer)
are compared with the plain Python references: the features value by value
with the reference of test_features_differential, the stacked prediction
with model_dirs.reference_stack, its word pattern switched to the `regex`
module so that marks and joiners are word characters as in the module. The
character-trigram vocabulary holds terms that these texts contain.

The 100 MB message, the batch of 100,000 messages and the peak memory of two
batch sizes run in child interpreters with a time limit, so that a hang
fails and the parent's memory figures stay clean.
"""
import json
import os
import pathlib
import subprocess
import sys

import pytest
import regex

import model_dirs
import tarvo
from model_dirs import FEATURE_COUNT, reference_stack, small_models, write_model_dir
from test_features_differential import reference_features

HEAVY = pytest.mark.heavy  # deselected under the sanitizers (make test-sanitize)

# Trigrams the odd texts below contain, added to the third vectorizer.
ODD_TRIGRAMS = ["   ", "\x00\x00\x00", "\u0301\u0301\u0301", "\U0001F600" * 3, "<<<", ">>>",
                "i\u0307i", "\U00010428" * 3]


def odd_models():
    """small_models() whose trigram slot also knows ODD_TRIGRAMS."""
    models = small_models()
    tfidf = models["tfidf"][2]
    for term in ODD_TRIGRAMS:
        tfidf["vocabulary"][term] = len(tfidf["vocabulary"])
        tfidf["idf"].append(1.0 + 0.1 * len(tfidf["idf"]))
    width = len(tfidf["vocabulary"]) + FEATURE_COUNT
    models["model3"]["coef"] = [[0.02 * ((c * 5) % 7 - 3) for c in range(width)]]
    return models


ODD_TEXTS = {
    "white space": " \t\n\r\x0b\x0c" * 20000 + "\u00a0\u2028\u3000\u0085   " * 5000,
    "combining marks": "\u0301" * 100000 + "\u0302\u20dd" * 1000,
    "NUL characters": "\x00" * 200000,
    "astral characters": "\U0001F600" * 50000 + "\U00010400" * 5000 + "\U0010FFFF",
    "nested angle brackets": "<" * 100000 + "free money" + ">" * 100000,
    "unclosed angle brackets": "<" * 300000,
    "lowercase grows": "\u0130" * 50000 + " \u03a3\u0391\u03a3 \u03a3 " * 1000,
    "one long word": "a" * 500000,
    "url chains": "http://" * 30000 + " " + "www." * 30000,
    "base64 run": "A" * 300000 + "===" + "!?" * 30000,
}



def unclosed_brackets_features(n):
    """The features of n '<' characters, worked out by hand: the reference's
    regular expression backtracks quadratically over them."""
    f = [0.0] * FEATURE_COUNT
    f[7] = float(n)      # one word of n bytes
    f[8] = 1.0           # every byte is punctuation
    f[11] = 1.0          # the first line is the whole text
    f[17] = 1.0 / n      # one run
    f[19] = 1.0          # one word, one sentence
    f[26] = 1.0          # the word holds no lowercase letter
    return f


EXPECTED_FEATURES = {"unclosed angle brackets": unclosed_brackets_features(300000)}


@pytest.fixture(scope="module")
def odd_ensemble(tmp_path_factory):
    return tarvo.NativeEnsemble.load(write_model_dir(tmp_path_factory.mktemp("odd"),
                                                     odd_models()))


@pytest.fixture
def regex_words(monkeypatch):
    """reference_stack with the Unicode word class of the module's tokenizer."""
    monkeypatch.setattr(model_dirs, "_WORD", regex.compile(r"\b\w{2,}\b"))


@pytest.mark.parametrize("name", ODD_TEXTS)
def test_odd_text_matches_the_references(odd_ensemble, regex_words, name):
    text = ODD_TEXTS[name]
    [features] = tarvo.extract_features_batch([text])
    expected = EXPECTED_FEATURES[name] if name in EXPECTED_FEATURES else reference_features(text)
    assert features == expected
    [(bases, final)] = odd_ensemble.predict_with_base_models([text])
    [(pairs, meta)] = reference_stack(odd_models(), [text], tarvo.extract_features)
    for (label, spam), (_, expected_spam) in zip(bases + [final], pairs + [meta]):
        assert spam == pytest.approx(expected_spam, rel=1e-12, abs=1e-15)
    [(c, s)] = odd_ensemble.predict_proba_batch([text, "free money"])[:1]
    assert s == final[1] and c == pytest.approx(1.0 - s)


def test_odd_texts_in_one_batch_give_their_single_results(odd_ensemble):
    texts = list(ODD_TEXTS.values())
    singles = [odd_ensemble.predict_proba_batch([t, ""])[0] for t in texts]
    assert odd_ensemble.predict_proba_batch(texts) == singles
    assert tarvo.extract_features_batch(texts) == [tarvo.extract_features(t) for t in texts]


# ------------------------------------------------------------ child interpreters

def run_child(code, timeout):
    env = dict(os.environ)
    here = str(pathlib.Path(__file__).parent)
    env["PYTHONPATH"] = os.pathsep.join(
        [str(pathlib.Path(tarvo.__file__).parent), here, env.get("PYTHONPATH", "")])
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                            timeout=timeout, env=env)
    assert result.returncode == 0, result.stderr[-3000:]
    return json.loads(result.stdout.splitlines()[-1])


HUNDRED_MB = """
import json, tarvo
ensemble = tarvo.NativeEnsemble.load({d!r})
unit = "<b>Free</b> money now! "
n = 100_000_000 // len(unit)
big = unit * n
pairs = ensemble.predict_proba_batch([big, "free money"])
[features] = tarvo.extract_features_batch([big])
print(json.dumps({{"n": n, "pairs": pairs, "features": features,
                  "unit": tarvo.extract_features(unit)}}))
"""


@HEAVY
def test_hundred_megabyte_message(tmp_path):
    d = write_model_dir(tmp_path / "m")
    out = run_child(HUNDRED_MB.format(d=d), timeout=300)
    n = out["n"]
    for c, s in out["pairs"]:
        assert 0.0 < s < 1.0 and c == pytest.approx(1.0 - s)
    # The text repeats one unit, so every feature that divides a count by the
    # byte length or the word count equals the unit's own value, bit for bit.
    # Words per sentence and the two keyword-per-100-words features are not
    # ratios of counts that repeat: they are worked out here.
    features, unit = out["features"], out["unit"]
    words = 3 * n
    assert features[19] == words / (1 + n)
    assert features[23] == 0.0 and features[24] == 1 / words * 100
    assert [v for i, v in enumerate(features) if i not in (19, 23, 24)] == \
        [v for i, v in enumerate(unit) if i not in (19, 23, 24)]


BIG_BATCH = """
import json, tarvo
ensemble = tarvo.NativeEnsemble.load({d!r})
distinct = ["free money now " + str(i) + "!" * (i % 4) for i in range(100)] + \\
           ["", " ", "\\x00", "\\U0001F600", "Money NOW <b>" + "x" * 300]
texts = [distinct[i % len(distinct)] for i in range(100_000)]
pairs = ensemble.predict_proba_batch(texts)
features = tarvo.extract_features_batch(texts)
single_pairs = ensemble.predict_proba_batch(distinct)
single_features = tarvo.extract_features_batch(distinct)
bad = [i for i in range(len(texts)) if pairs[i] != single_pairs[i % len(distinct)]
       or features[i] != single_features[i % len(distinct)]]
print(json.dumps({{"count": len(pairs), "features": len(features), "bad": bad[:5]}}))
"""


@HEAVY
def test_batch_of_a_hundred_thousand_messages_keeps_order(tmp_path):
    out = run_child(BIG_BATCH.format(d=write_model_dir(tmp_path / "m")), timeout=300)
    assert out == {"count": 100_000, "features": 100_000, "bad": []}


# The peak is read from VmHWM, the high-water mark of this process image: the
# rusage maximum would also count the parent's size from before exec.
PEAK_RSS = """
import json, tarvo
def peak_kb():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))
ensemble = tarvo.NativeEnsemble.load({d!r})
count = {count}
texts = ["free money now, message " + str(i) + " " + "word " * (i % 50) for i in range(count)]
before = peak_kb()
result = {method}(texts)
print(json.dumps({{"growth_kb": peak_kb() - before, "count": len(result)}}))
"""


@HEAVY
@pytest.mark.parametrize("method", ["ensemble.predict_proba_batch",
                                    "tarvo.extract_features_batch"])
def test_peak_memory_grows_linearly_with_the_batch(tmp_path, method):
    d = write_model_dir(tmp_path / "m")
    growth = {}
    for count in (50_000, 200_000):
        out = run_child(PEAK_RSS.format(d=d, method=method, count=count), timeout=300)
        assert out["count"] == count
        growth[count] = out["growth_kb"]
    # Four times the texts may need at most about four times the memory: the
    # result objects grow that way, while the stack's intermediate matrices
    # are bounded by its sub-batches, so the ratio may well be lower. Fixed
    # costs and allocator rounding make it inexact. Each text may cost a few
    # kB at most.
    ratio = growth[200_000] / max(growth[50_000], 1)
    print(f"peak RSS growth {method}: {growth} kB, ratio {ratio:.2f}")
    assert ratio < 5.0
    assert growth[200_000] / 200_000 < 4.0  # kB per text


# The call's own memory for a large batch of real mail with the default model:
# the stack runs in sub-batches, so its intermediate matrices (some fifteen
# times the text for a whole-batch run) stay small, and the texts are read in
# place rather than copied. What remains is the UTF-8 form the interpreter
# caches in non-ASCII strings, the sub-batch buffers and the results.
CORPUS_PEAK = """
import json, tarvo
from conftest import corpus_files
from test_stack_differential import DEFAULT_MODEL
def peak_kb():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))
ensemble = tarvo.NativeEnsemble.load(str(DEFAULT_MODEL))
texts = [p.read_bytes().decode("utf-8", "replace") for p in corpus_files()] * 2
text_kb = sum(len(t.encode()) for t in texts) / 1024
before = peak_kb()
result = ensemble.predict_proba_batch(texts)
print(json.dumps({"growth_kb": peak_kb() - before, "text_kb": text_kb, "count": len(result)}))
"""


@HEAVY
def test_peak_memory_of_a_large_corpus_batch_stays_near_the_text_size(corpus_texts):
    out = run_child(CORPUS_PEAK, timeout=300)
    assert out["count"] == 2 * len(corpus_texts)
    print(f"corpus twice ({out['text_kb'] / 1024:.1f} MiB): peak grew by "
          f"{out['growth_kb'] / 1024:.1f} MiB")
    assert out["growth_kb"] < out["text_kb"] + 50 * 1024
