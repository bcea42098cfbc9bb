"""Cached inputs of the shift experiments: every message of the 2002 corpus and of the extra
corpora, prepared, with its label, source, set, the 29 features and the token counts of the four
slots over the whole collection.

Labels are the folders' with the repository's label corrections applied (data/label-corrections.tsv),
as the default model is trained; relabelled messages weigh as training weighs them (no unit of
their own, see scores.balance_units).

The cache lives outside the repository (TARVO_SHIFT_CACHE, default ../quality-cache next to the
worktree) in one folder per preparation, input variant and content of the corrections file (so
that the slot scores cached below it never mix labellings); building it takes a few minutes,
loading it a few seconds.

Variants hand the slots other views of the message, to see what a model leans on:
- "whole": the prepared message;
- "body": the text after the first empty line only;
- "no-trace": the header block without the fields that show how and where a message travelled or
  was collected (Received, list and routing fields, Message-ID and the like), then the body;
- "delisted": the list fields and the subject's list tag removed, as if the message had been
  sent to one person (a stand-in for the personal and business ham the corpora lack).
"""
import hashlib
import os
import pathlib
import pickle
import re
import sys

import numpy as np

REPO = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "python"))

from tarvo_tools import (corpus, label_corrections, mime_headers, native,  # noqa: E402
                         preparation, tfidf, tokens, trace_fields, written_text)

SHARED = REPO.parent / "shared"
SOURCES = [SHARED / "corpus"] + [SHARED / "corpora" / name for name in (
    "linux-mips", "usrp-users", "linux-api", "csdmc2010", "nazario-phishing", "phishing-pot")]
CACHE = pathlib.Path(os.environ.get("TARVO_SHIFT_CACHE", REPO.parent / "quality-cache"))
CORRECTIONS = REPO / "data" / "label-corrections.tsv"

def split_message(text):
    cut = text.find("\n\n")
    return (text, "") if cut < 0 else (text[:cut + 1], text[cut + 2:])


LIST_FIELDS = re.compile(
    r"(?:list-[a-z-]*|precedence|sender|errors-to|x-beenthere|x-mailman-[a-z-]*|mailing-list|"
    r"x-mailing-list|x-loop|x-mailinglist|x-list[a-z-]*|x-original-sender|x-google-group-id)"
    r"[ \t]*:", re.IGNORECASE)
SUBJECT_TAG = re.compile(r"^(subject:[ \t]*(?:re:[ \t]*)?)\[[^\]\n]{1,40}\][ \t]*",
                         re.IGNORECASE)


def delist(text):
    """The message as if it had not come through a list: the list fields of its top header
    block removed, a "[list]" tag taken off its subject (bodies, footers included, stay)."""
    return trace_fields.without_header_fields(
        text, lambda line: bool(LIST_FIELDS.match(line)),
        lambda line: SUBJECT_TAG.sub(r"\1", line))


FEED_SENDER = b"rssfeeds@spamassassin.taint.org"
HAM_KINDS = ("list", "feed", "other")


def sender_field(path):
    data = pathlib.Path(path).read_bytes()
    header_end, _ = mime_headers.header_extent(data, 0, len(data))
    return mime_headers.find_fields(data[:header_end], [b"from"]).get(b"from", b"")


def corpus_ham_kinds(record):
    """The kind of every 2002 ham message ("" elsewhere): "list" mail (the `mailing_list`
    feature), the easy ham's RSS items ("feed", all sent by one address), or "other" mail
    without list fields, people's and companies' own."""
    kinds = np.full(len(record["labels"]), "", dtype=object)
    listed = record["features"][:, native.FEATURE_NAMES.index("mailing_list")] > 0
    for i in np.flatnonzero((record["sources"] == "corpus") & (record["labels"] == 0)):
        if listed[i]:
            kinds[i] = "list"
        elif FEED_SENDER in sender_field(record["paths"][i]):
            kinds[i] = "feed"
        else:
            kinds[i] = "other"
    return kinds


def view(text, variant):
    if variant == "whole":
        return text
    if variant == "body":
        return split_message(text)[1]
    if variant == "no-trace":
        return trace_fields.without_trace(text)
    if variant == "delisted":
        return delist(text)
    raise ValueError(variant)


def labels_key():
    """The labelling the corrections file gives now, as a short digest of its bytes."""
    return hashlib.sha256(CORRECTIONS.read_bytes()).hexdigest()[:12]


def folder(method, variant, labels=None):
    return CACHE / f"{method}-{variant}-labels-{labels or labels_key()}"


def record_folder(record):
    """The cache folder of a record: that of the labels it was built with, also when the
    corrections file has changed since it was loaded."""
    return folder(record["method"], record["variant"], record["labels_key"])


def build(method=preparation.DEFAULT, variant="whole"):
    labels = labels_key()
    data = corpus.read_corpora([str(s) for s in SOURCES], require_both=True, method=method,
                               corrections=label_corrections.read(str(CORRECTIONS)))
    texts = [view(text, variant) for text in data.texts]
    features = np.asarray(native.extract_features(texts), dtype=np.float64)
    lowered = [tokens.lowercase(text) for text in texts]
    counts = [tfidf.count_terms(lowered, mode, 2) for mode in tokens.MODES]
    record = {"labels": np.asarray(data.labels), "sources": np.asarray(data.sources),
              "sets": np.asarray(data.sets), "paths": data.paths, "features": features,
              "relabelled": np.asarray(data.corrected, dtype=bool),
              "counts": counts, "method": method, "variant": variant,
              "fallbacks": data.fallbacks, "labels_key": labels}
    target = folder(method, variant, labels)
    target.mkdir(parents=True, exist_ok=True)
    with open(target / "data.pkl", "wb") as stream:
        pickle.dump(record, stream, protocol=4)
    with open(target / "texts.pkl", "wb") as stream:
        pickle.dump(texts, stream, protocol=4)
    return record


def load(method=preparation.DEFAULT, variant="whole"):
    path = folder(method, variant) / "data.pkl"
    if not path.exists():
        return build(method, variant)
    with open(path, "rb") as stream:
        return pickle.load(stream)


def with_content(record):
    """The record with every slot's presence matrix of what the senders wrote, as training
    chooses vocabularies by it (cached)."""
    path = record_folder(record) / "written.pkl"
    if path.exists():
        with open(path, "rb") as stream:
            content = pickle.load(stream)
    else:
        texts = load_texts(record["method"], record["variant"], record["labels_key"])
        lowered = [tokens.lowercase(written_text.written_text(text)) for text in texts]
        content = [tfidf.presence_in_columns(lowered, mode, counts)
                   for mode, counts in zip(tokens.MODES, record["counts"])]
        with open(path, "wb") as stream:
            pickle.dump(content, stream, protocol=4)
    for counts, matrix in zip(record["counts"], content):
        counts.content = matrix
    return record


def load_texts(method=preparation.DEFAULT, variant="whole", labels=None):
    with open(folder(method, variant, labels) / "texts.pkl", "rb") as stream:
        return pickle.load(stream)


if __name__ == "__main__":
    import time
    started = time.time()
    record = build(sys.argv[1] if len(sys.argv) > 1 else preparation.DEFAULT,
                   sys.argv[2] if len(sys.argv) > 2 else "whole")
    print(f"{len(record['labels'])} messages, terms "
          f"{[len(c.terms) for c in record['counts']]}, {time.time() - started:.0f} s")
