"""The milter's session logic driven the way libmilter drives it (header values with their
leading space, CRLF body chunks, end of body), without an MTA: the fields it adds are the
filter's for the same stored message, upstream fields of our names are deleted, and every
failure still accepts the message. The whole milter against a real Postfix is in
test_mailserver.py."""
import argparse
import io
import pathlib
import sys

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "python"))
from tarvo_tools import command_filter, command_milter  # noqa: E402

Milter = pytest.importorskip("Milter", reason="pymilter is not installed (tarvo[milter])")
pytest.importorskip("tarvo")
from model_dirs import write_model_dir  # noqa: E402


class FakeContext:
    """What libmilter offers a session at end of body, recorded."""

    def __init__(self):
        self.added, self.changed, self.quarantined, self.reply = [], [], None, None
        self.priv = None

    def setpriv(self, priv):
        self.priv = priv

    def getpriv(self):
        return self.priv

    def getsymval(self, name):
        return "QUEUE1" if name == "i" else None

    def addheader(self, name, value, index):
        self.added.append((name, value))

    def chgheader(self, name, index, value):
        self.changed.append((name, index, value))

    def quarantine(self, reason):
        self.quarantined = reason

    def setreply(self, code, extended, text, *lines):
        self.reply = (code, extended, text)


def options(model, **changes):
    parser = argparse.ArgumentParser()
    command_milter.add_arguments(parser)
    args = parser.parse_args(["--model", str(model)])
    for name, value in changes.items():
        setattr(args, name, value)
    return args


def feed(service, message, chunk=7):
    """Drive one session through one message; returns (reply, context)."""
    session_class = command_milter.session_class()
    session_class.service = service
    session = session_class()
    context = FakeContext()
    session._setctx(context)
    session._protocol = Milter.P_HDR_LEADSPC
    head, _, body = message.partition(b"\n\n")
    session.envfrom("<a@example.org>")
    for field in head.replace(b"\n\t", b"\0\t").split(b"\n"):
        name, _, value = field.replace(b"\0\t", b"\n\t").partition(b":")
        session.header(name.decode(), value)
    session.eoh()
    wire = body.replace(b"\n", b"\r\n")
    for start in range(0, len(wire), chunk):
        session.body(wire[start:start + chunk])
    return session.eom(), context


@pytest.fixture(scope="module")
def model(tmp_path_factory):
    return write_model_dir(tmp_path_factory.mktemp("model"))


MESSAGES = [
    b"Subject: free money\n\nfree money now now now! free money\n",
    b"Subject: lunch\nTo: b@example.org\n\nmeeting notes, nothing free\n",
    b"Subject: caf\xe9 \xff\nReceived: from a\n\tby b\n\nna\xefve \xc3\xa9t\xc3\xa9 money\n",
    b"Subject: only headers\n\n",
]


@pytest.mark.parametrize("message", MESSAGES)
def test_session_adds_the_filters_fields(model, message):
    service = command_milter.Service(options(model))
    reply, context = feed(service, message)
    assert reply == Milter.CONTINUE
    out = io.BytesIO()
    command_filter.main(["--model", model], stdin=io.BytesIO(message), stdout=out)
    filtered = out.getvalue().split(b"\n")[:2]
    assert [f"{name}:{value}".encode() for name, value in context.added] == filtered
    assert context.changed == [] and context.quarantined is None


def test_upstream_fields_of_our_names_are_deleted(model):
    message = (b"X-Spam-Flag: NO\nSubject: x\nX-SPAM-FLAG: NO\nX-Spam-Status: No\n"
               b"X-Spam-Level: *\n\nbody\n")
    _, context = feed(command_milter.Service(options(model)), message)
    assert context.changed == [("X-Spam-Flag", 2, None), ("X-Spam-Flag", 1, None),
                               ("X-Spam-Status", 1, None)]


@pytest.mark.parametrize("changes, forged", [
    ({"raw": True}, b"X-Spam-Flag: NO\nX-Spam-Status: No, lunch notes meeting\n"),
    ({"flag_header": "X-Tarvo-Spam", "status_header": "X-Tarvo-Status"},
     b"X-TARVO-SPAM: NO\nX-Tarvo-Status: No, lunch notes meeting\n"),
])
def test_upstream_fields_of_our_names_do_not_sway_the_verdict(model, changes, forged):
    service = command_milter.Service(options(model, **changes))
    _, plain = feed(service, MESSAGES[0])
    _, marked = feed(service, forged + MESSAGES[0])
    assert marked.added == plain.added
    assert len(marked.changed) == 2


@pytest.mark.parametrize("changes, reply, action", [
    ({"reject_above": 0.0}, "REJECT", None),
    ({"quarantine_above": 0.0}, "CONTINUE", "quarantine"),
    ({"reject_above": 0.999999, "quarantine_above": 0.0}, "CONTINUE", "quarantine"),
    ({"reject_above": 0.999999}, "CONTINUE", None),
])
def test_reject_and_quarantine_above_their_thresholds(model, changes, reply, action):
    service = command_milter.Service(options(model, threshold=0.0, **changes))
    result, context = feed(service, MESSAGES[0])
    assert result == getattr(Milter, reply)
    if reply == "REJECT":
        assert context.reply == ("550", "5.7.1", "Message refused as spam")
        assert context.added == []
    else:
        assert context.added[0] == ("X-Spam-Flag", " YES")
        assert (context.quarantined is not None) == (action == "quarantine")


def test_too_large_is_accepted_unclassified(model):
    service = command_milter.Service(options(model, max_size=100))
    reply, context = feed(service, b"Subject: big\n\n" + b"free money " * 50)
    assert reply == Milter.CONTINUE
    identity = service.classifier.model.identity
    assert context.added == [("X-Spam-Status",
                              f" Unclassified, reason=too-large model={identity}")]


@pytest.mark.parametrize("failure, reason", [(MemoryError, "out-of-memory"),
                                             (RuntimeError, "error")])
def test_a_failing_classification_accepts_the_message(model, monkeypatch, failure, reason):
    service = command_milter.Service(options(model))

    def failing(message, **options):
        raise failure("boom")

    monkeypatch.setattr(service.classifier, "classify", failing)
    reply, context = feed(service, MESSAGES[0])
    assert reply == Milter.CONTINUE
    assert len(context.added) == 1
    name, value = context.added[0]
    assert (name, value.split(",")[0]) == ("X-Spam-Status", " Unclassified")
    assert f"reason={reason}" in value


def test_reload_swaps_the_model_and_keeps_the_old_one_when_the_new_fails(tmp_path, caplog):
    first = write_model_dir(tmp_path / "first")
    link = tmp_path / "current"
    link.symlink_to(first)
    service = command_milter.Service(options(link))
    old = service.classifier.model.identity

    (pathlib.Path(first) / "model1.msgpack").write_bytes(b"\xc1 broken")
    assert service.reload() is False
    assert service.classifier.model.identity == old
    assert "reload failed, keeping model" in caplog.text

    models = __import__("model_dirs").small_models()
    models["meta"]["intercept"] = [2.5]
    second = write_model_dir(tmp_path / "second", models)
    link.unlink()
    link.symlink_to(second)
    assert service.reload() is True
    assert service.classifier.model.identity != old
    _, context = feed(service, MESSAGES[1])
    assert context.added[1][1].endswith(f"model={service.classifier.model.identity}")


@pytest.mark.parametrize("text, spec", [
    ("127.0.0.1:11339", "inet:11339@127.0.0.1"),
    ("inet:127.0.0.1:25", "inet:25@127.0.0.1"),
    ("[::1]:11339", "inet6:11339@::1"),
    ("/run/tarvo/milter.sock", "unix:/run/tarvo/milter.sock"),
    ("unix:/run/m.sock", "unix:/run/m.sock"),
    ("inet:11339@localhost", "inet:11339@localhost"),
])
def test_listen_addresses(text, spec):
    assert command_milter.listen_spec(text) == spec


@pytest.mark.parametrize("text", [
    # libmilter would listen on the port modulo 65536 and log the one asked for
    "127.0.0.1:99999", "inet:113390@127.0.0.1", "[::1]:65536", "127.0.0.1:0", "inet6:-1@::1",
    "127.0.0.1:", "127.0.0.1:port", "127.0.0.1:\u0661\u0662",  # Arabic-Indic digits
    "11339", "inet:11339@", "tcp:11339@127.0.0.1",
])
def test_listen_addresses_refused(text):
    with pytest.raises(argparse.ArgumentTypeError):
        command_milter.listen_spec(text)


# libmilter reads 0 as two hours, overflows its poll() beyond 24 days, and pymilter refuses
# more than 2**31-1 only after the model is loaded, in words of its own.
@pytest.mark.parametrize("text", ["0", "-5", "86401", "3000000", "99999999999", "1.5", "ten"])
def test_timeouts_refused(text):
    with pytest.raises((argparse.ArgumentTypeError, ValueError)):
        command_milter.timeout_seconds(text)


@pytest.mark.parametrize("changes, problem", [
    ({"threshold": 0.9, "reject_above": 0.5}, "is below --threshold"),
    ({"status_header": "Subject"}, "is a field of the message itself"),
    ({"flag_header": "x-spam-status"}, "are both called"),
])
def test_options_that_clash_are_refused(model, changes, problem):
    assert problem in command_milter.check_options(options(model, **changes))
    assert command_milter.run(options(model, **changes)) == 2
