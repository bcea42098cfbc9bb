"""The milter's supervisor with stand-in workers, in a process of its own: a worker that never
gets to listen ends the milter with its status, one that ends unasked after listening is
replaced, and a fault that does not pass makes it give up. The real worker is in
test_mailserver.py."""
import pathlib
import subprocess
import sys

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]

SUPERVISED = """
import logging, os, signal, sys
sys.path.insert(0, {python!r})
from tarvo_tools import milter_supervisor
logging.basicConfig(stream=sys.stderr, level=logging.INFO, format="%(message)s")
milter_supervisor.STOP_GRACE_SECONDS = 0.5

def body(commands, listening):
    sys.stderr.write("worker started\\n")
    {body}

sys.exit(milter_supervisor.supervise(body))
"""


def supervise(body):
    script = SUPERVISED.format(python=str(REPO / "python"), body=body)
    return subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=60)


@pytest.mark.parametrize("body, status, workers, last_line", [
    ("return 2", 2, 1, "worker started"),
    ("os.kill(os.getpid(), signal.SIGKILL)", 137, 1, "worker started"),
    ("os.write(listening, milter_supervisor.LISTENING); return 0", 1, 6,
     "ended (exit status 0), 6 workers ended within 60 s; giving up"),
    ("os.write(listening, milter_supervisor.LISTENING); os.kill(os.getpid(), signal.SIGKILL)",
     1, 6, "ended (killed by SIGKILL), 6 workers ended within 60 s; giving up"),
], ids=["fails-to-start", "killed-before-listening", "ends-after-listening",
        "killed-after-listening"])
def test_workers_that_end_unasked(body, status, workers, last_line):
    result = supervise(body)
    assert result.returncode == status, result.stderr
    assert result.stderr.count("worker started") == workers, result.stderr
    assert result.stderr.count("starting another") == workers - 1, result.stderr
    assert result.stderr.rstrip().endswith(last_line), result.stderr


def test_a_reload_reaches_the_worker_as_a_byte_and_a_stop_as_sigterm():
    body = """signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGTERM])
    os.write(listening, milter_supervisor.LISTENING)
    os.kill(os.getppid(), signal.SIGHUP)
    assert os.read(commands, 1) == milter_supervisor.RELOAD
    os.kill(os.getppid(), signal.SIGTERM)
    assert signal.sigwait([signal.SIGTERM]) == signal.SIGTERM
    sys.stderr.write("reload and stop seen\\n")
    return 0"""
    result = supervise(body)
    assert result.returncode == 0, result.stderr
    assert result.stderr.rstrip().endswith("reload and stop seen"), result.stderr


def test_a_worker_stuck_after_sigterm_is_killed():
    body = """signal.signal(signal.SIGTERM, signal.SIG_IGN)
    os.write(listening, milter_supervisor.LISTENING)
    os.kill(os.getppid(), signal.SIGTERM)
    while True:
        signal.pause()"""
    result = supervise(body)
    assert result.returncode == 137, result.stderr
    assert "still there 0.5 s after SIGTERM; killing it" in result.stderr, result.stderr
