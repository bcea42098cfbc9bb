"""Mailboxes as mail servers lay them out, read against Python's own `mailbox` module: a
Dovecot Maildir with its control files and Maildir++ subfolders, mbox files written by `mailbox`,
and the test of what is mail against the `email` parser."""
import bz2
import email.parser
import email.policy
import gzip
import io
import lzma
import mailbox
import os
import pathlib
import random
import sys
import time

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "python"))
from tarvo_tools import Classifier, mail_check, mail_sources  # noqa: E402
from conftest import CORPUS, corpus_files  # noqa: E402


def message(subject, body="hello\n"):
    return f"From: a@example.org\nSubject: {subject}\n\n{body}".encode()


def dovecot_maildir(root):
    """A Maildir as Dovecot leaves it: messages in new/ and cur/, one half delivered in tmp/,
    control files beside them, Maildir++ subfolders .Junk and .Archive.2024 (with
    maildirfolder), and a LAYOUT=fs style folder."""
    box = mailbox.Maildir(root, create=True)
    box.add(message("inbox new"))
    seen = mailbox.MaildirMessage(message("inbox seen"))
    seen.set_subdir("cur")
    seen.add_flag("S")
    box.add(seen)
    (pathlib.Path(root) / "tmp" / "1700000000.M1P2.host").write_bytes(message("half"))
    for name, data in [("dovecot-uidlist", b"3 V1700000000 N3 G0123\n1 1700000000.M1P1.host\n"),
                       ("dovecot.index.log", bytes(range(256)) * 8),
                       ("dovecot.index.cache", b"\x00" * 512),
                       ("dovecot-keywords", b"0 $Junk\n1 NonJunk\n"),
                       ("dovecot-uidvalidity", b"65a1b2c3\n"),
                       ("subscriptions", b"Junk\nArchive.2024\n")]:
        (pathlib.Path(root) / name).write_bytes(data)
    (pathlib.Path(root) / "courierimapkeywords").mkdir()
    (pathlib.Path(root) / "courierimapkeywords" / ":list").write_bytes(b"$Junk\n")
    junk = box.add_folder("Junk")
    junk.add(message("cheap pills"))
    (pathlib.Path(root) / ".Junk" / "dovecot-uidlist").write_bytes(b"3 V1 N2\n")
    archive = box.add_folder("Archive.2024")
    archive.add(message("old thread"))
    fs_folder = mailbox.Maildir(pathlib.Path(root) / "Lists", create=True)
    fs_folder.add(message("list post"))
    return box


def mailbox_bytes(box):
    return sorted(box.get_bytes(key) for key in box.keys())


def test_dovecot_maildir_reads_like_mailbox(tmp_path):
    root = tmp_path / "Maildir"
    box = dovecot_maildir(str(root))
    failures = []

    def read(subfolders):
        return [m for m in mail_sources.input_messages(
            [str(root)], lambda *failure: failures.append(failure),
            maildir_subfolders=subfolders)]

    own = read(subfolders=False)
    assert sorted(m.data for m in own) == mailbox_bytes(box)
    assert [pathlib.Path(m.source).parent.name for m in own] == ["cur", "new"]

    everything = read(subfolders=True)
    expected = mailbox_bytes(box)
    for name in box.list_folders():
        expected += mailbox_bytes(box.get_folder(name))
    expected += mailbox_bytes(mailbox.Maildir(root / "Lists", create=False))
    assert sorted(m.data for m in everything) == sorted(expected)
    assert len(everything) == 5
    assert failures == []  # control files are never read, so never reported either


def test_maildir_subfolder_given_directly(tmp_path):
    box = dovecot_maildir(str(tmp_path / "Maildir"))
    found = list(mail_sources.input_messages([str(tmp_path / "Maildir" / ".Junk")], None))
    assert [m.data for m in found] == mailbox_bytes(box.get_folder("Junk"))


@pytest.mark.parametrize("native_reader", [True, False])
def test_maildir_messages_a_client_renames_while_it_is_read(tmp_path, monkeypatch,
                                                           native_reader):
    # A live mailbox: right after each folder is listed, the mail client marks what it holds
    # as seen (cur/NAME:2, becomes NAME:2,S) and takes in what new/ holds (new/NAME becomes
    # cur/NAME:2,). Those messages used to be skipped as missing.
    root = tmp_path / "Maildir"
    box = dovecot_maildir(str(root))
    listed = mail_sources.sorted_entries

    def listed_then_renamed(folder, on_error):
        entries = listed(folder, on_error)
        for entry in entries:
            path = pathlib.Path(entry.path)
            if path.parent.name == "cur":
                path.rename(path.with_name(path.name + "S"))
            elif path.parent.name == "new":
                path.rename(path.parent.parent / "cur" / (path.name + ":2,"))
        return entries

    monkeypatch.setattr(mail_sources, "sorted_entries", listed_then_renamed)
    if not native_reader:
        monkeypatch.setattr(mail_sources, "NATIVE_READER", None)
    failures = []
    found = list(mail_sources.input_messages(
        [str(root)], lambda *failure: failures.append(failure), maildir_subfolders=False))
    assert failures == []
    assert sorted(m.data for m in found) == mailbox_bytes(box)
    assert all(pathlib.Path(m.source).exists() for m in found)


def test_maildir_messages_deleted_while_it_is_read_cost_one_listing(tmp_path, monkeypatch):
    # Each message found gone is looked for under another name; a large mailbox from which many
    # are deleted (expunged) must not be listed again for every one of them.
    root = tmp_path / "Maildir"
    box = mailbox.Maildir(root, create=True)
    for number in range(60):
        box.add(message(f"m{number}"))
    listed, listings = mail_sources.sorted_entries, []

    def listed_then_deleted(folder, on_error):
        entries = listed(folder, on_error)
        if pathlib.Path(folder).name == "new":
            for entry in entries[10:]:
                os.unlink(entry.path)
            settled = time.time() - 1  # the deletion is over by the time the reading looks
            for subfolder in ("cur", "new"):
                os.utime(root / subfolder, (settled, settled))
        return entries

    def counted_listdir(folder):
        listings.append(folder)
        return real_listdir(folder)

    real_listdir = os.listdir
    monkeypatch.setattr(mail_sources, "sorted_entries", listed_then_deleted)
    monkeypatch.setattr(mail_sources.os, "listdir", counted_listdir)
    failures = []
    found = list(mail_sources.input_messages(
        [str(root)], lambda *failure: failures.append(failure), maildir_subfolders=False))
    assert len(found) == 10
    assert [reason for _, reason in failures] == ["No such file or directory"] * 50
    assert len(listings) == 2  # cur/ and new/, once


@pytest.mark.parametrize("links, loops", [
    # (link name, what it points to), relative to the walked root; loops: links reported
    ([("a/up", ".")], ["a/up"]),
    # two links back up in one folder walked 2**40 paths before the kernel said ELOOP
    ([("a/up", "."), ("a/up2", "."), ("a/b/top", ".")], ["a/b/top", "a/up", "a/up2"]),
    ([("a/b/self", "a/b")], ["a/b/self"]),
    # a link across, not up, is followed: its messages are read again under its name
    ([("c/across", "a/b")], []),
])
def test_links_back_up_are_reported_not_walked(tmp_path, links, loops):
    root = tmp_path / "mail"
    for name in ("a/1.eml", "a/b/2.eml", "c/3.eml"):
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_bytes(message(name))
    for name, target in links:
        (root / name).symlink_to(root / target, target_is_directory=True)
    box = dovecot_maildir(str(tmp_path / "Maildir"))
    (tmp_path / "Maildir" / ".Junk" / ".Again").symlink_to(tmp_path / "Maildir")
    failures = []
    found = list(mail_sources.input_messages(
        [str(root), str(tmp_path / "Maildir")], lambda *failure: failures.append(failure)))
    sources = [str(pathlib.Path(m.source).relative_to(root)) for m in found
               if m.source.startswith(str(root))]
    across = ["c/across/2.eml"] if ("c/across", "a/b") in links else []
    assert sources == ["a/1.eml", "a/b/2.eml", "c/3.eml"] + across
    assert len(found) - len(sources) == 5 == len(mailbox_bytes(box)) + 3
    assert sorted(source for source, _ in failures) == sorted(
        [str(root / name) for name in loops] + [str(tmp_path / "Maildir" / ".Junk" / ".Again")])
    assert all("a link back to" in reason for _, reason in failures)


BODIES = [
    "plain body\n",
    "From the airport, take the train.\n",          # written as >From by mailbox
    ">From an already quoted line\n\nFrom here\n",
    "no final newline",
    "caf\xe9 8-bit\n",
]


def test_mbox_written_by_mailbox_splits_the_same(tmp_path):
    path = tmp_path / "box.mbox"
    box = mailbox.mbox(str(path))
    for number, body in enumerate(BODIES):
        box.add(message(f"m{number}", body).decode("latin-1").encode("latin-1"))
    box.flush()
    expected = [box.get_bytes(key, from_=True) for key in box.keys()]
    box.close()
    found = list(mail_sources.input_messages([str(path)], None))
    assert [m.data for m in found] == expected
    assert [m.source for m in found] == [f"{path}#{n}" for n in range(1, len(BODIES) + 1)]


@pytest.mark.parametrize("whole_read", [1, 5, 37, 200, 1 << 24])
def test_mbox_splits_the_same_whatever_is_read_whole_first(tmp_path, monkeypatch, whole_read):
    # A file up to a size is read whole and split only when a later line opens with the
    # envelope prefix; a larger one has its lines walked as they come (the reference here).
    single = b"From sender Mon Jan  1 00:00:00 2024\n" + message(
        "alone", "body\nFrom a line that follows no empty line\n")
    box = b"".join(b"From x Mon Jan  1 00:00:00 2024\n" + message(f"m{n}", body) + b"\n"
                   for n, body in enumerate(BODIES))
    expected = {}
    for name, data in [("single.eml", single), ("box.mbox", box)]:
        (tmp_path / name).write_bytes(data)
        expected[name] = list(mail_sources.split_mbox_stream(io.BytesIO(data), name, None))
    assert len(expected["single.eml"]) == 1 and len(expected["box.mbox"]) > len(BODIES) // 2
    monkeypatch.setattr(mail_sources, "WHOLE_READ", whole_read)
    for name, data in [("single.eml", single), ("box.mbox", box)]:
        with open(tmp_path / name, "rb") as stream:
            assert list(mail_sources.split_mbox_stream(stream, name, None)) == expected[name]
        from_file = list(mail_sources.file_messages(str(tmp_path / name), None))
        assert [(m.source.rpartition("/")[2], m.data) for m in from_file] == \
            [(m.source, m.data) for m in expected[name]]


COMPRESS = {"gzip": gzip.compress, "bzip2": bz2.compress, "xz": lzma.compress}


def envelope_box(bodies):
    return b"".join(b"From x Mon Jan  1 00:00:00 2024\n" + message(f"m{n}", body) + b"\n"
                    for n, body in enumerate(bodies))


@pytest.mark.parametrize("compression", sorted(COMPRESS))
@pytest.mark.parametrize("native_reader, whole_read", [(True, 1 << 24), (False, 1 << 24),
                                                       (False, 1)])
def test_compressed_files_read_as_what_they_hold(tmp_path, monkeypatch, compression,
                                                 native_reader, whole_read):
    # An mbox archive kept compressed, a Maildir whose files Dovecot's zlib plugin compresses.
    if not native_reader:
        monkeypatch.setattr(mail_sources, "NATIVE_READER", None)
    monkeypatch.setattr(mail_sources, "WHOLE_READ", whole_read)
    for name, data in [("single.eml", message("alone")), ("box.mbox", envelope_box(BODIES))]:
        plain, packed = tmp_path / name, tmp_path / f"packed-{name}"
        plain.write_bytes(data)
        packed.write_bytes(COMPRESS[compression](data))
        expected, found = (read_named(path, "P") for path in (plain, packed))
        assert found == expected
        messages, errors = expected
        assert len(messages) + len(errors) == (1 if name == "single.eml" else len(BODIES) + 1)
        if name == "single.eml":
            classifier = Classifier()
            assert classifier.classify(packed) == classifier.classify(plain)


def read_named(path, shown):
    """(messages, errors) of one input, its path shown as `shown`."""
    errors = []
    messages = [(m.source.replace(str(path), shown), m.data) for m in mail_sources.input_messages(
        [str(path)], lambda source, reason: errors.append((source.replace(str(path), shown),
                                                           reason)))]
    return messages, errors


def test_damaged_compressed_files_are_reported(tmp_path, monkeypatch):
    monkeypatch.setattr(mail_sources, "BLOCK", 4096)
    words = random.Random(3)
    bodies = [" ".join(f"{words.getrandbits(40):x}" for _ in range(120)) + "\n"
              for _ in range(60)]  # hardly compressible: the cut falls in the middle
    box = envelope_box(bodies)
    (tmp_path / "box").write_bytes(box)
    members = [m.data for m in mail_sources.input_messages([str(tmp_path / "box")], None)]
    packed = gzip.compress(box)
    corrupt = bytearray(gzip.compress(message("one", bodies[0])))
    corrupt[len(corrupt) // 2:len(corrupt) // 2 + 8] = b"XXXXXXXX"
    cases = [("cut.mbox.gz", packed[:len(packed) // 2]),
             ("cut.eml.gz", gzip.compress(message("one", bodies[0]))[:-20]),
             ("corrupt.eml.gz", bytes(corrupt))]
    for name, data in cases:
        (tmp_path / name).write_bytes(data)
    errors = []
    found = list(mail_sources.input_messages([str(tmp_path / name) for name, _ in cases],
                                             lambda source, reason: errors.append(reason)))
    # The cut mbox gives its members whole up to the block the cut is in; nothing of the rest.
    assert 10 < len(found) < 50 and [m.data for m in found] == members[:len(found)]
    assert errors[0] == ("damaged gzip data: Compressed file ended before the end-of-stream "
                         f"marker was reached (after {len(found)} messages of it)")
    assert errors[1] == ("damaged gzip data: Compressed file ended before the end-of-stream "
                         "marker was reached")
    assert errors[2].startswith("damaged gzip data: ") and len(errors) == 3


@pytest.mark.parametrize("data, reason", [
    (b"", "empty"),
    (b"\n\r\n \t\n", "empty"),
    (gzip.compress(message("zipped")), "not mail (gzip data)"),
    (b"BZh91AY&SY" + bytes(40), "not mail (bzip2 data)"),
    (b"PK\x03\x04" + bytes(40), "not mail (zip data)"),
    (random.Random(7).randbytes(4096), "not mail (binary data)"),
    ("Subject: utf-16\n\nbody\n".encode("utf-16-le"), "not mail (binary data)"),
    (b"just some notes\nwith: a colon later\n", "not mail (no header block)"),
    (b"\nSubject: after an empty line\n", "not mail (no header block)"),
    (b"From a@b  Thu Aug 22 12:36:23 2002\nnot a header\n", "not mail (no header block)"),
    (b"Subject: fine\n", None),                    # no body at all
    (b"Subject: fine\r\n\r\nCRLF\r\n", None),
    (b"From a@b  Thu Aug 22 12:36:23 2002\nSubject: x\n\nbody\n", None),
    (b"Subject: x\n\n" + bytes(range(256)) * 64, None),  # binary body under real headers
    (b"X-Weird\xff: no\nSubject: but this is not reached\n", "not mail (no header block)"),
])
def test_not_mail_reasons(data, reason):
    assert mail_check.not_mail_reason(data) == reason


# Binary means more than 5% control bytes in the first 4096; line controls, escape, DEL and
# 8-bit bytes are text.
TEXT_CONTROLS = b"\t\n\x0b\x0c\r\x1b"
OTHER_CONTROLS = bytes(byte for byte in range(32) if byte not in TEXT_CONTROLS)


@pytest.mark.parametrize("data, binary", [
    (b"", False),
    (b"\x00" * 204 + b"a" * 3892, False),                     # 204 of 4096 is not above 5%
    (b"a" * 3891 + b"\x00" * 205, True),                      # the window's last byte counts
    (b"a" * 19 + b"\x01", False),                             # one of 20 is 5%, not above it
    (b"a" * 18 + b"\x01\x1f", True),
    (TEXT_CONTROLS * 700, False),
    (OTHER_CONTROLS * 4 + b"a" * 1900, True),                 # each of the others counts
    (b"\x7f\x80\xff" * 1400, False),
    (b"\x00" * 204 + b"a" * 3892 + b"\x00" * 10_000, False),  # only the first 4096 count
    (b"\x00" * 300 + b"a" * 100_000, True),
])
def test_looks_binary(data, binary):
    assert mail_check.looks_binary(data) is binary


HEADER_CASES = [
    b"Subject: a\n\nb", b"Subject : spaced name\n", b":no name\nSubject: then\n",
    b" continuation first\nSubject: then\n", b" continuation only\n\nbody",
    b"From x\nFrom y\nSubject: z\n", b"From x\n", b"From x\n\nSubject: body\n",
    b"From: not an envelope\n", b"\r\nSubject: x\n", b"Subject: x\rTo: y\r\r",
    b"S\xe9: x\n", b"\x7fDEL: x\n", b"a:", b"a", b"From ", b">From x\nSubject: y\n",
    b"Received: from x\n\tby y\nSubject: folded\n\nbody\n",
]


def parser_finds_headers(data):
    parsed = email.parser.BytesHeaderParser(policy=email.policy.compat32).parsebytes(data)
    return bool(parsed.keys())


@pytest.mark.parametrize("data", HEADER_CASES)
def test_header_block_agrees_with_the_email_parser(data):
    assert mail_check.has_header_block(data) == parser_finds_headers(data)


def test_header_block_agrees_on_random_and_corpus_starts():
    rng = random.Random(2002)
    alphabet = b"From:Subject \t\r\n\x00\xffa"
    samples = [bytes(rng.choice(alphabet) for _ in range(rng.randrange(1, 40)))
               for _ in range(3000)]
    if (CORPUS / "ham").is_dir():
        samples += [path.read_bytes()[:4096] for path in corpus_files()[::25]]
    for data in samples:
        assert mail_check.has_header_block(data) == parser_finds_headers(data), data
        # not_mail_reason decides the common starts without the line walk
        assert (mail_check.not_mail_reason(data) is None) == parser_finds_headers(data), data
