"""Shared fixtures: the corpus, the test-only driver programs."""
import os
import pathlib
import subprocess

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
CORPUS = pathlib.Path(os.environ.get("TARVO_CORPUS", REPO.parent / "shared" / "corpus"))
# The extra labelled sources (one folder each) beside the corpus.
CORPORA = pathlib.Path(os.environ.get("TARVO_CORPORA", CORPUS.parent / "corpora"))
DRIVER_DIR = pathlib.Path(os.environ.get("TARVO_DRIVER_DIR", REPO / "build" / "cpp"))


def corpus_files(label=None):
    """Paths of the corpus messages (label 'ham' or 'spam', or both), sorted."""
    labels = [label] if label else ["ham", "spam"]
    files = []
    for name in labels:
        files.extend(sorted((CORPUS / name).glob("*.eml")))
    return files


@pytest.fixture(scope="session")
def corpus_texts():
    """Every corpus message decoded as UTF-8 with replacement, ham first."""
    if not (CORPUS / "ham").is_dir():
        pytest.skip(f"corpus not found at {CORPUS} (set TARVO_CORPUS)")
    return [p.read_bytes().decode("utf-8", "replace") for p in corpus_files()]


def child_env(extra=None):
    """The environment of a child interpreter that imports this checkout's tarvo_tools and the
    tarvo module this process imported."""
    import tarvo
    env = dict(os.environ, **(extra or {}))
    env["PYTHONPATH"] = os.pathsep.join(
        [str(REPO / "python"), str(pathlib.Path(tarvo.__file__).parent),
         env.get("PYTHONPATH", "")])
    return env


@pytest.fixture(scope="session")
def driver():
    """run(name, *args, input=bytes) -> CompletedProcess of a driver program."""

    def run(name, *args, input=b"", check=True):
        path = DRIVER_DIR / name
        if not path.exists():
            pytest.skip(f"driver program {path} not built (make cpp)")
        return subprocess.run([str(path), *map(str, args)], input=input,
                              capture_output=True, check=check)

    return run


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "heavy: large inputs and memory measurements; deselected under the "
        "sanitizers (make test-sanitize)")
    config.addinivalue_line(
        "markers", "mailserver: runs a private Postfix; deselected under the sanitizers, whose "
        "preloaded runtime would reach Postfix's own programs")


# In CI every test must run: a skip there (a missing corpus, driver or tool) is a failure,
# except for the tests one opts into with TARVO_SLOW=1.
IN_CI = os.environ.get("CI", "").lower() in ("1", "true", "yes")
OPT_IN_MARK = "TARVO_SLOW"


def skip_reason(report):
    return report.longrepr[2] if isinstance(report.longrepr, tuple) else str(report.longrepr)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if IN_CI and report.skipped and not hasattr(report, "wasxfail"):
        reason = skip_reason(report)
        if OPT_IN_MARK not in reason:
            report.outcome = "failed"
            report.longrepr = f"skipped in CI, where every test must run: {reason}"
