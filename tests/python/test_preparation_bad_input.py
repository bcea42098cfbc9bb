"""Undecodable, truncated and adversarial MIME never stops training or classification: such a
message is trained on and classified from its fallback text, and `tarvo train` says how many
messages needed the fallback."""
import base64
import json
import os
import pathlib
import random
import subprocess
import sys

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "python"))
from tarvo_tools import Classifier, mime_tree, preparation  # noqa: E402

tarvo = pytest.importorskip("tarvo")

TOO_DEEP = b"Subject: deep\n" + b"".join(
    b"Content-Type: multipart/mixed; boundary=b%d\n\n--b%d\n" % (level, level)
    for level in range(mime_tree.MAX_DEPTH + 3)) + b"Content-Type: text/plain\n\nmeeting notes\n"

HAM = [
    b"Subject: lunch\n\nShall we meet for lunch on Thursday at noon?\n",
    b"Subject: =?utf-8?q?r=C3=A9union?=\nContent-Type: text/plain; charset=utf-8\n"
    b"Content-Transfer-Encoding: base64\n\n" + base64.encodebytes(
        "The meeting notes from Thursday are below.\n".encode()),
    b"Subject: report\nContent-Type: multipart/mixed; boundary=z\n\n--z\n\nreport attached\n"
    b"--z\nContent-Type: application/pdf\nContent-Transfer-Encoding: base64\n\nJVBERi0x",
    b"Subject: notes\nContent-Type: text/plain; charset=utf-16\n\n\xff\xfen\x00o\x00t",
    b"Subject: \xe9t\xe9\nContent-Type: text/plain; charset=bogus\n\nmeeting \xe9t\xe9 notes\n",
    TOO_DEEP,
]
SPAM = [
    b"Subject: FREE MONEY\n\nClick here now to claim your prize!!! Act now, limited time.\n",
    b"Subject: =?utf-8?B?V0lOTkVS?=\nContent-Type: text/html\nContent-Transfer-Encoding: "
    b"quoted-printable\n\n<b>You won</b> the lottery=21=21 claim your prize =\n",
    b"Subject: pills\nContent-Type: multipart/alternative; boundary=q\n\n--q\n"
    b"Content-Type: text/plain\n\ncheap viagra pills pharmacy\n--q",
    b"Subject: junk\n\n\x00\x01\x02 binary junk FREE MONEY \xff\xfe",
    b"Subject: urgent\nContent-Transfer-Encoding: base64\n\nVVJHRU5UIHZlcmlmeSB5b3VyIGFjY291bnQ",
    b"Subject: " + b"=?x?q?" * 2000 + b"\n\nverify your account password now\n",
]


def run_cli(*args):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        [str(REPO / "python"), str(pathlib.Path(tarvo.__file__).parent),
         env.get("PYTHONPATH", "")])
    return subprocess.run([sys.executable, "-m", "tarvo_tools", *map(str, args)],
                          capture_output=True, env=env)


@pytest.fixture(scope="module")
def trained(tmp_path_factory):
    root = tmp_path_factory.mktemp("corpus")
    for folder, messages in (("ham", HAM), ("spam", SPAM)):
        (root / folder).mkdir()
        for number, data in enumerate(messages):
            (root / folder / f"{folder}-{number:05}.eml").write_bytes(data)
    out = tmp_path_factory.mktemp("model")
    result = run_cli("train", root, out, "--folds", "3", "--min-df", "1", "--trees", "4",
                     "--tree-depth", "2", "--quiet")
    assert result.returncode == 0, result.stderr.decode()
    return root, out, result


def test_training_counts_the_messages_taken_raw(trained):
    _, out, result = trained
    manifest = json.loads((out / "manifest.json").read_text())
    assert manifest["preparation"] == preparation.MIME
    assert manifest["corpus"]["preparation_fallbacks"] == 1
    stderr = result.stderr.decode()
    assert "1 messages could not be parsed as MIME and were used as raw text" in stderr
    assert "Traceback" not in stderr


def test_classify_labels_every_message_however_malformed(trained, tmp_path):
    root, out, _ = trained
    rng = random.Random(5)
    inputs = tmp_path / "in"
    inputs.mkdir()
    # Random bytes behind a header block are mail, however broken; random bytes alone are
    # mostly not mail and are reported as skipped, never dropped silently.
    mail = HAM + SPAM + [b"Subject: noise\n\n" + rng.randbytes(rng.randint(0, 3000))
                         for _ in range(20)]
    noise = [rng.randbytes(rng.randint(0, 3000)) for _ in range(20)]
    for number, data in enumerate(mail + noise):
        (inputs / f"{number:03}.eml").write_bytes(data)
    result = run_cli("classify", inputs, "--model", out, "--json")
    stderr = result.stderr.decode()
    assert "Traceback" not in stderr
    classified = [pathlib.Path(json.loads(line)["source"]).name
                  for line in result.stdout.decode().splitlines()]
    prefix = "tarvo classify: skipped "
    skipped = [pathlib.Path(line[len(prefix):].split(": ", 1)[0]).name
               for line in stderr.splitlines() if line.startswith(prefix)]
    assert classified[:len(mail)] == [f"{n:03}.eml" for n in range(len(mail))]
    assert sorted(classified + skipped) == [f"{n:03}.eml" for n in range(len(mail + noise))]
    assert result.returncode == (1 if skipped else 0)
    # the message past the nesting bound is classified from its raw text
    classifier = Classifier(str(out))
    deep = classifier.classify(TOO_DEEP).spam_probability
    ensemble = tarvo.NativeEnsemble.load(str(out))
    raw = TOO_DEEP.decode("utf-8", "replace")
    assert preparation.prepare_mime_checked(TOO_DEEP) == (raw, True)
    assert deep == ensemble.predict_proba_batch([raw, ""])[0][1]
