"""Cached inputs of the shift experiments: every message of the 2002 corpus and of the extra
corpora, prepared, with its label, source, set, the 29 features and the token counts of the four
slots over the whole collection.

The cache lives outside the repository (TARVO_SHIFT_CACHE, default ../quality-cache next to the
worktree) in one folder per preparation and input variant; building it takes a few minutes,
loading it a few seconds.

Variants hand the slots other views of the message, to see what a model leans on:
- "whole": the prepared message;
- "body": the text after the first empty line only;
- "no-trace": the header block without the fields that show how and where a message travelled or
  was collected (Received, list and routing fields, Message-ID and the like), then the body.
"""
import os
import pathlib
import pickle
import re
import sys

import numpy as np

REPO = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "python"))

from tarvo_tools import corpus, native, preparation, tfidf, tokens  # noqa: E402

SHARED = REPO.parent / "shared"
SOURCES = [SHARED / "corpus"] + [SHARED / "corpora" / name for name in (
    "linux-mips", "usrp-users", "linux-api", "csdmc2010", "nazario-phishing", "phishing-pot")]
CACHE = pathlib.Path(os.environ.get("TARVO_SHIFT_CACHE", REPO.parent / "quality-cache"))

# Header fields that record the route, the list or the mailbox of a message rather than what
# its sender wrote.
TRACE_FIELDS = re.compile(
    r"^(received|return-path|delivered-to|x-original-to|message-id|in-reply-to|references|"
    r"list-[a-z-]*|precedence|sender|errors-to|x-beenthere|x-mailman-version|mailing-list|"
    r"x-mailing-list|x-loop|x-mailinglist|x-list[a-z-]*|x-original-[a-z-]*|"
    r"authentication-results|received-spf|arc-[a-z-]*|dkim-signature|x-google-[a-z-]*|"
    r"x-gm-[a-z-]*|x-received|x-authentication-warning|x-virus[a-z-]*|x-spam[a-z-]*|"
    r"x-egroups[a-z-]*|x-yahoo[a-z-]*|x-apparently-to|x-pmx[a-z-]*|x-mailscanner[a-z-]*)\s*:",
    re.IGNORECASE)


def split_message(text):
    cut = text.find("\n\n")
    return (text, "") if cut < 0 else (text[:cut + 1], text[cut + 2:])


def strip_trace(text):
    header, body = split_message(text)
    kept, skipping = [], False
    for line in header.split("\n"):
        if line[:1] in (" ", "\t"):
            if not skipping:
                kept.append(line)
            continue
        skipping = bool(TRACE_FIELDS.match(line))
        if not skipping:
            kept.append(line)
    return "\n".join(kept).rstrip("\n") + "\n\n" + body


def view(text, variant):
    if variant == "whole":
        return text
    if variant == "body":
        return split_message(text)[1]
    if variant == "no-trace":
        return strip_trace(text)
    raise ValueError(variant)


def folder(method, variant):
    return CACHE / f"{method}-{variant}"


def build(method=preparation.DEFAULT, variant="whole"):
    data = corpus.read_corpora([str(s) for s in SOURCES], require_both=True, method=method)
    texts = [view(text, variant) for text in data.texts]
    features = np.asarray(native.extract_features(texts), dtype=np.float64)
    lowered = [tokens.lowercase(text) for text in texts]
    counts = [tfidf.count_terms(lowered, mode, 2) for mode in tokens.MODES]
    record = {"labels": np.asarray(data.labels), "sources": np.asarray(data.sources),
              "sets": np.asarray(data.sets), "paths": data.paths, "features": features,
              "counts": counts, "method": method, "variant": variant,
              "fallbacks": data.fallbacks}
    target = folder(method, variant)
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


def load_texts(method=preparation.DEFAULT, variant="whole"):
    with open(folder(method, variant) / "texts.pkl", "rb") as stream:
        return pickle.load(stream)


if __name__ == "__main__":
    import time
    started = time.time()
    record = build(sys.argv[1] if len(sys.argv) > 1 else preparation.DEFAULT,
                   sys.argv[2] if len(sys.argv) > 2 else "whole")
    print(f"{len(record['labels'])} messages, terms "
          f"{[len(c.terms) for c in record['counts']]}, {time.time() - started:.0f} s")
