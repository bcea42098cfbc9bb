"""Folders read ahead by the native reader thread give what the Python reading gives: the same
messages in the same order, the same skipped inputs where they fell among them, and texts
made on the way that are the messages' own "mime-1" texts."""
import io
import os
import random
import signal
import threading
import time

import pytest

from conftest import CORPORA, CORPUS
from tarvo_tools import mail_check, mail_sources, preparation

pytestmark = pytest.mark.skipif(mail_sources.NATIVE_READER is None,
                                reason="the native reader is not built")


def mail(subject, body="body\n"):
    return f"Subject: {subject}\nContent-Type: text/plain; charset=utf-8\n\n{body}".encode()


def folder_tree(root):
    """Every kind of file a folder walk meets: messages, an mbox of several members, a message
    file with its envelope line, files that are not mail, a broken link, nested folders."""
    (root / "a").mkdir()
    (root / "a" / "deep").mkdir()
    (root / "b").mkdir()
    files = {
        "a/1.eml": mail("one"),
        "a/2.eml": b"From x Mon Jan  1 00:00:00 2024\n" + mail("enveloped", "From here\n"),
        "a/3.mbox": b"".join(b"From x Mon Jan  1 00:00:00 2024\n" + mail(f"m{n}") + b"\n"
                             for n in range(3)),
        "a/deep/4.eml": mail("caf\u00e9 =?utf-8?q?caf=C3=A9?=", "na\u00efve\n"),
        "a/deep/5.eml": b"MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=b\n\n"
                        b"--b\nContent-Type: application/pdf\nContent-Transfer-Encoding: base64"
                        b"\n\nJVBERi0xLjQK\n--b--\n",
        "a/empty.eml": b"",
        "a/junk.bin": b"\x1f\x8b\x08rest",
        "b/6.eml": mail("six", "\u4e2d\u6587\n").replace(b"utf-8", b"gb2312"),
        "b/7.eml": b"Subject: latin\n\ncaf\xe9\n",
    }
    for index in range(20):
        files[f"b/many{index:02}.eml"] = mail(f"many {index}")
    for name, data in files.items():
        (root / name).write_bytes(data)
    os.symlink(root / "nowhere", root / "a" / "broken")
    return files


def read_inputs(inputs, native, monkeypatch, stdin_data=b"", prepare_as="mime-1"):
    """What input_messages gives, messages and skips in order, with or without the reader."""
    monkeypatch.setattr(mail_sources, "NATIVE_READER", native)
    events = []
    for message in mail_sources.input_messages(
            inputs, lambda source, reason: events.append((source, reason)),
            stdin=io.BytesIO(stdin_data), prepare_as=prepare_as):
        events.append(message)
    return events


def read(root, native, monkeypatch, prepare_as="mime-1"):
    return read_inputs([str(root)], native, monkeypatch, prepare_as=prepare_as)


def read_now(paths, prepare_as="mime-1"):
    """The native reader's outcomes for some paths (bytes)."""
    reader = mail_sources.NATIVE_READER(prepare_as)
    try:
        reader.submit(paths)
        return reader.results(len(paths))
    finally:
        reader.close()


def reader_threads():
    """The threads of this process that are the native reader's (by the name it gives them)."""
    names = []
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/comm") as comm:
                names.append(comm.read().strip())
        except OSError:
            pass  # a thread that ended meanwhile
    return names.count("tarvo-read")


@pytest.mark.parametrize("first, lot, ahead, prepare_as", [
    (1, 1, 0, "mime-1"), (2, 3, 1, "mime-2"), (16, 256, 2, "mime-1"), (1, 2, 5, "mime-2")])
def test_read_ahead_gives_what_the_python_reading_gives(tmp_path, monkeypatch, first, lot, ahead,
                                                        prepare_as):
    files = folder_tree(tmp_path)
    (tmp_path / "b" / "marked.eml").write_bytes(b"X-Spam-Flag: YES\n" + files["b/7.eml"])
    native = mail_sources.NATIVE_READER
    expected = read(tmp_path, None, monkeypatch, prepare_as)
    monkeypatch.setattr(mail_sources, "FIRST_READ_AHEAD", first)
    monkeypatch.setattr(mail_sources, "READ_AHEAD", lot)
    monkeypatch.setattr(mail_sources, "LOTS_AHEAD", ahead)
    found = read(tmp_path, native, monkeypatch, prepare_as)
    assert found == expected
    assert any(isinstance(event, tuple) for event in expected)  # skips fell among them
    texts = [event for event in found
             if isinstance(event, mail_sources.Message) and event.prepared_text is not None]
    assert len(texts) > len(found) // 2
    for message in texts:
        text, fell_back = preparation.prepare_checked(message.data, prepare_as)
        assert message.prepared_text == text and not fell_back
    marked = [event for event in texts if event.source.endswith("marked.eml")]
    assert ("X-Spam-Flag" in marked[0].prepared_text) == (prepare_as == "mime-1")
    # the members of the mbox are split by the Python reading, and carry no text
    assert all(event.prepared_text is None for event in found
               if isinstance(event, mail_sources.Message) and "#" in event.source)


@pytest.mark.parametrize("first, lot, ahead", [(1, 1, 0), (4, 8, 1), (16, 256, 2)])
def test_several_inputs_go_through_one_read_ahead_in_order(tmp_path, monkeypatch, first, lot,
                                                           ahead):
    # Folders, files, standard input and missing paths, mixed: what each gives, and every
    # skip, come out in the order of the inputs, as the Python reading gives them.
    tree = tmp_path / "tree"
    tree.mkdir()
    folder_tree(tree)
    second = tmp_path / "second"
    second.mkdir()
    for index in range(5):
        (second / f"{index}.eml").write_bytes(mail(f"second {index}"))
    single = tmp_path / "single.eml"
    single.write_bytes(mail("single"))
    inputs = [str(second), str(single), "-", str(tmp_path / "missing"), str(tree),
              str(tree / "a" / "3.mbox"), str(single)]
    native = mail_sources.NATIVE_READER
    expected = read_inputs(inputs, None, monkeypatch, mail("from stdin"))
    monkeypatch.setattr(mail_sources, "FIRST_READ_AHEAD", first)
    monkeypatch.setattr(mail_sources, "READ_AHEAD", lot)
    monkeypatch.setattr(mail_sources, "LOTS_AHEAD", ahead)
    found = read_inputs(inputs, native, monkeypatch, mail("from stdin"))
    assert found == expected
    sources = [event.source if isinstance(event, mail_sources.Message) else event[0]
               for event in found]
    assert sources.index("-") == sources.index(str(single)) + 1
    assert sources[-1] == str(single)
    assert any(isinstance(event, mail_sources.Message) and event.prepared_text is not None
               and event.source == str(single) for event in found)


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="no named pipes")
def test_a_pipe_named_as_input_is_left_to_its_writer(tmp_path, monkeypatch):
    # Opening a pipe, even to look, would release a writer waiting for a reader and then leave
    # it writing to nobody, or leave the reading after it waiting for a writer that has gone:
    # the reader thread must never open one.
    pipe = tmp_path / "pipe"
    os.mkfifo(pipe)
    single = tmp_path / "single.eml"
    single.write_bytes(mail("before"))
    written = []

    def writer():
        try:
            with open(pipe, "wb") as stream:
                stream.write(mail("through the pipe"))
            written.append(True)
        except BrokenPipeError:
            written.append(False)

    writing = threading.Thread(target=writer, daemon=True)
    writing.start()
    found = []
    reading = threading.Thread(target=lambda: found.extend(read_inputs(
        [str(single), str(pipe)], mail_sources.NATIVE_READER, monkeypatch, b"")), daemon=True)
    reading.start()
    reading.join(timeout=20)
    if reading.is_alive():
        os.close(os.open(pipe, os.O_WRONLY | os.O_NONBLOCK))  # ends the reading's wait
        reading.join(timeout=5)
        pytest.fail("the pipe's reading waited for a writer that had gone")
    writing.join(timeout=20)  # the reading may end at the writer's close, before it notes it
    assert written == [True]
    assert [event.source for event in found] == [str(single), str(pipe)]
    assert b"through the pipe" in found[1].data


def test_no_texts_unless_asked(tmp_path, monkeypatch):
    folder_tree(tmp_path)
    found = read(tmp_path, mail_sources.NATIVE_READER, monkeypatch, prepare_as=None)
    assert all(event.prepared_text is None for event in found
               if isinstance(event, mail_sources.Message))


def test_files_the_reader_leaves_are_read_by_python(tmp_path, monkeypatch):
    # Over the whole-read bound a file is an mbox read line by line, by either reading.
    big = tmp_path / "big.mbox"
    member = b"From x Mon Jan  1 00:00:00 2024\n" + mail("m", "x" * 1000 + "\n") + b"\n"
    big.write_bytes(member * ((mail_sources.WHOLE_READ // len(member)) + 1))
    outcome = read_now([os.fsencode(big)])
    assert outcome == [(2, None, None)]
    found = read(tmp_path, mail_sources.NATIVE_READER, monkeypatch)
    assert len(found) == len(read(tmp_path, None, monkeypatch)) > 1000


LOOK = mail_check.LOOK_AT
MAIL_STARTS = [
    b"Subject: a\n\nb", b"Subject : spaced name\n", b":no name\n", b" continuation\nS: x\n",
    b"From x\nSubject: z\n", b"From x\r\nSubject: z\n", b"From x\rSubject: z\n",
    b"From x\r\n\nSubject: z\n", b"From x\n\rSubject: z\n", b"From x", b"From x\n", b"From ",
    b"From: not an envelope\n", b"S\xe9: x\n", b"\x7fDEL: x\n", b"a:", b"a", b"", b"\r\nS: x\n",
    b"BZh91AY&SY: opens as mail and as bzip2\n", b"\x1f\x8b\x08rest",
    # the 16 KiB the check looks at: the colon inside it, or just past it
    b"a" * (LOOK - 1) + b":", b"a" * LOOK + b":",
    b"From x\n" + b"a" * (LOOK - 8) + b":", b"From x\n" + b"a" * (LOOK - 7) + b":",
    b"From " + b"x" * (LOOK - 7) + b"\r\nS: x\n", b"From " + b"x" * (LOOK - 6) + b"\r\nS:",
    b"From " + b"x" * LOOK + b"\nSubject: y\n",
]


def test_the_reader_knows_mail_by_the_rule_of_the_mail_check(tmp_path, monkeypatch):
    # A file the reader finds opening as mail (kind 4) skips mail_check's look: the reader must
    # mark exactly the files that the check's quick rule passes, and the messages and skips
    # must be the Python reading's.
    rng = random.Random(2002)
    pieces = [b"From ", b"From", b"Subject", b":", b" ", b"\t", b"\r", b"\n", b"\x00", b"\xff", b"a"]
    starts = MAIL_STARTS + [b"".join(rng.choice(pieces) for _ in range(rng.randrange(1, 12)))
                            for _ in range(400)]
    starts += [path.read_bytes() for folder in (CORPUS / "spam", CORPORA / "nazario-phishing")
               if folder.is_dir() for path in sorted(folder.rglob("*"))[::20] if path.is_file()]
    paths = []
    for number, data in enumerate(starts):
        paths.append(tmp_path / f"{number:04}.eml")
        paths[-1].write_bytes(data)
    for (kind, payload, _), data in zip(read_now([os.fsencode(path) for path in paths], None),
                                        starts):
        assert payload == data
        if kind in (0, 4):
            assert (kind == 4) == bool(mail_check._MAIL_START.match(data, 0, LOOK)), data[:60]
    assert read(tmp_path, mail_sources.NATIVE_READER, monkeypatch) == \
        read(tmp_path, None, monkeypatch)


def test_native_reader_reports_errno(tmp_path):
    outcomes = read_now(
        [os.fsencode(tmp_path / "missing"), os.fsencode(tmp_path), b"/tmp/a\0b"], None)
    assert [(kind, os.strerror(code)) for kind, code, _ in outcomes] == [
        (3, "No such file or directory"), (3, "Is a directory"), (3, "Invalid argument")]


@pytest.mark.parametrize("use, error, text", [
    (lambda reader: reader.submit("not a list"), TypeError, "cannot be converted to 'list'"),
    (lambda reader: reader.submit([b"/tmp", "str path"]), TypeError, "to 'bytes'"),
    (lambda reader: reader.results(2), ValueError, "at most the number of files submitted"),
    (lambda reader: reader.results(-1), ValueError, "at most the number of files submitted"),
    (lambda reader: reader.results("1"), TypeError, None),
    (lambda reader: (reader.close(), reader.results(0)), ValueError, "the reader is closed"),
    (lambda reader: (reader.close(), reader.submit([])), ValueError, "the reader is closed"),
])
def test_native_reader_refuses_misuse(use, error, text, tmp_path):
    reader = mail_sources.NATIVE_READER("mime-1")
    reader.submit([os.fsencode(tmp_path)])
    with pytest.raises(error, match=text):
        use(reader)
    reader.close()
    reader.close()


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="threads not listed")
def test_a_reading_left_early_stops_the_reader_thread(tmp_path, monkeypatch):
    folder_tree(tmp_path)
    monkeypatch.setattr(mail_sources, "FIRST_READ_AHEAD", 1)
    monkeypatch.setattr(mail_sources, "READ_AHEAD", 2)
    assert reader_threads() == 0
    messages = mail_sources.input_messages([str(tmp_path)], lambda source, reason: None)
    next(messages)
    assert reader_threads() == 1
    messages.close()
    assert reader_threads() == 0


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork")
def test_a_fork_child_neither_uses_nor_waits_for_the_parents_reader(tmp_path):
    # The child has no reader thread: using the parent's reader there is an error, and
    # letting it go must not wait for a thread that is not there.
    folder_tree(tmp_path)
    paths = [os.fsencode(path) for path in sorted(tmp_path.rglob("*.eml"))]
    reader = mail_sources.NATIVE_READER("mime-1")
    reader.submit(paths)
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            reader.results(1)
        except RuntimeError:
            code = 0
        del reader
        os._exit(code)
    deadline = time.monotonic() + 20
    while (done := os.waitpid(pid, os.WNOHANG))[0] == 0 and time.monotonic() < deadline:
        time.sleep(0.01)
    if done[0] == 0:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        pytest.fail("the child waited for the parent's reader thread")
    assert os.waitstatus_to_exitcode(done[1]) == 0
    assert len(reader.results(len(paths))) == len(paths)  # the parent's reader reads on
    reader.close()
