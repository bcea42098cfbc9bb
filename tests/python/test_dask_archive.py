"""tarvo_tools.dask and `tarvo classify --dask` on a real distributed.LocalCluster with two
worker processes: every message gets the verdict it gets locally, in input order; a bad input
is a row with its reason, never fatal; a worker killed mid-run loses no message; each worker
loads the model once. Without the dask extra, tarvo_tools and the command line still work."""
import json
import os
import pathlib
import signal
import subprocess
import sys

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "python"))
from tarvo_tools import Classifier, mail_sources, models  # noqa: E402

tarvo = pytest.importorskip("tarvo")
distributed = pytest.importorskip("distributed")
pandas = pytest.importorskip("pandas")
from tarvo_tools.dask import classify_archive, storable  # noqa: E402

from conftest import child_env, corpus_files  # noqa: E402
from test_classifier import MESSAGES  # noqa: E402


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster, \
            distributed.Client(cluster) as client:
        yield client


@pytest.fixture(scope="module")
def sample():
    files = corpus_files()
    if not files:
        pytest.skip("corpus not found (set TARVO_CORPUS)")
    return [str(path) for path in files]


@pytest.fixture(scope="module")
def archive(tmp_path_factory, sample):
    """Inputs of every kind: corpus files by path, a folder with a nested Maildir, an mbox,
    an empty file and a broken link, a file whose name is not UTF-8, and a path that does not
    exist."""
    root = tmp_path_factory.mktemp("archive")
    folder = root / "mail"
    maildir = folder / "nested" / "inbox"
    for sub in ("cur", "new", "tmp"):
        (maildir / sub).mkdir(parents=True)
    (maildir / "tmp" / "1.host").write_bytes(b"half delivered")
    for i, data in enumerate(MESSAGES):
        (maildir / ("cur" if i % 2 else "new") / f"{i}.host:2,S").write_bytes(data)
        (folder / f"{i}.eml").write_bytes(data)
    envelope = b"From x@example.org  Fri Aug 23 09:00:00 2002\n"
    (folder / "box.mbox").write_bytes(b"\n".join(envelope + data for data in MESSAGES))
    (folder / "empty.eml").write_bytes(b"")
    (folder / os.fsdecode(b"latin-1 \xe9t\xe9.eml")).write_bytes(MESSAGES[0])
    (folder / "broken.eml").symlink_to(root / "nowhere")
    return sample[::25] + [str(folder), str(root / "missing.eml")] + sample[1::25]


def local_rows(inputs, classifier):
    """What a local run reads and decides: (source, label, spam probability, error) in order."""
    rows, pending = [], []
    messages = mail_sources.input_messages(
        inputs, lambda source, reason: rows.append((source, None, None, reason)))
    for message in messages:
        pending.append((len(rows), message.data))
        rows.append((message.source, None, None, None))
    results = classifier.classify_many(data for _, data in pending)
    for (index, _), result in zip(pending, results):
        rows[index] = (rows[index][0], result.label, result.spam_probability, None)
    return rows


def frame_rows(frame):
    return [(source, None if pandas.isna(label) else label,
             None if pandas.isna(spam) else float(spam), None if pandas.isna(error) else error)
            for source, label, spam, error in frame.itertuples(index=False)]


def test_verdicts_equal_the_local_ones_for_every_message(client, archive):
    classifier = Classifier(threshold=0.4)
    # the bytes of a name that are not UTF-8 are escapes in the frame (Arrow holds Unicode)
    expected = [(storable(source), *rest) for source, *rest in local_rows(archive, classifier)]
    assert sum(1 for row in expected if row[3]) == 3  # the empty file, the broken link, the missing one
    frame = classify_archive(archive, classifier, files_per_partition=7)
    assert frame.npartitions > 2
    computed = frame.compute()
    assert list(computed.columns) == ["source", "label", "spam_probability", "error"]
    assert frame_rows(computed) == expected
    # One load per worker process, however many tasks each ran.
    assert list(client.run(models.shared_model_loads).values()) == [1, 1]


def test_a_worker_killed_mid_run_loses_no_message(client, sample):
    classifier = Classifier()
    files = sample[::3]
    expected = local_rows(files, classifier)
    partitions = classify_archive(files, classifier, files_per_partition=25).to_delayed()
    futures = client.compute(partitions)
    pids = client.run(os.getpid)
    finished = distributed.as_completed(futures)
    for _ in range(3):
        next(finished)
    busy = {worker: keys for worker, keys in client.processing().items() if keys}
    assert busy and sum(future.done() for future in futures) < len(futures) - 10
    os.kill(pids[next(iter(busy))], signal.SIGKILL)
    rows = [row for part in client.gather(futures) for row in frame_rows(part)]
    assert rows == expected


def test_a_classifier_goes_to_the_workers_as_it_is(client, tmp_path):
    paths = []
    for i, data in enumerate(MESSAGES):
        paths.append(tmp_path / f"{i}.eml")
        paths[-1].write_bytes(data)
    classifier = Classifier(threshold=0.2)
    results = client.gather(client.map(classifier.classify, paths))
    assert results == list(classifier.classify_many(paths))


def run_cli(*args, env=None, code=None):
    command = ["-c", code] if code else ["-m", "tarvo_tools"]
    return subprocess.run([sys.executable, *command, *map(str, args)], capture_output=True,
                          text=True, errors="surrogateescape", env=child_env(env), timeout=600)


def escaped(stdout, as_json):
    """Output as a run on the cluster prints it: the bytes of names that are not UTF-8 as
    escapes (a local run prints the bytes, or JSON escapes of them)."""
    if not as_json:
        return storable(stdout)
    return [{**record, "source": storable(record["source"])}
            for record in map(json.loads, stdout.splitlines())]


def test_the_command_line_on_a_cluster_prints_what_a_local_run_prints(client, archive,
                                                                        tmp_path):
    address = client.scheduler.address
    for output in ([], ["--json"]):
        local = run_cli("classify", *output, "--threshold", "0.7", *archive)
        on_dask = run_cli("classify", "--dask", address, "--files-per-task", "9", *output,
                          "--threshold", "0.7", *archive)
        assert local.returncode == 1  # the empty file, the broken link, the missing one
        as_json = bool(output)
        assert (on_dask.returncode, escaped(on_dask.stdout, as_json), on_dask.stderr) == \
            (local.returncode, escaped(local.stdout, as_json), local.stderr)
    records = [json.loads(line) for line in local.stdout.splitlines()]

    parquet = tmp_path / "verdicts"
    written = run_cli("classify", "--dask", address, "--parquet", parquet, "--threshold", "0.7",
                      *archive)
    assert written.returncode == 1
    stored = frame_rows(pandas.read_parquet(parquet))
    assert [(s, label, p) for s, label, p, error in stored if error is None] == \
        [(storable(r["source"]), r["label"], r["spam_probability"]) for r in records]
    assert sum(s.endswith("latin-1 \\udce9t\\udce9.eml") for s, *_ in stored) == 1
    skipped = [line for line in local.stderr.splitlines() if "skipped" in line]
    assert len(skipped) == 3
    assert written.stderr.splitlines() == skipped + [
        f"tarvo classify: wrote {parquet} ({sum(r['label'] == 'clean' for r in records)} clean, "
        f"{sum(r['label'] == 'spam' for r in records)} spam, {len(skipped)} skipped)"]


@pytest.mark.parametrize("args, message", [
    (["--parquet", "out", "x.eml"], "give --dask too"),
    (["--dask", "tcp://127.0.0.1:9", "--explain", "x.eml"], "not available with --dask"),
    (["--dask", "tcp://127.0.0.1:9", "-"], "standard input cannot be read"),
    (["--dask", "tcp://127.0.0.1:9", "--jobs", "2", "x.eml"], "--jobs sets the worker processes"),
    (["--dask", "tcp://127.0.0.1:9", "x.eml"], "cannot reach the Dask scheduler at "
                                               "tcp://127.0.0.1:9"),
])
def test_command_line_errors(args, message):
    result = run_cli("classify", *args, env={"DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT": "1s"})
    assert result.returncode == 2
    assert result.stderr.startswith("tarvo classify: error: ") and message in result.stderr
    assert "Traceback" not in result.stderr


def test_parquet_into_a_place_that_holds_files_is_refused(tmp_path):
    # Dask writes part.N.parquet and leaves the rest: a second, smaller run into the directory
    # of a first one left a dataset holding the verdicts of both.
    earlier = tmp_path / "verdicts"
    earlier.mkdir()
    (earlier / "part.7.parquet").write_bytes(b"an earlier run's")
    (tmp_path / "file").write_bytes(b"x")
    for target, message in ((earlier, "holds files already"), (tmp_path / "file", "is a file")):
        result = run_cli("classify", "--dask", "tcp://127.0.0.1:9", "--parquet", target, "x.eml")
        assert result.returncode == 2
        assert result.stderr.startswith(f"tarvo classify: error: --parquet {target} {message}")
    assert [path.name for path in earlier.iterdir()] == ["part.7.parquet"]


WITHOUT_DASK = """
import sys
for name in ("dask", "distributed", "pandas", "pyarrow"):
    sys.modules[name] = None   # import fails as if not installed
import tarvo_tools
from tarvo_tools.cli import main
assert tarvo_tools.Classifier().classify(b"free money").label in ("clean", "spam")
sys.exit(main(sys.argv[1:]))
"""


def test_without_the_dask_extra_the_rest_works(tmp_path):
    message = tmp_path / "m.eml"
    message.write_bytes(MESSAGES[0])
    plain = run_cli("classify", message, code=WITHOUT_DASK)
    assert plain.returncode == 0 and str(message) in plain.stdout, plain.stderr
    on_dask = run_cli("classify", "--dask", "tcp://127.0.0.1:9", message, code=WITHOUT_DASK)
    assert on_dask.returncode == 2
    assert "--dask needs the tarvo[dask] extra (pip install 'tarvo[dask]')" in on_dask.stderr
