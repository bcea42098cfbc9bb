"""The process `tarvo milter` starts first: it takes the signals, and a worker it forks runs
libmilter.

libmilter starts a thread that waits for SIGHUP, SIGTERM and SIGINT and takes any of them as
"stop". Linux hands a process signal to the main thread when that thread does not block it, but
not while the main thread is in its handler for the same signal or has another one pending: then
libmilter's thread may get it, and a burst of SIGHUPs under load stopped the milter now and then.
This process runs no libmilter, so every signal sent to it is ours: a reload goes to the worker
as a byte on a pipe, a stop as SIGTERM, and closing the pipe (this process gone, even killed)
stops the worker too. A worker that ends when nobody asked it to, after it was listening (a
crash, or a signal sent to the worker itself), is replaced at once; one that never got to listen
ends the milter with its exit status, since its next try would fail the same way.
"""
from __future__ import annotations

import logging
import os
import signal
import sys
import time
import traceback
from collections.abc import Callable
from dataclasses import dataclass

log = logging.getLogger("tarvo.milter")

STOP_SIGNALS = (signal.SIGTERM, signal.SIGINT)
HANDLED_SIGNALS = STOP_SIGNALS + (signal.SIGHUP,)
RELOAD = b"h"  # supervisor to worker: load the model again
LISTENING = b"l"  # worker to supervisor: the socket is open
POLL_SECONDS = 0.1
# A worker still there this long after SIGTERM is stuck: SIGKILL, so that a stop never hangs.
STOP_GRACE_SECONDS = 30.0
# More replacements than this within the window, and the fault is not passing: the service
# manager (systemd's Restart=on-failure) or an administrator takes over.
MAX_REPLACEMENTS, REPLACEMENT_WINDOW_SECONDS = 5, 60.0

# The worker's body: (read end of the command pipe, write end of the listening pipe) -> exit
# status.
WorkerBody = Callable[[int, int], int]


def note_signals() -> list[int]:
    """Handle HANDLED_SIGNALS from now on by noting them in the list returned; the caller acts
    on them between waits (a handler that acted would itself be interrupted by the next signal
    of a burst, and nest until Python's recursion limit)."""
    received: list[int] = []

    def note(number: int, frame: object) -> None:
        received.append(number)

    for number in HANDLED_SIGNALS:
        signal.signal(number, note)
    return received


def noted(received: list[int]) -> set[int]:
    """The signals noted since the last call, each once."""
    signals = set()
    while received:
        signals.add(received.pop())
    return signals


@dataclass
class Worker:
    pid: int
    commands: int  # write end: RELOAD bytes; closing it stops the worker
    listening_pipe: int  # read end: LISTENING once the worker's socket is open
    listening: bool = False


def start_worker(body: WorkerBody) -> Worker:
    commands_read, commands_write = os.pipe()
    listening_read, listening_write = os.pipe()
    sys.stderr.flush()
    pid = os.fork()
    if pid == 0:  # the worker; this process has no threads, so forking is safe
        os.close(commands_write)
        os.close(listening_read)
        status = 1
        try:
            for number in HANDLED_SIGNALS:
                signal.signal(number, signal.SIG_DFL)  # the worker installs its own
            status = body(commands_read, listening_write)
        except BaseException:
            traceback.print_exc()
        finally:
            sys.stderr.flush()
            os._exit(status)
    os.close(commands_read)
    os.close(listening_write)
    os.set_blocking(listening_read, False)
    os.set_blocking(commands_write, False)  # a full pipe already holds a reload to do
    return Worker(pid, commands_write, listening_read)


def hear_listening(worker: Worker) -> None:
    if not worker.listening:
        try:
            worker.listening = LISTENING in os.read(worker.listening_pipe, 16)
        except BlockingIOError:
            pass


def watch(worker: Worker, received: list[int]) -> tuple[bool, int]:
    """Pass on signals until the worker ends; (whether a stop was asked for, its wait status)."""
    stopping, killed, stop_asked = False, False, 0.0
    while True:
        signals = noted(received)
        if signals & set(STOP_SIGNALS) and not stopping:
            stopping, stop_asked = True, time.monotonic()
            os.kill(worker.pid, signal.SIGTERM)
        elif stopping and not killed and time.monotonic() - stop_asked > STOP_GRACE_SECONDS:
            log.error("worker %d still there %g s after SIGTERM; killing it", worker.pid,
                      STOP_GRACE_SECONDS)
            killed = True
            os.kill(worker.pid, signal.SIGKILL)
        elif signal.SIGHUP in signals and not stopping:
            try:
                os.write(worker.commands, RELOAD)
            except OSError:
                pass  # full (a reload is pending) or the worker has just ended
        hear_listening(worker)
        pid, status = os.waitpid(worker.pid, os.WNOHANG)
        if pid:
            hear_listening(worker)  # it may have opened its socket and ended since the last look
            return stopping, status
        time.sleep(POLL_SECONDS)


def exit_status(wait_status: int) -> int:
    code = os.waitstatus_to_exitcode(wait_status)
    return 128 - code if code < 0 else code


def how_it_ended(wait_status: int) -> str:
    code = os.waitstatus_to_exitcode(wait_status)
    return f"killed by {signal.Signals(-code).name}" if code < 0 else f"exit status {code}"


def supervise(body: WorkerBody) -> int:
    """Run workers one after another until a stop is asked for; the milter's exit status."""
    received = note_signals()
    replaced: list[float] = []
    while True:
        worker = start_worker(body)
        try:
            stopping, status = watch(worker, received)
        finally:
            os.close(worker.commands)
            os.close(worker.listening_pipe)
        if stopping or not worker.listening:
            return exit_status(status)
        now = time.monotonic()
        replaced = [when for when in replaced if now - when < REPLACEMENT_WINDOW_SECONDS]
        if len(replaced) >= MAX_REPLACEMENTS:
            log.error("worker %d ended (%s), %d workers ended within %.0f s; giving up",
                      worker.pid, how_it_ended(status), len(replaced) + 1,
                      REPLACEMENT_WINDOW_SECONDS)
            return 1
        replaced.append(now)
        log.error("worker %d ended unasked (%s); starting another", worker.pid,
                  how_it_ended(status))
