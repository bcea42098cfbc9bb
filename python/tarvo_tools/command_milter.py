"""`tarvo milter`: a long-running mail filter for Postfix and Sendmail.

The milter protocol is spoken by libmilter through pymilter (`pip install 'tarvo[milter]'`,
built against Debian's libmilter-dev). The model is loaded once. Each message is gathered from
the header and body callbacks, rebuilt as it will be stored (LF line endings, header fields as
received but for fields of our names, which are deleted), and classified at end of body by the
same preparation and verdict as `tarvo classify` and `tarvo filter`; the same header fields are
added. Above --reject-above the message is refused with a 5xx reply, above --quarantine-above
it is held in the MTA's quarantine (Postfix: the hold queue). A message larger than --max-size
is accepted unclassified, never refused for its size; so is every message whose classification
fails, whatever the reason.

Concurrency: libmilter runs each SMTP session on a thread of its own, and the callbacks take
the interpreter lock. The module holds that lock for a whole prediction (a fraction of a
millisecond for common mail, some 60 ms per MB), so predictions run one at a time while the
sessions' reading and writing goes on in libmilter's C threads.

Signals: libmilter takes SIGHUP as "stop", so the process started first runs no libmilter; it
takes the signals and forks a worker that serves (milter_supervisor). In the worker, libmilter's
loop runs on a second thread and the main thread answers the supervisor: SIGHUP loads the model
directory again and swaps it in for the messages that reach end of body from then on; sessions
stay connected, and a model that fails to load leaves the old one in place. The SIGHUPs of a
burst that arrive during one reload make one more. SIGTERM and SIGINT stop the listener. A
worker that dies is replaced.
"""
from __future__ import annotations

import argparse
import logging
import os
import select
import signal
import socket
import sys
import threading
import time
from collections.abc import Callable, Iterable
from typing import TYPE_CHECKING, ClassVar, Literal, Protocol, TypeVar, cast

from . import milter_supervisor, verdict, verdict_headers
from .command_filter import add_marking_arguments, probability
from .verdict_headers import Fields

if TYPE_CHECKING:
    import Milter

    from .classifier import Classifier, Result

log = logging.getLogger("tarvo.milter")

DEFAULT_LISTEN = "127.0.0.1:11339"
NAME = "tarvo"

Action = Literal["reject", "quarantine", "accept"]
_Result = TypeVar("_Result")

DESCRIPTION = """\
Run a milter (the mail filter protocol of Postfix and Sendmail) that classifies each message at
end of body and adds X-Spam-Flag and X-Spam-Status, as `tarvo filter` does. Optionally refuses
(5xx) or quarantines messages above a second, higher threshold. Reloads the model on SIGHUP
without dropping connections; serves from a worker process that is replaced should it die. Logs
one line per message on standard error."""


def listen_spec(text: str) -> str:
    """libmilter's connection spec from HOST:PORT, [IPv6]:PORT, a socket path, inet:HOST:PORT
    (Postfix's spelling) or libmilter's own inet:PORT@HOST / unix:PATH."""
    if text.startswith(("unix:", "local:")):
        return text
    if text.startswith("/"):
        return "unix:" + text
    if "@" in text:
        family, _, rest = text.partition(":")
        port, _, host = rest.partition("@")
        if family in ("inet", "inet6") and host:
            _check_port(port, text)
            return text
    else:
        for prefix, family in (("inet6:", "inet6"), ("inet:", "inet"), ("", "inet")):
            if text.startswith(prefix):
                host, _, port = text[len(prefix):].rpartition(":")
                if host.startswith("["):
                    host, family = host.strip("[]"), "inet6"
                if not host:
                    break
                _check_port(port, text)
                return f"{family}:{port}@{host}"
    raise argparse.ArgumentTypeError(f"{text} is not HOST:PORT or a socket path")


def _check_port(port: str, text: str) -> None:
    # libmilter takes the port modulo 65536 and says nothing: 113390 for 11339 would listen
    # on 47854, and Postfix would find no milter where it was told to look.
    if not (port.isascii() and port.isdigit() and 1 <= int(port) <= 65535):
        raise argparse.ArgumentTypeError(f"{text}: the port must be a number from 1 to 65535")


def timeout_seconds(text: str) -> int:
    # libmilter reads 0 as "its own default" (two hours), and waits in poll() with the timeout
    # in milliseconds held in an int, so beyond 24 days it would wait forever.
    value = int(text)
    if not 1 <= value <= 86400:
        raise argparse.ArgumentTypeError(f"{text} is not a number of seconds from 1 to 86400")
    return value


def add_arguments(p: argparse.ArgumentParser) -> None:
    add_marking_arguments(p)
    p.add_argument("--listen", type=listen_spec, default=listen_spec(DEFAULT_LISTEN),
                   metavar="ADDRESS", help="HOST:PORT or a Unix socket path "
                   f"(default {DEFAULT_LISTEN})")
    p.add_argument("--reject-above", type=probability, metavar="P",
                   help="refuse messages whose spam probability is above P with 550 5.7.1")
    p.add_argument("--quarantine-above", type=probability, metavar="P",
                   help="quarantine messages whose spam probability is above P (Postfix: "
                   "hold queue)")
    p.add_argument("--timeout", type=timeout_seconds, default=600, metavar="SECONDS",
                   help="drop an MTA connection that stops this long in the middle of a command "
                   "(default 600, at most 86400); one idle between commands is dropped once idle "
                   "this long, at libmilter's sweep every 10 minutes")


def check_options(args: argparse.Namespace) -> str | None:
    """What is wrong with options that are each well formed, or None."""
    try:
        verdict_headers.header_names(args.flag_header, args.status_header)
    except ValueError as error:
        return str(error)
    for name in ("reject_above", "quarantine_above"):
        value = getattr(args, name)
        if value is not None and value < args.threshold:
            option = "--" + name.replace("_", "-")
            return f"{option} {value} is below --threshold {args.threshold}"
    return None


class Service:
    """What every session shares: the settings and the model, swapped whole on reload."""

    def __init__(self, args: argparse.Namespace) -> None:
        self.args = args
        self.names = verdict_headers.header_names(args.flag_header, args.status_header)
        self.classifier = self.load()
        self.reload_lock = threading.Lock()

    def load(self) -> Classifier:
        from .classifier import Classifier
        return Classifier(self.args.model, threshold=self.args.threshold, raw=self.args.raw)

    def reload(self) -> bool:
        with self.reload_lock:
            old = self.classifier.model
            try:
                self.classifier = self.load()
            except Exception as error:
                log.error("reload failed, keeping model %s from %s: %s", old.identity,
                          old.directory, error)
                return False
            log.info("reloaded: model %s from %s (was %s)", self.classifier.model.identity,
                     self.classifier.model.directory, old.identity)
            return True

    def action(self, result: Result) -> Action:
        """"reject", "quarantine" or "accept" for a classified message."""
        p = result.spam_probability
        if self.args.reject_above is not None and p > self.args.reject_above:
            return "reject"
        if self.args.quarantine_above is not None and p > self.args.quarantine_above:
            return "quarantine"
        return "accept"


def rebuilt_message(header_lines: Iterable[bytes], body_parts: Iterable[bytes]) -> bytes:
    """The message as it will be stored: SMTP's CRLF line ends become LF."""
    body = b"".join(body_parts).replace(b"\r\n", b"\n")
    return b"".join(header_lines) + b"\n" + body


class SessionClass(Protocol):
    """The class of the milter's sessions, which session_class makes once pymilter is
    imported; libmilter calls it for each new connection."""
    service: Service

    def __call__(self) -> Milter.Base: ...


def session_class() -> SessionClass:
    import Milter

    @Milter.header_leading_space
    class Session(Milter.Base):
        """One SMTP connection; messages of the connection pass through one by one.

        Every callback answers (none is marked noreply), so that no packet of the MTA's
        waits for an acknowledgement (see without_nagle)."""

        service: ClassVar[Service] = cast("Service", None)  # set before the milter starts

        def __init__(self) -> None:
            self.reset()

        def reset(self) -> None:
            self.header_lines: list[bytes] = []
            self.body_parts: list[bytes] = []
            self.size, self.too_large = 0, False
            self.upstream: dict[str, int] = {}  # our field names as they came, lowercase -> count

        def take(self, data: bytes) -> bool:
            self.size += len(data)
            if self.size > self.service.args.max_size:
                self.too_large = True
                self.header_lines, self.body_parts = [], []
            return not self.too_large

        def envfrom(self, sender: str, *parameters: str) -> int:
            self.reset()
            return Milter.CONTINUE

        def data(self) -> int:
            # Answered rather than skipped: the MTA still sends the stage's macros, and a
            # macro packet left unanswered holds its next packet back (see without_nagle).
            return Milter.CONTINUE

        @Milter.decode("bytes")
        def header(self, name: str | bytes, value: bytes) -> int:
            if isinstance(name, str):
                name = name.encode("utf-8", "surrogateescape")
            key = name.decode("ascii", "replace").lower()
            ours = key in self.wanted_names()
            if ours:  # deleted at end of body, so neither stored nor classified
                self.upstream[key] = self.upstream.get(key, 0) + 1
            line = name + b":" + value.replace(b"\r\n", b"\n") + b"\n"
            if self.take(line) and not ours:
                self.header_lines.append(line)
            return Milter.CONTINUE

        def eoh(self) -> int:
            return Milter.CONTINUE

        def body(self, chunk: bytes) -> int:
            if self.take(chunk):
                self.body_parts.append(chunk)
            return Milter.CONTINUE

        def wanted_names(self) -> set[str]:
            return {name.lower() for name in self.service.names.all()}

        def eom(self) -> int:
            started = time.perf_counter()
            queue_id = self.getsymval("i") or "-"
            try:
                reply = self.finish(queue_id, started)
            except Exception as error:  # never lose mail for our own fault
                log.exception("%s: not classified: %s", queue_id, error)
                try:
                    self.mark(verdict_headers.unclassified_fields(
                        verdict_headers.ERROR, names=self.service.names))
                except Exception:
                    pass  # the message goes on unmarked
                reply = Milter.CONTINUE
            self.reset()
            return reply

        def finish(self, queue_id: str, started: float) -> int:
            service = self.service
            classifier = service.classifier
            identity = classifier.model.identity
            if self.too_large:
                self.mark(verdict_headers.unclassified_fields(
                    verdict_headers.TOO_LARGE, identity, service.names))
                log.info("%s: unclassified reason=too-large size=%d ms=%.1f", queue_id,
                         self.size, elapsed_ms(started))
                return Milter.CONTINUE
            message = rebuilt_message(self.header_lines, self.body_parts)
            self.header_lines, self.body_parts = [], []
            try:
                result = classifier.classify(message)
            except MemoryError:
                self.mark(verdict_headers.unclassified_fields(
                    verdict_headers.OUT_OF_MEMORY, identity, service.names))
                log.error("%s: not classified: out of memory (size=%d)", queue_id, self.size)
                return Milter.CONTINUE
            action = service.action(result)
            log.info("%s: %s probability=%.6f action=%s model=%s ms=%.1f", queue_id,
                     result.label, result.spam_probability, action, identity,
                     elapsed_ms(started))
            if action == "reject":
                self.setreply("550", "5.7.1", "Message refused as spam")
                return Milter.REJECT
            self.remove_upstream_fields()
            self.mark(verdict_headers.verdict_fields(result, classifier.threshold, identity,
                                                     service.names))
            if action == "quarantine":
                try:
                    self.quarantine(f"tarvo: spam probability {result.spam_probability:.6f}")
                except Exception as error:  # the MTA does not offer it: deliver, marked
                    log.error("%s: cannot quarantine: %s", queue_id, error)
            return Milter.CONTINUE

        def remove_upstream_fields(self) -> None:
            for name in self.service.names.all():
                for index in range(self.upstream.get(name.lower(), 0), 0, -1):
                    self.chgheader(name, index, None)

        def mark(self, fields: Fields) -> None:
            space = " " if (self._protocol & Milter.P_HDR_LEADSPC) else ""
            for name, value in fields:
                self.addheader(name, space + value)

        def abort(self) -> int:
            self.reset()
            return Milter.CONTINUE

        def close(self) -> int:
            return Milter.CONTINUE

    return Session


def elapsed_ms(started: float) -> float:
    return (time.perf_counter() - started) * 1000.0


def import_milter() -> None:
    try:
        import Milter  # noqa: F401
    except ImportError as error:
        raise MissingLibrary(
            f"the milter needs pymilter ({error}): pip install 'tarvo[milter]' "
            "(it builds against libmilter: apt-get install libmilter-dev)") from None


class MissingLibrary(Exception):
    pass


def without_nagle(opensocket: Callable[[bool], _Result]) -> Callable[[bool], _Result]:
    """libmilter's opensocket, followed by TCP_NODELAY on the listening socket, which the
    sessions' sockets inherit. libmilter writes the replies at end of body (each added field,
    then the verdict) as separate small packets; with Nagle's algorithm each waits for the
    MTA's delayed acknowledgement of the one before, some 40 ms, which made a message take
    about 95 ms instead of 3 ms over TCP."""

    def opened(*arguments: bool) -> _Result:
        result = opensocket(*arguments)
        for name in os.listdir("/proc/self/fd"):
            try:
                listener = socket.socket(fileno=int(name))
            except (OSError, ValueError):
                continue
            try:
                if listener.family in (socket.AF_INET, socket.AF_INET6) and \
                        listener.type == socket.SOCK_STREAM and \
                        listener.getsockopt(socket.SOL_SOCKET, socket.SO_ACCEPTCONN):
                    listener.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            except OSError:
                pass
            finally:
                listener.detach()
        return result

    return opened


def supervisor_commands(pipe: int | None, seconds: float) -> bytes | None:
    """What the supervisor sent within `seconds` (b"" for nothing); None once it is gone."""
    if pipe is None:
        time.sleep(seconds)
        return b""
    readable, _, _ = select.select([pipe], [], [], seconds)
    if not readable:
        return b""
    return os.read(pipe, 4096) or None


def serve(service: Service, listen: str, timeout: int, commands: int, listening: int) -> None:
    """Run libmilter on a thread of its own, and on this one act on the supervisor's commands
    (the pipe `commands`) and on signals sent to this process, until libmilter stops. Writes
    to the pipe `listening` once the socket is open."""
    import_milter()
    import Milter
    Session = session_class()
    Session.service = service
    Milter.factory = Session
    Milter.set_exception_policy(Milter.CONTINUE)
    Milter.set_flags(Milter.ADDHDRS | Milter.CHGHDRS | Milter.QUARANTINE)
    open_socket = without_nagle(Milter.milter.opensocket)

    def open_and_announce(remove_old: bool) -> None:
        try:
            open_socket(remove_old)
        except Exception as error:  # pymilter says only "cannot opensocket"
            raise OSError(f"cannot listen on {listen}: {error}") from error
        model = service.classifier.model
        log.info("listening on %s: model %s from %s, threshold %g", listen, model.identity,
                 model.directory, service.args.threshold)
        os.write(listening, milter_supervisor.LISTENING)

    Milter.milter.opensocket = open_and_announce
    failure: list[Exception] = []

    def run() -> None:
        try:
            Milter.runmilter(NAME, listen, timeout)
        except Exception as error:
            failure.append(error)

    received = milter_supervisor.note_signals()  # sent to the worker itself
    runner = threading.Thread(target=run, name="libmilter", daemon=True)
    runner.start()
    stop_requested = False
    pipe: int | None = commands
    while runner.is_alive():
        sent = supervisor_commands(pipe, milter_supervisor.POLL_SECONDS)
        signals = milter_supervisor.noted(received)
        if sent is None:  # the supervisor is gone, even killed: so is the milter
            pipe = None
            signals.add(signal.SIGTERM)
        elif milter_supervisor.RELOAD in sent:
            signals.add(signal.SIGHUP)
        if signals & set(milter_supervisor.STOP_SIGNALS) and not stop_requested:
            stop_requested = True
            Milter.stop()
        elif signal.SIGHUP in signals and not stop_requested:
            service.reload()  # once for a burst of SIGHUPs
    if failure and not stop_requested:
        raise failure[0]


def configure_logging() -> None:
    handler = logging.StreamHandler(sys.stderr)
    handler.setFormatter(logging.Formatter("%(asctime)s tarvo milter: %(message)s"))
    log.addHandler(handler)
    log.setLevel(logging.INFO)
    log.propagate = False


def run(args: argparse.Namespace) -> int:
    problem = check_options(args)
    if problem:
        sys.stderr.write(f"tarvo milter: error: {problem}\n")
        return 2
    try:
        import_milter()
    except MissingLibrary as error:
        sys.stderr.write(f"tarvo milter: error: {error}\n")
        return 2
    configure_logging()
    return milter_supervisor.supervise(
        lambda commands, listening: run_worker(args, commands, listening))


def run_worker(args: argparse.Namespace, commands: int, listening: int) -> int:
    from . import native
    try:
        service = Service(args)
        serve(service, args.listen, args.timeout, commands, listening)
    except (MissingLibrary, native.NativeError) as error:
        sys.stderr.write(f"tarvo milter: error: {error}\n")
        return 2
    except Exception as error:  # libmilter cannot open the socket, and the like
        sys.stderr.write(f"tarvo milter: error: {error}\n")
        return 2
    log.info("stopped")
    return 0
