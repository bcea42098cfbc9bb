"""`tarvo filter`: the message comes back byte for byte with the verdict fields on top (and
upstream fields of the same names gone), with the verdict `tarvo classify` gives on what it
passes on; and whatever fails, the message still comes back whole, marked as not classified."""
import json
import os
import pathlib
import random
import subprocess
import sys

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "python"))
from tarvo_tools import Classifier, command_filter  # noqa: E402

tarvo = pytest.importorskip("tarvo")
from model_dirs import write_model_dir  # noqa: E402

ENVELOPE = b"From a@example.org  Thu Aug 22 12:36:23 2002\n"
SPAMMY = b"Subject: free money\n\nfree money now now now! free money\n"


def run_filter(*args, stdin=b"", env_extra=None):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        [str(REPO / "python"), str(pathlib.Path(tarvo.__file__).parent),
         env.get("PYTHONPATH", "")])
    env.update(env_extra or {})
    return subprocess.run([sys.executable, "-m", "tarvo_tools", "filter", *map(str, args)],
                          input=stdin, capture_output=True, env=env)


def classify_json(model, data, tmp_path):
    path = tmp_path / "message.eml"
    path.write_bytes(data)
    result = run_cli_classify(model, path)
    return json.loads(result)


def run_cli_classify(model, path):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        [str(REPO / "python"), str(pathlib.Path(tarvo.__file__).parent),
         env.get("PYTHONPATH", "")])
    result = subprocess.run([sys.executable, "-m", "tarvo_tools", "classify", "--json",
                             "--model", str(model), str(path)], capture_output=True, env=env,
                            check=True)
    return result.stdout


@pytest.fixture(scope="module")
def model(tmp_path_factory):
    return write_model_dir(tmp_path_factory.mktemp("model"))


@pytest.fixture(scope="module")
def identity(model):
    return Classifier(model).model.identity


# (input, what must follow our two fields, line ending of our fields)
PASSING = [
    (b"Subject: lunch\n\nmeeting notes\n", b"Subject: lunch\n\nmeeting notes\n", b"\n"),
    (b"Subject: lunch\r\nTo: b@example.org\r\n\r\nnotes\r\n",
     b"Subject: lunch\r\nTo: b@example.org\r\n\r\nnotes\r\n", b"\r\n"),
    # headers only: no empty line, no body, no final newline
    (b"Subject: nothing else", b"Subject: nothing else", b"\n"),
    # 8-bit bytes in headers and body, invalid UTF-8 included, pass through exactly
    (b"Subject: caf\xe9 \xff\n\nna\xefve \xc3\xa9t\xc3\xa9 \x00 bytes\n",
     b"Subject: caf\xe9 \xff\n\nna\xefve \xc3\xa9t\xc3\xa9 \x00 bytes\n", b"\n"),
    # the envelope line stays first
    (ENVELOPE + SPAMMY, ENVELOPE + SPAMMY, b"\n"),
    # upstream fields of our names are dropped with their continuation lines, whatever their
    # case or spacing; the body's lookalikes stay
    (b"X-Spam-Flag: NO\nSubject: x\nx-spam-status: No, score=-5\n\tfolded=1\n"
     b"X-Spam-Flag : NO\nX-Spam-Level: **\n\nX-Spam-Flag: NO\n",
     b"Subject: x\nX-Spam-Level: **\n\nX-Spam-Flag: NO\n", b"\n"),
]


@pytest.mark.parametrize("data, rest, ending", PASSING)
def test_message_passes_with_the_verdict_of_classify(model, identity, tmp_path, data, rest,
                                                     ending):
    result = run_filter("--model", model, stdin=data)
    assert result.returncode == 0, result.stderr.decode()
    assert result.stderr == b""
    record = classify_json(model, rest, tmp_path)  # classified without upstream fields of ours
    flag = b"YES" if record["label"] == "spam" else b"NO"
    status = (f"X-Spam-Status: {'Yes' if flag == b'YES' else 'No'}, "
              f"probability={record['spam_probability']:.6f} threshold=0.5 "
              f"model={identity}").encode()
    fields = b"X-Spam-Flag: " + flag + ending + status + ending
    if data.startswith(ENVELOPE):
        assert result.stdout == ENVELOPE + fields + rest[len(ENVELOPE):]
    else:
        assert result.stdout == fields + rest


@pytest.mark.parametrize("threshold, status, flag", [
    ("0", 1, b"X-Spam-Flag: YES\n"),
    ("1", 0, b"X-Spam-Flag: NO\n"),
])
def test_exit_status_follows_the_verdict_only_when_asked(model, threshold, status, flag):
    for args, expected in ((["--exit-status"], status), ([], 0)):
        result = run_filter("--model", model, "--threshold", threshold, *args, stdin=SPAMMY)
        assert result.returncode == expected
        assert result.stdout.startswith(flag)
        assert result.stdout.endswith(SPAMMY)


def test_header_names_are_configurable(model):
    result = run_filter("--model", model, "--flag-header", "X-Tarvo-Spam", "--status-header",
                        "X-Tarvo-Status", stdin=b"X-Spam-Flag: NO\n" + SPAMMY)
    lines = result.stdout.splitlines()
    assert lines[0].startswith(b"X-Tarvo-Spam: ")
    assert lines[1].startswith(b"X-Tarvo-Status: ")
    assert result.stdout.endswith(b"X-Spam-Flag: NO\n" + SPAMMY)  # not ours: left alone


@pytest.mark.parametrize("args, forged", [
    # a raw model would read the forged fields; mime-2 leaves out X-Spam-* but not other names
    (["--raw"], b"X-Spam-Flag: NO\nX-Spam-Status: No, lunch notes meeting\n\tfolded\n"),
    (["--flag-header", "X-Tarvo-Spam", "--status-header", "X-Tarvo-Status"],
     b"X-Tarvo-Spam: NO\nx-tarvo-status: No, lunch notes meeting\n"),
])
def test_upstream_fields_of_our_names_do_not_sway_the_verdict(model, args, forged):
    plain = run_filter("--model", model, *args, stdin=SPAMMY)
    marked = run_filter("--model", model, *args, stdin=forged + SPAMMY)
    assert marked.returncode == plain.returncode == 0, marked.stderr.decode()
    assert marked.stdout == plain.stdout


def broken_model(tmp_path, kind):
    directory = pathlib.Path(write_model_dir(tmp_path / kind))
    if kind == "truncated":
        data = (directory / "model2.msgpack").read_bytes()
        (directory / "model2.msgpack").write_bytes(data[:len(data) // 2])
    elif kind == "file-is-a-folder":
        (directory / "meta_classifier.msgpack").unlink()
        (directory / "meta_classifier.msgpack").mkdir()
    elif kind == "unknown-preparation":
        (directory / "manifest.json").write_text('{"preparation": "mime-99"}')
    return str(directory)


BIG = b"Subject: big\n\n" + b"free money now " * 100


# (case, arguments, input, reason in the status field, status with --exit-status)
FAILURES = [
    ("missing model", ["--model", "/nonexistent/model"], SPAMMY, b"model-error", 2),
    ("truncated model file", ["--model", "truncated"], SPAMMY, b"model-error", 2),
    ("model file is a folder", ["--model", "file-is-a-folder"], SPAMMY, b"model-error", 2),
    ("unknown preparation", ["--model", "unknown-preparation"], SPAMMY, b"model-error", 2),
    ("larger than --max-size", ["--max-size", "1000"], BIG, b"too-large", 2),
    # Seeded: about one random input in 450 opens like a header field ("k:...") and is mail.
    ("binary junk", [], random.Random(7).randbytes(3000), b"not-mail", 2),
    ("gzip data", [], b"\x1f\x8b\x08\x00" + random.Random(8).randbytes(200), b"not-mail", 2),
    ("no header block", [], b"hello there\n\nnot a message\n", b"not-mail", 2),
    ("bad option", ["--no-such-option"], SPAMMY, b"usage-error", 2),
    ("bad threshold", ["--threshold", "7"], SPAMMY, b"usage-error", 2),
    # a verdict named after a field of the message would delete the message's own copies
    ("verdict named Subject", ["--flag-header", "Subject"], SPAMMY, b"usage-error", 2),
    ("verdict named Content-Type", ["--status-header", "content-type"], SPAMMY,
     b"usage-error", 2),
    ("both fields one name", ["--flag-header", "X-A", "--status-header", "x-a"], SPAMMY,
     b"usage-error", 2),
]


@pytest.mark.parametrize("case, args, data, reason, status", FAILURES,
                         ids=[case[0] for case in FAILURES])
def test_mail_is_never_lost(model, tmp_path, case, args, data, reason, status):
    args = [broken_model(tmp_path, value) if value in (
        "truncated", "file-is-a-folder", "unknown-preparation") else value for value in args]
    if "--model" not in args:
        args = ["--model", model] + args
    for extra, expected_status in (([], 0), (["--exit-status"], status)):
        result = run_filter(*args, *extra, stdin=data)
        assert result.returncode == expected_status, result.stderr.decode()
        first, rest = result.stdout.split(b"\n", 1)
        assert first.startswith(b"X-Spam-Status: Unclassified, reason=" + reason)
        assert rest == data
        assert result.stderr.startswith(b"tarvo filter: ")
        assert b"Traceback" not in result.stderr


def test_empty_input_gives_empty_output(model):
    for extra, expected_status in (([], 0), (["--exit-status"], 2)):
        result = run_filter("--model", model, *extra, stdin=b"")
        assert (result.returncode, result.stdout) == (expected_status, b"")
        assert result.stderr == b"tarvo filter: empty input, nothing to classify\n"


def test_large_message_streams_through_whole(model):
    data = b"Subject: big\n\n" + os.urandom(6 << 20).hex().encode()  # 12 MB
    result = run_filter("--model", model, stdin=data)
    assert result.returncode == 0
    assert result.stdout == b"X-Spam-Status: Unclassified, reason=too-large\n" + data


def test_out_of_memory_while_classifying_passes_the_message(model, monkeypatch):
    import io

    def exhausted(self, message, **options):
        raise MemoryError

    monkeypatch.setattr(Classifier, "classify", exhausted)
    out, err = io.BytesIO(), io.StringIO()
    status = command_filter.main(["--model", model, "--exit-status"],
                                 stdin=io.BytesIO(SPAMMY), stdout=out, stderr=err)
    assert status == 2
    assert out.getvalue().startswith(b"X-Spam-Status: Unclassified, reason=out-of-memory model=")
    assert out.getvalue().endswith(b"\n" + SPAMMY)
    assert err.getvalue() == "tarvo filter: not classified: out of memory\n"


def test_closed_standard_output_is_a_temporary_failure(model):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(REPO / "python"),
                                         str(pathlib.Path(tarvo.__file__).parent)])
    read_end, write_end = os.pipe()
    os.close(read_end)  # whoever reads our output is gone
    try:
        result = subprocess.run([sys.executable, "-m", "tarvo_tools", "filter", "--model",
                                 model], input=SPAMMY, stdout=write_end, stderr=subprocess.PIPE,
                                env=env)
    finally:
        os.close(write_end)
    assert result.returncode == command_filter.EX_TEMPFAIL
    assert result.stderr.decode().startswith("tarvo filter: error: cannot write the message: ")
    assert b"Exception ignored" not in result.stderr


WITHOUT_PYMILTER = ("import sys; sys.modules['Milter'] = sys.modules['milter'] = None; "
                    "from tarvo_tools.cli import main; sys.exit(main(sys.argv[1:]))")


def test_classify_and_filter_need_no_milter_library(model, tmp_path):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(REPO / "python"),
                                         str(pathlib.Path(tarvo.__file__).parent)])

    def run(*args, stdin=b""):
        return subprocess.run([sys.executable, "-c", WITHOUT_PYMILTER, *map(str, args)],
                              input=stdin, capture_output=True, env=env)

    (tmp_path / "m.eml").write_bytes(SPAMMY)
    assert run("classify", "--model", model, tmp_path / "m.eml").returncode == 0
    filtered = run("filter", "--model", model, stdin=SPAMMY)
    assert filtered.returncode == 0 and filtered.stdout.startswith(b"X-Spam-Flag: ")
    milter = run("milter", "--model", model)
    assert milter.returncode == 2
    assert b"the milter needs pymilter" in milter.stderr and b"libmilter-dev" in milter.stderr
    assert b"Traceback" not in milter.stderr
