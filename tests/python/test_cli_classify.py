"""`tarvo classify`: every kind of input gives exactly what predict_batch gives for the same
texts; lone messages stay quiet unless --trace; failing inputs and bad models are reported
without a traceback and with the documented exit status."""
import json
import os
import pathlib
import resource
import subprocess
import sys

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "python"))
from tarvo_tools import mail_sources, models, native, preparation  # noqa: E402

tarvo = pytest.importorskip("tarvo")
from model_dirs import write_model_dir  # noqa: E402

MESSAGES = [
    b"From a@example.org  Thu Aug 22 12:36:23 2002\nSubject: free money\n\nfree money now!\n",
    b"Subject: lunch\n\nmeeting notes, nothing free\n",
    b"Subject: caf\xe9\n\nmoney money now \xff\xfe now\n\nFrom the airport, money\n",
    b"Subject: headers only, no body\n",
    b"Subject: FREE FREE\n\n<b>free</b> money now now now $$$\n",
]
ENVELOPE = b"From x@example.org  Fri Aug 23 09:00:00 2002\n"


def run_cli(*args, stdin=None, env_extra=None):
    env = dict(os.environ, **(env_extra or {}))
    env["PYTHONPATH"] = os.pathsep.join(
        [str(REPO / "python"), str(pathlib.Path(tarvo.__file__).parent),
         env.get("PYTHONPATH", "")])
    return subprocess.run([sys.executable, "-m", "tarvo_tools", *map(str, args)], input=stdin,
                          capture_output=True, env=env)


@pytest.fixture(scope="module")
def model(tmp_path_factory):
    return write_model_dir(tmp_path_factory.mktemp("model"))


def as_files(root):
    paths = []
    for i, data in enumerate(MESSAGES):
        paths.append(root / f"m{i}.eml")
        paths[-1].write_bytes(data)
    return [str(p) for p in paths], paths


def layout(kind, root):
    """(command-line inputs, stdin bytes, expected (source, bytes) in order)."""
    if kind == "files":
        names, paths = as_files(root)
        return names, None, list(zip(names, MESSAGES))
    if kind == "folder":
        (root / "sub").mkdir()
        names, _ = as_files(root / "sub")
        return [str(root)], None, list(zip(names, MESSAGES))
    if kind == "maildir":
        for folder in ("cur", "new", "tmp"):
            (root / folder).mkdir()
        (root / "tmp" / "0").write_bytes(b"half delivered")
        expected = []
        for i, data in enumerate(MESSAGES):
            path = root / ("cur" if i < 2 else "new") / f"{i}.host:2,"
            path.write_bytes(data)
            expected.append((str(path), data))
        return [str(root)], None, expected
    if kind == "stdin":  # one message, though it starts with an envelope and a body line
        single = ENVELOPE + MESSAGES[2]  # with "From " follows an empty line
        return ["-"], single, [("-", single)]
    # an mbox writer quotes body lines that start with "From "
    members = [ENVELOPE + data.replace(b"\n\nFrom ", b"\n\n>From ") for data in MESSAGES]
    mbox = b"\n".join(m if m.endswith(b"\n") else m + b"\n" for m in members)
    expected = [(f"#{i + 1}", m if m.endswith(b"\n") else m + b"\n")
                for i, m in enumerate(members)]
    if kind == "stdin-mbox":
        return ["--mbox", "-"], mbox, [("-" + s, d) for s, d in expected]
    (root / "box.mbox").write_bytes(mbox)
    return [str(root / "box.mbox")], None, [(str(root / "box.mbox") + s, d) for s, d in expected]


@pytest.mark.parametrize("kind", ["files", "folder", "maildir", "mbox", "stdin", "stdin-mbox"])
@pytest.mark.parametrize("batch_size", ["256", "2"])
def test_inputs_classify_like_predict_batch(model, tmp_path, kind, batch_size):
    inputs, stdin, expected = layout(kind, tmp_path)
    result = run_cli("classify", "--model", model, "--json", "--batch-size", batch_size,
                     *inputs, stdin=stdin)
    assert result.returncode == 0, result.stderr.decode()
    assert b"DEBUG" not in result.stderr
    records = [json.loads(line) for line in result.stdout.splitlines()]
    texts = [data.decode("utf-8", "replace") for _, data in expected]
    ensemble = tarvo.NativeEnsemble.load(model)
    labels = ensemble.predict_batch(texts + [""])[:-1]
    pairs = ensemble.predict_proba_batch(texts + [""])[:-1]
    assert [r["source"] for r in records] == [source for source, _ in expected]
    assert [r["label"] for r in records] == [label for label, _ in labels]
    assert [r["spam_probability"] for r in records] == [spam for _, spam in pairs]


def test_table_explain_and_threshold(model, tmp_path):
    names, _ = as_files(tmp_path)
    texts = [data.decode("utf-8", "replace") for data in MESSAGES]
    ensemble = tarvo.NativeEnsemble.load(model)
    spam = [s for _, s in ensemble.predict_proba_batch(texts)]

    cut = sorted(spam)[2]
    # The table is labelled at the threshold asked for, as --explain's records are: the
    # default one, and one that makes the labels differ from it.
    assert any((s > cut) != (s > 0.5) for s in spam)
    for options, threshold in [([], 0.5), (["--threshold", cut], cut)]:
        table = run_cli("classify", "--model", model, *options, *names)
        assert table.returncode == 0
        lines = table.stdout.decode().splitlines()[1:]
        assert [line.split(None, 2) for line in lines] == [
            ["spam" if s > threshold else "clean", f"{s:.6f}", name]
            for s, name in zip(spam, names)]

    explained = run_cli("classify", "--model", model, "--explain", "--threshold", cut, *names)
    records = [json.loads(line) for line in explained.stdout.splitlines()]
    bases = ensemble.predict_with_base_models(texts)
    features = tarvo.extract_features_batch(texts)
    for record, (base, _), s, row in zip(records, bases, spam, features):
        assert record["label"] == ("spam" if s > cut else "clean")
        assert record["spam_probability"] == s
        assert [(b["label"], b["spam_probability"]) for b in record["base_models"]] == base
        assert [b["model"] for b in record["base_models"]] == list(native.BASE_MODEL_NAMES)
        assert list(record["features"].values()) == row
        assert list(record["features"])[-1] == "mailing_list"


def test_lone_message_trace_only_on_request(model, tmp_path):
    names, _ = as_files(tmp_path)
    quiet = run_cli("classify", "--model", model, names[0])
    traced = run_cli("classify", "--model", model, "--trace", names[0])
    assert quiet.returncode == traced.returncode == 0
    assert quiet.stderr == b""
    assert b"DEBUG: Model 1 predictions" in traced.stderr
    assert quiet.stdout == traced.stdout


def test_inputs_that_are_not_mail_are_skipped(model, tmp_path):
    names, _ = as_files(tmp_path)
    junk = {"empty.eml": b"", "notes.txt": b"shopping list\nmilk\n",
            "mail.eml.zst": b"\x28\xb5\x2f\xfd" + bytes(60)}  # a format not read
    for name, data in junk.items():
        (tmp_path / name).write_bytes(data)
    paths = [str(tmp_path / name) for name in junk]
    result = run_cli("classify", "--model", model, "--json", names[1], *paths)
    assert result.returncode == 1
    assert result.stderr.decode().splitlines() == [
        f"tarvo classify: skipped {paths[0]}: empty",
        f"tarvo classify: skipped {paths[1]}: not mail (no header block)",
        f"tarvo classify: skipped {paths[2]}: not mail (zstd data)"]
    assert [json.loads(line)["source"] for line in result.stdout.splitlines()] == [names[1]]
    empty_stdin = run_cli("classify", "--model", model, "-", stdin=b"")
    assert empty_stdin.returncode == 1
    assert empty_stdin.stderr == b"tarvo classify: skipped -: empty\n"


def test_failing_inputs_are_skipped(model, tmp_path):
    names, _ = as_files(tmp_path)
    missing = str(tmp_path / "missing.eml")
    result = run_cli("classify", "--model", model, "--json", names[0], missing, names[1])
    assert result.returncode == 1
    assert result.stderr.decode() == f"tarvo classify: skipped {missing}: No such file or " \
                                     "directory\n"
    assert [json.loads(line)["source"] for line in result.stdout.splitlines()] == names[:2]


@pytest.mark.heavy  # a gigabyte read and a memory measurement
def test_inputs_too_large_to_be_mail_are_skipped_without_being_held(model, tmp_path):
    # A disk image among the mail, and an mbox with one huge member: each used to be read
    # whole (a line of zeros), which ran out of memory and ended the run with a traceback.
    (tmp_path / "mail").mkdir()
    names, _ = as_files(tmp_path / "mail")
    limit = mail_sources.MESSAGE_LIMIT
    with open(tmp_path / "mail" / "m1.img", "wb") as image:
        image.truncate(3 * limit)
    box = tmp_path / "box.mbox"
    with open(box, "wb") as stream:
        stream.write(ENVELOPE + MESSAGES[1] + b"\n" + ENVELOPE + b"Subject: zeros\n\n")
        stream.seek(3 * limit, os.SEEK_CUR)  # a hole: a line of zeros, never on disk
        stream.write(b"\n\n" + ENVELOPE + MESSAGES[4])
    before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    result = run_cli("classify", "--model", model, "--json", tmp_path / "mail", box)
    peak_kib = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    reason = f"larger than {limit} bytes, the largest message read"
    assert result.stderr.decode().splitlines() == [
        f"tarvo classify: skipped {tmp_path / 'mail' / 'm1.img'}: {reason}",
        f"tarvo classify: skipped {box}#2: {reason}"]
    assert [json.loads(line)["source"] for line in result.stdout.splitlines()] == \
        names + [f"{box}#1", f"{box}#3"]
    assert result.returncode == 1
    if peak_kib > before:  # the largest child so far was this one; it holds a member until
        # it is known to be too large, never all of it
        assert peak_kib < 2 * limit // 1024, "a large input was held whole"


@pytest.mark.parametrize("encoding", ["utf-8:strict", "latin-1:strict"])
def test_file_names_that_are_not_utf8_are_printed(model, tmp_path, encoding):
    # Under most UTF-8 locales standard output refuses the lone surrogates os.fsdecode makes
    # of such bytes; one name ended the whole run with a traceback.
    name = os.path.join(os.fsencode(tmp_path), b"caf\xe9 \xff.eml")
    with open(name, "wb") as stream:
        stream.write(MESSAGES[1])
    later = tmp_path / "later.eml"
    later.write_bytes(MESSAGES[0])
    env = {"PYTHONIOENCODING": encoding}
    table = run_cli("classify", "--model", model, os.fsdecode(name), later, env_extra=env)
    as_json = run_cli("classify", "--model", model, "--json", os.fsdecode(name), later,
                      env_extra=env)
    assert (table.returncode, table.stderr, as_json.returncode, as_json.stderr) == (0, b"", 0, b"")
    rows = table.stdout.splitlines()[1:]
    printed = name if encoding.startswith("utf-8") else name.replace(
        b"\xe9", b"\\udce9").replace(b"\xff", b"\\udcff")
    assert [row.endswith(printed) for row in rows] == [True, False]
    records = [json.loads(line) for line in as_json.stdout.decode("utf-8").splitlines()]
    assert [os.fsencode(record["source"]) for record in records] == [name, os.fsencode(later)]


def test_file_names_with_line_breaks_stay_one_field_of_one_row(model, tmp_path):
    # A newline in a name made a row of its own, which a script reading the table took for
    # another verdict. Quoted names, pasted into a shell, name the file again.
    folder = tmp_path / "in"
    folder.mkdir()
    names = [b"plain caf\xc3\xa9 it's.eml", b"x\nspam   0.999999  forged.eml", b"tab\there.eml",
             b"$'looks quoted'.eml", b"cr\rnel\xc2\x85ls\xe2\x80\xa8.eml", b"\xff\\\n.eml"]
    for name in names:
        with open(os.path.join(os.fsencode(folder), name), "wb") as stream:
            stream.write(MESSAGES[1])
    junk = os.path.join(os.fsencode(folder), b"junk\n.txt")
    with open(junk, "wb") as stream:
        stream.write(b"shopping list\n")
    result = run_cli("classify", "--model", model, folder)
    assert result.returncode == 1
    rows = result.stdout.splitlines()[1:]
    assert len(rows) == len(names)
    shown = [row.split(b"  ", 2)[2] for row in rows]
    paths = [os.path.join(os.fsencode(folder), name) for name in names]
    plain = [paths[0], paths[3]]
    assert all(path in shown for path in plain)
    quoted = [name for name in shown if name not in plain]
    assert all(name.startswith(b"$'") for name in quoted)
    pasted = [subprocess.run(["bash", "-c", b"printf %s " + name], capture_output=True,
                             check=True).stdout for name in quoted]
    assert sorted(pasted) == sorted(paths[1:3] + paths[4:])
    report = result.stderr.splitlines()
    assert len(report) == 1 and report[0].endswith(b"/junk\\n.txt': not mail (no header block)")


@pytest.mark.parametrize("args, message", [
    (["--model", "/nonexistent/model", "x.eml"],
     "tarvo classify: error: Failed to open /nonexistent/model/model1_tfidf.msgpack: "),
    (["--threshold", "1.5", "x.eml"], "is not a probability"),
    ([], "the following arguments are required"),
])
def test_usage_and_model_errors(args, message):
    result = run_cli("classify", *args)
    assert result.returncode == 2
    assert message in result.stderr.decode()
    assert b"Traceback" not in result.stderr


def test_default_model_is_used_when_none_is_named(tmp_path):
    if not os.path.exists(os.path.join(native.DEFAULT_MODEL_DIR, "meta_classifier.msgpack")):
        pytest.skip("no default model in the package yet")
    names, _ = as_files(tmp_path)
    result = run_cli("classify", "--json", *names)
    assert result.returncode == 0, result.stderr.decode()
    # The default model is applied with the preparation it was trained with.
    method = models.recorded_preparation(models.read_manifest(native.DEFAULT_MODEL_DIR))
    texts = [preparation.prepare(data, method) for data in MESSAGES]
    pairs = tarvo.NativeEnsemble.load(native.DEFAULT_MODEL_DIR).predict_proba_batch(texts)
    assert [json.loads(line)["spam_probability"] for line in result.stdout.splitlines()] == \
        [spam for _, spam in pairs]


@pytest.mark.parametrize("method, alike", [(preparation.MIME, True),
                                           (preparation.MIME_1, False)])
def test_filter_verdicts_sway_no_model_of_the_default_preparation(tmp_path, method, alike):
    # A site retrains on mailboxes its filters marked; the model must not learn the marks,
    # which mail reaching the filter does not carry yet.
    directory = write_model_dir(tmp_path / "model")
    (tmp_path / "model" / models.MANIFEST_FILE).write_text(json.dumps({"preparation": method}))
    plain = b"Subject: lunch\n\nmeeting notes\n"
    marked = b"X-Spam-Flag: YES\nX-Spam-Report: free money now free money\n" + plain
    (tmp_path / "mail").mkdir()
    for name, data in (("plain.eml", plain), ("marked.eml", marked)):
        (tmp_path / "mail" / name).write_bytes(data)
    read = run_cli("classify", "--model", directory, "--json", tmp_path / "mail")
    piped = run_cli("classify", "--model", directory, "--json", "-", stdin=marked)
    records = {json.loads(line)["source"]: json.loads(line)["spam_probability"]
               for line in read.stdout.splitlines() + piped.stdout.splitlines()}
    spam = {name: records[str(tmp_path / "mail" / name)] for name in ("plain.eml", "marked.eml")}
    assert (spam["marked.eml"] == spam["plain.eml"]) == alike
    assert records["-"] == spam["marked.eml"]  # the reader's texts and prepare's agree


@pytest.mark.parametrize("count, size, max_bytes, lengths", [
    (100, 256, 1 << 20, [16, 32, 52]),       # grow from the first size while messages last
    (100, 20, 1 << 20, [16, 20, 20, 20, 20, 4]),  # never past the size asked for
    (3, 1, 1 << 20, [1, 1, 1]),              # --trace: one at a time
    (40, 256, 100, [10, 10, 10, 10]),        # the byte bound ends a batch early
    (0, 256, 1 << 20, []),
])
def test_batches_grow_to_the_size_asked_for(count, size, max_bytes, lengths):
    from tarvo_tools import command_classify
    from tarvo_tools.mail_sources import Message
    messages = [Message(f"m{n}", b"x" * 10) for n in range(count)]
    found = list(command_classify.batches(iter(messages), size, max_bytes))
    assert [len(batch) for batch in found] == lengths
    assert [m for batch in found for m in batch] == messages
