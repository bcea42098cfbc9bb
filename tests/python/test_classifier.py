"""tarvo_tools.Classifier as a Python caller meets it: every form of a message gives the verdict
of its bytes, many messages stream through in bounded batches in input order, errors are
clear and come after the results of the messages before them, and the module's trace of a lone
message never shows."""
import array
import email
import email.policy
import io
import json
import os
import pathlib
import subprocess
import sys
import types

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "python"))
import tarvo_tools  # noqa: E402
from tarvo_tools import Classifier, ModelError, classifier as classifier_module  # noqa: E402
from tarvo_tools import native, preparation  # noqa: E402

tarvo = pytest.importorskip("tarvo")
from conftest import child_env, corpus_files  # noqa: E402
from model_dirs import write_model_dir  # noqa: E402

# Hand-made messages whose parsed form the email package writes back byte for byte: an mbox
# envelope, a header folded over three lines, Latin-1 bytes in a header and the body, a "From "
# line in the body, and a multipart body with an 8-bit part.
MESSAGES = [
    b"From a@example.org  Thu Aug 22 12:36:23 2002\nSubject: free money\n\nfree money now!\n",
    b"Subject: lunch\nTo: a@example.org,\n b@example.org,\n c@example.org\n\n"
    b"meeting notes, nothing free\nFrom the minutes: none\n",
    b"Subject: caf\xe9 cr\xe8me\n\nmoney money now \xff\xfe now\n",
    b"MIME-Version: 1.0\nContent-Type: multipart/alternative; boundary=\"b1\"\n\n--b1\n"
    b"Content-Type: text/plain; charset=latin-1\nContent-Transfer-Encoding: 8bit\n\n"
    b"Gr\xfc\xdfe, FREE offer!!!\n--b1\nContent-Type: text/html\n\n<b>FREE</b> $$$\n--b1--\n",
]


@pytest.fixture(scope="module")
def classifier():
    return Classifier()


def expected_spam(classifier, datas):
    """Spam probabilities of the module for the prepared texts of raw messages."""
    texts = [preparation.prepare(data, classifier.preparation) for data in datas]
    ensemble = tarvo.NativeEnsemble.load(classifier.model_dir)
    return [spam for _, spam in ensemble.predict_proba_batch(texts + [""])[:-1]]


def message_forms(data, tmp_path):
    path = tmp_path / "message.eml"
    path.write_bytes(data)
    return {
        "bytes": data,
        "bytearray": bytearray(data),
        "memoryview": memoryview(data),
        "memoryview of a slice": memoryview(b"xx" + data)[2:],
        "array": array.array("B", data),
        "str decoded with surrogateescape": data.decode("utf-8", "surrogateescape"),
        "compat32 Message": email.message_from_bytes(data),
        "EmailMessage": email.message_from_bytes(data, policy=email.policy.default),
        "pathlib.Path": path,
        "os.DirEntry": next(os.scandir(tmp_path)),
        "binary stream": io.BufferedReader(io.BytesIO(data)),
        "text stream": io.StringIO(data.decode("utf-8", "surrogateescape")),
    }


@pytest.mark.parametrize("index", range(len(MESSAGES)))
def test_every_form_of_a_message_gets_the_verdict_of_its_bytes(classifier, tmp_path, index):
    data = MESSAGES[index]
    [spam] = expected_spam(classifier, [data])
    for form, message in message_forms(data, tmp_path).items():
        result = classifier.classify(message)
        assert (result.spam_probability, result.label) == \
            (spam, "spam" if spam > 0.5 else "clean"), form


def test_parsed_corpus_messages_keep_their_verdicts(classifier):
    """Messages parsed with either policy are written back as they came (white space inside
    some headers aside), so their labels are those of their bytes."""
    files = corpus_files()[::40]
    if not files:
        pytest.skip("corpus not found (set TARVO_CORPUS)")
    datas = [path.read_bytes() for path in files]
    by_bytes = list(classifier.classify_many(datas))
    for policy in (email.policy.compat32, email.policy.default):
        parsed = [email.message_from_bytes(data, policy=policy) for data in datas]
        by_message = list(classifier.classify_many(parsed))
        assert [r.label for r in by_message] == [r.label for r in by_bytes], policy
        same_bytes = [classifier_module.message_bytes(m) == d for m, d in zip(parsed, datas)]
        assert [a.spam_probability for a, same in zip(by_message, same_bytes) if same] == \
            [b.spam_probability for b, same in zip(by_bytes, same_bytes) if same]


@pytest.mark.parametrize("text, same_as", [
    ("caf\udce9 \udcff", b"caf\xe9 \xff"),                 # escaped bytes come back as bytes
    ("lone \ud800 surrogate", "lone \ufffd surrogate".encode()),  # others read as U+FFFD
    ("caf\u00e9", "caf\u00e9".encode()),                    # text is UTF-8
])
def test_str_messages_are_their_text(classifier, text, same_as):
    assert classifier.classify(text) == classifier.classify(same_as)


def test_result_carries_the_spam_probability_whatever_the_label(classifier):
    """predict_batch gives the probability of the label; a Result always the spam probability."""
    texts = [preparation.prepare(data, classifier.preparation) for data in MESSAGES]
    ensemble = tarvo.NativeEnsemble.load(classifier.model_dir)
    by_label = ensemble.predict_batch(texts)
    pairs = ensemble.predict_proba_batch(texts)
    results = list(classifier.classify_many(MESSAGES))
    assert {r.label for r in results} == {"clean", "spam"}
    for result, (label, probability), (clean, spam) in zip(results, by_label, pairs):
        assert (result.label, result.spam_probability) == (label, spam)
        assert probability == (spam if label == "spam" else clean)
        assert result.is_spam == (label == "spam")
    assert list(tarvo_tools.Result.__dataclass_fields__) == \
        ["label", "spam_probability", "base_models", "features"]


def test_threshold_is_strict_and_checked(classifier):
    spam = [r.spam_probability for r in classifier.classify_many(MESSAGES)]
    for cut in sorted(spam):
        labels = [r.label for r in Classifier(threshold=cut).classify_many(MESSAGES)]
        assert labels == ["spam" if s > cut else "clean" for s in spam]
    for bad in (-0.1, 1.5, float("nan"), "0.5", None):
        with pytest.raises((TypeError, ValueError), match="threshold must be a"):
            Classifier(threshold=bad)


def test_explain_gives_the_base_models_and_the_named_features(classifier):
    texts = [preparation.prepare(data, classifier.preparation) for data in MESSAGES]
    bases = tarvo.NativeEnsemble.load(classifier.model_dir).predict_with_base_models(texts)
    features = tarvo.extract_features_batch(texts)
    plain = list(classifier.classify_many(MESSAGES))
    explained = list(classifier.classify_many(MESSAGES, explain=True))
    for result, simple, (base, _), row in zip(explained, plain, bases, features):
        assert (result.label, result.spam_probability) == (simple.label, simple.spam_probability)
        assert simple.base_models is None and simple.features is None
        assert [(b.name, b.label, b.spam_probability) for b in result.base_models] == \
            [(name, label, p) for name, (label, p) in zip(native.BASE_MODEL_NAMES, base)]
        assert list(result.features) == list(native.FEATURE_NAMES)
        assert list(result.features.values()) == row
    assert classifier.classify(MESSAGES[0], explain=True) == explained[0]


@pytest.mark.parametrize("batch_messages, batch_bytes", [(256, 16 << 20), (7, 16 << 20),
                                                         (256, 300), (1, 1)])
def test_many_messages_in_bounded_batches_keep_input_order(classifier, monkeypatch, tmp_path,
                                                           batch_messages, batch_bytes):
    monkeypatch.setattr(classifier_module, "BATCH_MESSAGES", batch_messages)
    monkeypatch.setattr(classifier_module, "BATCH_BYTES", batch_bytes)
    datas = [MESSAGES[i % 4] + b"x" * (i % 13) + b" money" * (i % 5) for i in range(40)]
    forms = []
    for i, data in enumerate(datas):  # every form in turn
        (tmp_path / str(i)).mkdir()
        forms.append(list(message_forms(data, tmp_path / str(i)).values())[i % 10])
    pulled = []

    def generator():
        for form in forms:
            pulled.append(form)
            yield form

    results = classifier.classify_many(generator())
    first = next(results)
    # Read as the results are consumed: no more than one batch ahead.
    assert len(pulled) <= max(batch_messages, 1) + 1
    spam = [first.spam_probability] + [r.spam_probability for r in results]
    assert spam == expected_spam(classifier, datas)


def test_an_unreadable_message_comes_after_the_results_before_it(classifier, tmp_path):
    def messages():
        yield from MESSAGES[:3]
        yield tmp_path / "missing.eml"
        yield MESSAGES[3]

    results = classifier.classify_many(messages())
    got = [next(results) for _ in range(3)]
    with pytest.raises(FileNotFoundError, match="missing.eml"):
        next(results)
    assert [r.spam_probability for r in got] == expected_spam(classifier, MESSAGES[:3])

    def failing():
        yield MESSAGES[0]
        raise RuntimeError("the source broke")

    results = classifier.classify_many(failing())
    assert next(results).spam_probability == expected_spam(classifier, MESSAGES[:1])[0]
    with pytest.raises(RuntimeError, match="the source broke"):
        next(results)


def test_an_open_file_is_read_from_where_it_stands_and_left_open(classifier, tmp_path):
    path = tmp_path / "m.eml"
    path.write_bytes(b"junk" + MESSAGES[0])
    with open(path, "rb") as stream:
        stream.read(4)
        assert classifier.classify(stream) == classifier.classify(MESSAGES[0])
        assert not stream.closed


@pytest.mark.parametrize("call, error, message", [
    (lambda c: c.classify(5), TypeError, "a message is bytes, .* not int"),
    (lambda c: c.classify(["a"]), TypeError, "not list"),
    (lambda c: c.classify(pathlib.Path("/nonexistent/m.eml")), FileNotFoundError, "m.eml"),
    (lambda c: c.classify(pathlib.Path("/")), IsADirectoryError, "Is a directory"),
    (lambda c: c.classify_many(b"one message"), TypeError, "classify takes one message"),
    (lambda c: c.classify_many("one message"), TypeError, "classify takes one message"),
    (lambda c: c.classify_many(email.message_from_bytes(MESSAGES[0])), TypeError,
     "classify takes one message"),
    (lambda c: list(c.classify_many([MESSAGES[0], 5])), TypeError, "not int"),
    # a file iterates over its lines: each line was classified as a message of its own
    (lambda c: c.classify_many(io.BytesIO(MESSAGES[0])), TypeError,
     "classify takes one message"),
    (lambda c: c.classify(types.SimpleNamespace(read=lambda: 5)), TypeError,
     "read\\(\\) of a message file gave int"),
    # a str is a sequence of str: each character was classified as a text of its own
    (lambda c: c.classify_texts("one text"), TypeError, "classify takes one message"),
    (lambda c: c.classify_texts([MESSAGES[0]]), TypeError, "cannot be converted to 'str'"),
    (lambda c: c.spam_probabilities("one text"), TypeError, "classify takes one message"),
    (lambda c: c.spam_probabilities([MESSAGES[0]]), TypeError, "cannot be converted to 'str'"),
])
def test_clear_errors_for_messages(classifier, call, error, message):
    with pytest.raises(error, match=message):
        call(classifier)


@pytest.mark.parametrize("directory, message", [
    ("/nonexistent/model", "Failed to open /nonexistent/model/model1_tfidf.msgpack"),
    (str(REPO / "README.md"), "Not a directory"),
    (pathlib.Path("/"), "Failed to open /model1_tfidf.msgpack"),
])
def test_clear_errors_for_model_directories(directory, message):
    with pytest.raises(ModelError, match=message):
        Classifier(directory)
    assert issubclass(ModelError, native.NativeError)


def test_a_model_directory_may_be_a_path(tmp_path):
    directory = write_model_dir(tmp_path / "model")
    for name in (str(directory), pathlib.Path(directory)):
        classifier = Classifier(name)
        assert classifier.model_dir == os.path.abspath(directory)
        assert classifier.identity.startswith("tarvo-")
    assert Classifier().model_dir == native.DEFAULT_MODEL_DIR


def test_the_lone_message_trace_never_reaches_file_descriptor_2(classifier, capfd,
                                                                monkeypatch):
    # The module does trace a lone text; the capture sees it.
    tarvo.NativeEnsemble.load(classifier.model_dir).predict_batch(["free money"])
    assert "DEBUG" in capfd.readouterr().err
    monkeypatch.setattr(classifier_module, "BATCH_MESSAGES", 3)
    classifier.classify(MESSAGES[0])
    classifier.classify(MESSAGES[0], explain=True)
    list(classifier.classify_many([MESSAGES[0]]))
    list(classifier.classify_many(MESSAGES))            # batches of 3, then a lone one
    list(classifier.classify_many(MESSAGES, explain=True))
    assert capfd.readouterr().err == ""


MEMORY_CHILD = """
import json, os, sys
sys.path.insert(0, {python!r})
from tarvo_tools import Classifier
def peak_mb():
    with open("/proc/self/status") as status:
        line = next(l for l in status if l.startswith("VmHWM"))
    return int(line.split()[1]) / 1024
def messages(count, size):
    for i in range(count):
        body = (b"free money now %d " % i + b"lorem ipsum dolor " * (size // 18))[:size]
        yield b"Subject: message %d\\n\\n" % i + body
classifier = Classifier()
list(classifier.classify_many(messages(600, 16384)))      # warm-up: allocator, pool, caches
with open("/proc/self/clear_refs", "w") as refs:
    refs.write("5")                                         # the peak starts again from here
start = peak_mb()
count = sum(1 for _ in classifier.classify_many(messages({count}, 16384)))
print(json.dumps({{"count": count, "start": start, "peak": peak_mb()}}))
"""


@pytest.mark.heavy
def test_memory_stays_flat_for_a_stream_of_many_messages():
    """6,000 messages of 16 kB (94 MiB) from a generator: the peak resident size grows by
    little more than one batch."""
    count = 6000
    code = MEMORY_CHILD.format(python=str(REPO / "python"), count=count)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         timeout=900, env=child_env())
    assert out.returncode == 0, out.stderr
    figures = json.loads(out.stdout)
    assert figures["count"] == count
    assert figures["peak"] - figures["start"] < 24, figures
