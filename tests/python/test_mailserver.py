"""End to end with a real Postfix: mail sent with smtplib passes a private Postfix whose
smtpd_milters point at `tarvo milter`, and the messages delivered into a Maildir carry the
verdict `tarvo classify` and `tarvo filter` give for the same message; no mail is lost when the
milter dies, reloads, meets mail over its size limit, 8-bit or broken MIME, or 20 sessions at
once. Postfix is installed from Debian when missing (tools/setup.sh mail); without root
or apt-get these tests skip."""
import json
import os
import pathlib
import signal
import smtplib
import socket
import struct
import subprocess
import sys
import threading
import time

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "python"))
from tarvo_tools import native  # noqa: E402

pytestmark = pytest.mark.mailserver
pytest.importorskip("Milter", reason="pymilter is not installed (tarvo[milter])")
pytest.importorskip("tarvo")
import mailserver  # noqa: E402
from conftest import CORPUS, corpus_files  # noqa: E402
from mailserver import MilterProcess, PrivatePostfix, as_the_milter_saw, field_value  # noqa: E402
from model_dirs import small_models, write_model_dir  # noqa: E402

SIZE_LIMIT = 200_000
LISTENERS = ("main", "killed", "reload", "reject", "quarantine")
UNIX_SOCKET = "unix"
SENDER, RECIPIENT = "sender@example.org", f"box@{mailserver.DOMAIN}"


@pytest.fixture(scope="module")
def postfix():
    reason = mailserver.ensure_postfix()
    if reason:
        pytest.skip(reason)
    listeners = {name: mailserver.free_port() for name in LISTENERS}
    listeners[UNIX_SOCKET] = None
    server = PrivatePostfix(listeners)
    server.milter_ports[UNIX_SOCKET] = str(server.root / "milter.sock")
    try:
        server.start()
        yield server
    finally:
        server.cleanup()


@pytest.fixture
def maildir(postfix):
    postfix.clear_maildir()
    return postfix


def start_milter(postfix, name, tmp_path, *args):
    return MilterProcess(postfix.milter_ports[name], "--max-size", SIZE_LIMIT, *args,
                         log_path=tmp_path / f"milter-{name}.log")


@pytest.fixture(scope="module")
def milter(postfix, tmp_path_factory):
    process = start_milter(postfix, "main", tmp_path_factory.mktemp("milter"))
    yield process
    process.stop()


def sample_messages():
    """Clear-cut ham and spam: the examples, and some corpus messages when it is there."""
    paths = sorted((REPO / "examples" / "mail").glob("*.eml"))
    if (CORPUS / "ham").is_dir():
        paths += corpus_files("ham")[::400] + corpus_files("spam")[::100]
    return [without_envelope(path.read_bytes()) for path in paths]


def without_envelope(data):
    """The message as SMTP carries it: an mbox envelope line is no part of it."""
    return data.split(b"\n", 1)[1] if data.startswith(b"From ") else data


def tagged(number, data):
    return f"X-Test-Id: {number}\n".encode() + data


def on_the_wire(data):
    """On the wire every line ends in CRLF, as real clients send it."""
    return data.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")


def send(port, messages, connection_per_message=False):
    """Send each message; returns {test id: refused SMTP code or None}."""
    outcome = {}
    client = None
    for number, data in messages:
        if client is None:
            client = smtplib.SMTP("127.0.0.1", port, timeout=60)
        try:
            client.sendmail(SENDER, [RECIPIENT], on_the_wire(data))
            outcome[number] = None
        except smtplib.SMTPDataError as error:
            outcome[number] = error.smtp_code
        if connection_per_message:
            client.quit()
            client = None
    if client is not None:
        client.quit()
    return outcome


def by_test_id(paths):
    found = {}
    for path in paths:
        data = path.read_bytes()
        found[int(field_value(data, "X-Test-Id"))] = data
    return found


def logs(milter, postfix):
    """For a failure's message: the end of what the milter and Postfix logged."""
    return f"\nmilter log:\n{milter.log()[-6000:]}\nPostfix log:\n" \
        f"{postfix.log.read_text(errors='replace')[-6000:]}"


def cli(*args, stdin=None):
    return subprocess.run([sys.executable, "-m", "tarvo_tools", *map(str, args)], input=stdin,
                          capture_output=True, env=mailserver.milter_environment(), check=True)


def test_ham_and_spam_get_the_verdict_of_classify_and_filter(maildir, milter, tmp_path):
    messages = [(number, tagged(number, data)) for number, data in enumerate(sample_messages())]
    assert set(send(maildir.smtp_ports["main"], messages).values()) == {None}
    delivered = by_test_id(maildir.wait_delivered(len(messages)))
    assert sorted(delivered) == [number for number, _ in messages]

    files = []
    for number, data in delivered.items():
        files.append(tmp_path / f"{number}.eml")
        files[-1].write_bytes(as_the_milter_saw(data))
    records = [json.loads(line) for line in cli("classify", "--json", *files).stdout.splitlines()]
    labels = set()
    for record, (number, data) in zip(records, delivered.items()):
        status = field_value(data, "X-Spam-Status")
        flag = field_value(data, "X-Spam-Flag")
        labels.add(record["label"])
        assert flag == ("YES" if record["label"] == "spam" else "NO"), \
            f"{number}: {status}" + logs(milter, maildir)
        assert f"probability={record['spam_probability']:.6f} " in status
        filtered = cli("filter", stdin=as_the_milter_saw(data)).stdout
        assert field_value(filtered, "X-Spam-Status") == status
    assert labels == {"spam", "clean"}
    assert "action=accept" in milter.log()


EIGHT_BIT = (b"From: caf\xe9@example.org\nSubject: r\xe9union \xff\nContent-Type: text/plain; "
             b"charset=iso-8859-1\nContent-Transfer-Encoding: 8bit\n\nD\xe9j\xe0 vu, "
             b"na\xefve \xc3\xa9t\xc3\xa9 \x80\x81\n")
BROKEN_MIME = (b"From: x@example.org\nSubject: broken\nMIME-Version: 1.0\nContent-Type: "
               b"multipart/mixed; boundary=\"never-closed\"\n\n--never-closed\nContent-Type: "
               b"text/plain\nContent-Transfer-Encoding: base64\n\n!!not base64 at all==\n"
               b"--never-closed\nContent-Type: application/octet-stream\n\n\x00\x01\x02\n")
NO_BOUNDARY = (b"Subject: no boundary\nContent-Type: multipart/alternative\n\n"
               b"--x\nfree money\n")


@pytest.mark.parametrize("data, classified", [
    (EIGHT_BIT, True),
    (BROKEN_MIME, True),
    (NO_BOUNDARY, True),
    (b"Subject: big\n\n" + b"free money, cheap pills now\n" * (SIZE_LIMIT // 20), False),
], ids=["8-bit", "broken-multipart", "multipart-without-boundary", "over-size-limit"])
def test_odd_and_large_mail_is_delivered_unchanged(maildir, milter, data, classified):
    assert send(maildir.smtp_ports["main"], [(1, tagged(1, data))]) == {1: None}
    (path,) = maildir.wait_delivered(1)
    delivered = path.read_bytes()
    status = field_value(delivered, "X-Spam-Status")
    assert status is not None, logs(milter, maildir)
    if classified:
        assert status.startswith(("Yes, probability=", "No, probability="))
    else:
        assert status.startswith("Unclassified, reason=too-large model=tarvo-")
        assert field_value(delivered, "X-Spam-Flag") is None
    assert as_the_milter_saw(delivered).endswith(data.split(b"\n\n", 1)[1])


def test_upstream_fields_of_our_names_are_replaced_by_a_real_postfix(maildir, milter):
    # The milter deletes them by name and index; which field an index means, whatever the
    # case of its name or its continuation lines, is the MTA's reading, not libmilter's.
    pharmacy = (REPO / "examples" / "mail" / "pharmacy.eml").read_bytes()
    forged = (b"X-Spam-Status: No, probability=0.000001 forged\nx-spam-flag: NO\n"
              b"X-SPAM-FLAG: NO,\n\tforged too\n")
    assert send(maildir.smtp_ports["main"], [(1, tagged(1, forged + pharmacy))]) == {1: None}
    (path,) = maildir.wait_delivered(1)
    fields, _ = mailserver.split_fields(path.read_bytes())
    ours = [b"".join(field) for field in fields
            if mailserver.field_name(field) in (b"x-spam-flag", b"x-spam-status")]
    assert len(ours) == 2 and ours[0] == b"X-Spam-Flag: YES\n", ours
    assert ours[1].startswith(b"X-Spam-Status: Yes, probability="), ours
    assert not any(b"forged" in b"".join(field) for field in fields), logs(milter, maildir)


def test_twenty_concurrent_sessions(maildir, milter):
    samples = sample_messages()
    outcomes, threads = {}, []

    def session(first):
        batch = [(number, tagged(number, samples[number % len(samples)]))
                 for number in range(first, first + 3)]
        outcomes.update(send(maildir.smtp_ports["main"], batch))

    for index in range(20):
        threads.append(threading.Thread(target=session, args=(index * 3,)))
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(120)
    assert sorted(outcomes) == list(range(60)) and set(outcomes.values()) == {None}
    delivered = by_test_id(maildir.wait_delivered(60))
    flags = {}
    for number, data in delivered.items():
        status = field_value(data, "X-Spam-Status")
        assert status is not None and status.startswith(("Yes,", "No,")), \
            f"{number}: {status}" + logs(milter, maildir)
        flags.setdefault(number % len(samples), set()).add(field_value(data, "X-Spam-Flag"))
    assert all(len(seen) == 1 for seen in flags.values())  # one verdict per message


def test_milter_killed_mid_stream_loses_no_mail(maildir, tmp_path):
    process = start_milter(maildir, "killed", tmp_path)
    messages = [(number, tagged(number, data)) for number, data in
                enumerate(sample_messages()[:4] * 5)]
    outcomes = {}
    sender = threading.Thread(target=lambda: outcomes.update(
        send(maildir.smtp_ports["killed"], messages, connection_per_message=True)))
    try:
        sender.start()
        while len(maildir.delivered()) < 5 and sender.is_alive():
            time.sleep(0.01)
        process.signal(signal.SIGKILL)
        sender.join(120)
    finally:
        process.stop()
    assert set(outcomes.values()) == {None}
    delivered = by_test_id(maildir.wait_delivered(len(messages)))
    assert sorted(delivered) == [number for number, _ in messages]
    marked = [field_value(data, "X-Spam-Flag") is not None
              for _, data in sorted(delivered.items())]
    assert marked[0] and not marked[-1]  # accepted unmarked once the milter was gone


def reloads_logged(process):
    log = process.log()
    return log.count("reloaded: model") + log.count("reload failed, keeping model")


def test_reload_on_sighup_keeps_sessions_and_a_bad_model_keeps_the_old(maildir, tmp_path):
    first = pathlib.Path(native.DEFAULT_MODEL_DIR)
    models = small_models()
    second = pathlib.Path(write_model_dir(tmp_path / "second", models))
    broken = pathlib.Path(write_model_dir(tmp_path / "broken", models))
    (broken / "model3.msgpack").write_bytes(b"\x92")
    current = tmp_path / "current"
    current.symlink_to(first)
    process = start_milter(maildir, "reload", tmp_path, "--model", current)
    samples = sample_messages()[:4]
    targets = (None, second, broken, first, second)  # the model each batch of 8 is sent under
    client = smtplib.SMTP("127.0.0.1", maildir.smtp_ports["reload"], timeout=60)
    try:  # one SMTP session throughout; each reload is seen in the log before the next batch
        for batch, target in enumerate(targets):
            if target is not None:
                before = reloads_logged(process)
                current.unlink()
                current.symlink_to(target)
                process.signal(signal.SIGHUP)
                deadline = time.monotonic() + 30
                while reloads_logged(process) == before and time.monotonic() < deadline:
                    time.sleep(0.02)
            for number in range(batch * 8, batch * 8 + 8):
                client.sendmail(SENDER, [RECIPIENT],
                                on_the_wire(tagged(number, samples[number % 4])))
        client.quit()
        log = process.log()
    finally:
        process.stop()
    delivered = by_test_id(maildir.wait_delivered(8 * len(targets)))
    unmarked = [number for number, data in sorted(delivered.items())
                if field_value(data, "X-Spam-Status") is None]
    assert not unmarked, f"delivered without a verdict: {unmarked}" + logs(process, maildir)
    identities = [field_value(data, "X-Spam-Status").rsplit("model=", 1)[1]
                  for _, data in sorted(delivered.items())]
    by_batch = [set(identities[start:start + 8]) for start in range(0, len(identities), 8)]
    default, small = identities[0], identities[8]
    # The broken model never served: the batch after it still had the second model.
    assert by_batch == [{default}, {small}, {small}, {default}, {small}], log
    assert default != small
    assert "reload failed, keeping model" in log
    assert log.count("reloaded: model") == 3


def test_a_burst_of_sighups_neither_stops_nor_stalls_the_milter(maildir, tmp_path):
    # A reload done inside the signal handler was interrupted by the burst's next signal,
    # nested, and ended the milter at the recursion limit.
    process = start_milter(maildir, "reload", tmp_path)
    try:
        for _ in range(2000):  # over about a second: each may come while one is handled
            process.signal(signal.SIGHUP)
            time.sleep(0.0005)
        pharmacy = (REPO / "examples" / "mail" / "pharmacy.eml").read_bytes()
        assert send(maildir.smtp_ports["reload"], [(1, tagged(1, pharmacy))]) == {1: None}
        (path,) = maildir.wait_delivered(1)
        assert process.process.poll() is None
    finally:
        process.stop()
    log = process.log()
    assert field_value(path.read_bytes(), "X-Spam-Flag") == "YES", log
    assert process.process.returncode == 0 and log.rstrip().endswith("stopped"), log
    assert 1 <= log.count("reloaded: model") < 2000
    assert "starting another" not in log, log  # the worker never took a signal for a stop


def workers(pid):
    return [int(child) for child in
            pathlib.Path(f"/proc/{pid}/task/{pid}/children").read_text().split()]


def test_a_killed_worker_is_replaced_and_mail_is_marked_again(maildir, tmp_path):
    process = start_milter(maildir, "killed", tmp_path)
    try:
        (first,) = workers(process.process.pid)
        os.kill(first, signal.SIGKILL)
        process.wait_listening(2)  # the second worker
        pharmacy = (REPO / "examples" / "mail" / "pharmacy.eml").read_bytes()
        assert send(maildir.smtp_ports["killed"], [(1, tagged(1, pharmacy))]) == {1: None}
        (path,) = maildir.wait_delivered(1)
        (second,) = workers(process.process.pid)
    finally:
        process.stop()
    log = process.log()
    assert second != first
    assert f"worker {first} ended unasked (killed by SIGKILL); starting another" in log, log
    assert field_value(path.read_bytes(), "X-Spam-Flag") == "YES", log
    assert process.process.returncode == 0, log


def test_an_address_in_use_is_a_clear_error(tmp_path):
    port = mailserver.free_port()
    first = MilterProcess(port, log_path=tmp_path / "first.log")
    try:
        second = subprocess.run(
            [sys.executable, "-m", "tarvo_tools", "milter", "--listen", f"127.0.0.1:{port}"],
            capture_output=True, text=True, env=mailserver.milter_environment(), timeout=60)
    finally:
        first.stop()
    assert second.returncode == 2, second.stderr
    assert f"tarvo milter: error: cannot listen on inet:{port}@127.0.0.1" in second.stderr
    assert "listening on" not in second.stderr and "starting another" not in second.stderr


def test_reject_and_quarantine_above_the_second_threshold(maildir, tmp_path):
    pharmacy = (REPO / "examples" / "mail" / "pharmacy.eml").read_bytes()
    personal = (REPO / "examples" / "mail" / "personal.eml").read_bytes()
    # Between what the default model gives the two examples (about 0.13 and 0.97).
    rejecting = start_milter(maildir, "reject", tmp_path, "--reject-above", "0.9")
    quarantining = start_milter(maildir, "quarantine", tmp_path, "--quarantine-above", "0.9")
    try:
        assert send(maildir.smtp_ports["reject"], [(1, pharmacy), (2, personal)]) == \
            {1: 550, 2: None}
        held_before = len(maildir.held())
        assert send(maildir.smtp_ports["quarantine"], [(3, pharmacy)]) == {3: None}
        deadline = time.monotonic() + 30
        while len(maildir.held()) == held_before and time.monotonic() < deadline:
            time.sleep(0.05)
        assert len(maildir.held()) == held_before + 1
        assert "action=reject" in rejecting.log() and "action=quarantine" in quarantining.log()
    finally:
        rejecting.stop()
        quarantining.stop()
    (path,) = maildir.wait_delivered(1)
    assert field_value(path.read_bytes(), "X-Spam-Flag") == "NO"


def test_milter_on_a_unix_socket(maildir, tmp_path):
    process = start_milter(maildir, UNIX_SOCKET, tmp_path)
    try:
        pharmacy = (REPO / "examples" / "mail" / "pharmacy.eml").read_bytes()
        assert send(maildir.smtp_ports[UNIX_SOCKET], [(1, tagged(1, pharmacy))]) == {1: None}
        (path,) = maildir.wait_delivered(1)
    finally:
        process.stop()
    assert field_value(path.read_bytes(), "X-Spam-Flag") == "YES"


def test_an_mta_that_stalls_mid_command_is_dropped_after_the_timeout(tmp_path):
    # Nothing but the milter: a client that sends half of the option negotiation and waits.
    process = MilterProcess(mailserver.free_port(), "--timeout", 1,
                            log_path=tmp_path / "milter.log")
    try:
        negotiation = struct.pack("!III", 6, 0x1FF, 0x1FFFFF)
        with socket.create_connection(("127.0.0.1", process.port), timeout=60) as connection:
            connection.sendall(struct.pack("!I", 1 + len(negotiation)) + b"O" + negotiation[:5])
            started = time.monotonic()
            assert connection.recv(100) == b""
            waited = time.monotonic() - started
    finally:
        process.stop()
    assert 0.5 < waited < 30, process.log()
