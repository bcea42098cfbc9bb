"""A labelled training corpus: a folder with `ham/` (clean) and `spam/` messages.

Each class folder may hold message files, Maildirs, mbox files or sub-folders of them (read by
mail_sources; what is empty or not mail is reported and left out). Messages are turned into text
by the preparation the caller names. Every message also carries the name of the set it came from,
taken from its file name ("easy-ham-00001.<md5>.eml" belongs to "easy-ham"); files without such
a prefix belong to their class folder's set. Sets let the
metrics be broken down, for example into easy and hard ham.
"""
import os
import re
from dataclasses import dataclass, field

from . import mail_sources, preparation

CLASS_FOLDERS = (("ham", 0), ("spam", 1))  # clean is class 0, spam class 1
_SET_PREFIX = re.compile(r"^(.+?)-\d+(?:\.|$)")


class CorpusError(Exception):
    """The corpus cannot be used for training (message for the user, no traceback)."""


@dataclass
class LabelledCorpus:
    texts: list = field(default_factory=list)
    labels: list = field(default_factory=list)
    sources: list = field(default_factory=list)
    sets: list = field(default_factory=list)
    invalid_utf8: int = 0
    fallbacks: int = 0  # messages whose MIME could not be parsed and were taken raw
    failed: list = field(default_factory=list)

    def count(self, label):
        return sum(1 for value in self.labels if value == label)


def is_utf8(data):
    try:
        data.decode("utf-8")
    except UnicodeDecodeError:
        return False
    return True


def set_name(source, class_folder):
    base = os.path.basename(source.split("#", 1)[0])
    match = _SET_PREFIX.match(base)
    return match.group(1) if match else class_folder


def read_corpus(root, warn=None, require_both=True, method=preparation.DEFAULT,
                maildir_subfolders=True):
    """Read ham/ and spam/ below root, each message prepared by `method`. Unreadable inputs and
    inputs that are not mail are reported through warn(text) and skipped; a missing or empty
    class folder raises CorpusError."""
    corpus = LabelledCorpus()
    if not os.path.isdir(root):
        raise CorpusError(f"corpus folder {root} does not exist")

    def on_error(source, reason):
        corpus.failed.append(source)
        if warn:
            warn(f"skipped {source}: {reason}")

    for folder, label in CLASS_FOLDERS:
        path = os.path.join(root, folder)
        if not os.path.isdir(path):
            if require_both:
                raise CorpusError(f"{path} is missing: the corpus needs ham/ and spam/ folders")
            continue
        before = len(corpus.texts)
        for message in mail_sources.input_messages([path], on_error,
                                                   maildir_subfolders=maildir_subfolders):
            text, fell_back = preparation.prepare_checked(message.data, method)
            corpus.fallbacks += fell_back
            corpus.invalid_utf8 += not is_utf8(message.data)
            corpus.texts.append(text)
            corpus.labels.append(label)
            corpus.sources.append(message.source)
            corpus.sets.append(set_name(message.source, folder))
        if require_both and len(corpus.texts) == before:
            raise CorpusError(f"{path} holds no readable messages: both classes are needed")
    return corpus
