"""Labelled training corpora: folders with `ham/` (clean) and/or `spam/` messages.

Each class folder may hold message files, Maildirs, mbox files or sub-folders of them (read by
mail_sources; what is empty or not mail is reported and left out). Messages are turned into text
by the preparation the caller names.

Every message carries its *source*, the name of the corpus folder it came from (the last part of
its path: `../shared/corpora/linux-mips` gives "linux-mips"), and its *set*, taken from its file
name ("easy-ham-00001.<md5>.eml" belongs to "easy-ham"; files without such a prefix belong to
their class folder's set). Sources are what validation leaves out one at a time, since messages
of one collection share marks (relays, list headers, period) that messages of another do not;
sets break the metrics down further, for example into easy and hard ham.

A source may hold one class only (a mailing-list archive is all ham, a phishing collection all
spam); training needs both classes across all its sources. Messages a collection files under
the wrong class take the label a corrections file gives them (label_corrections).
"""
import os
import re
from dataclasses import dataclass, field

from . import mail_sources, preparation
from .shown_names import shown_name

CLASS_FOLDERS = (("ham", 0), ("spam", 1))  # clean is class 0, spam class 1
_SET_PREFIX = re.compile(r"^(.+?)-\d+(?:\.|$)")


class CorpusError(Exception):
    """The corpus cannot be used for training (message for the user, no traceback)."""


@dataclass
class LabelledCorpus:
    texts: list = field(default_factory=list)
    labels: list = field(default_factory=list)
    sources: list = field(default_factory=list)  # corpus folder name of each message
    sets: list = field(default_factory=list)
    paths: list = field(default_factory=list)  # where each message was read from
    invalid_utf8: int = 0
    fallbacks: int = 0  # messages whose MIME could not be parsed and were taken raw
    failed: list = field(default_factory=list)
    relabelled: dict = field(default_factory=dict)  # "<source>/<path>" -> "ham" or "spam"
    corrected: list = field(default_factory=list)  # per message: whether its label was changed

    def count(self, label):
        return sum(1 for value in self.labels if value == label)

    def source_names(self):
        """Source names in the order the corpora were given."""
        return list(dict.fromkeys(self.sources))

    def source_counts(self):
        """source -> [ham, spam]."""
        counts = {name: [0, 0] for name in self.source_names()}
        for source, label in zip(self.sources, self.labels):
            counts[source][label] += 1
        return counts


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


def qualified_sets(sources, sets):
    """Set names that stay apart across sources: "source/set" when the messages come from
    several sources (a set that is the whole source keeps the source's name), the plain set
    name otherwise."""
    if len(set(sources)) <= 1:
        return list(sets)
    return [source if name == source else f"{source}/{name}"
            for source, name in zip(sources, sets)]


def source_name(root):
    return os.path.basename(os.path.normpath(os.path.abspath(root)))


def message_name(source, root, path):
    """"<source>/<path inside the source>" of the message read from path below root; a member
    of a multi-message mbox keeps its "#n"."""
    file_path, hash_mark, member = path.partition("#")
    inside = os.path.relpath(file_path, root).replace(os.sep, "/")
    return f"{source}/{inside}{hash_mark}{member}"


def _relabel(corpus, roots, corrections):
    """Give the corrected messages their label; an entry of a source that was read (roots:
    source name -> root) must name one of its messages."""
    corpus.corrected = [False] * len(corpus.labels)
    if not corrections:
        return
    folder_of = {label: folder for folder, label in CLASS_FOLDERS}
    found = set()
    for index, (source, path) in enumerate(zip(corpus.sources, corpus.paths)):
        name = message_name(source, roots[source], path)
        if name in corrections:
            found.add(name)
            if corpus.labels[index] != corrections[name]:
                corpus.labels[index] = corrections[name]
                corpus.relabelled[name] = folder_of[corrections[name]]
                corpus.corrected[index] = True
    unmatched = sorted(name for name in corrections
                       if name.split("/", 1)[0] in roots and name not in found)
    if unmatched:
        more = f" and {len(unmatched) - 1} more" if len(unmatched) > 1 else ""
        raise CorpusError(f"the label corrections name {unmatched[0]}{more}, which the "
                          "corpora do not hold")
    corpus.relabelled = dict(sorted(corpus.relabelled.items()))


def _read_one(corpus, root, name, method, on_error, maildir_subfolders):
    if not os.path.isdir(root):
        raise CorpusError(f"corpus folder {root} does not exist")
    folders = [(os.path.join(root, folder), folder, label) for folder, label in CLASS_FOLDERS
               if os.path.isdir(os.path.join(root, folder))]
    if not folders:
        raise CorpusError(f"{root} has neither a ham/ nor a spam/ folder")
    for path, folder, label in folders:
        before = len(corpus.texts)
        for message in mail_sources.input_messages([path], on_error,
                                                   maildir_subfolders=maildir_subfolders):
            text, fell_back = preparation.prepare_checked(message.data, method)
            corpus.fallbacks += fell_back
            corpus.invalid_utf8 += not is_utf8(message.data)
            corpus.texts.append(text)
            corpus.labels.append(label)
            corpus.sources.append(name)
            corpus.sets.append(set_name(message.source, folder))
            corpus.paths.append(message.source)
        if len(corpus.texts) == before:
            raise CorpusError(f"{path} holds no readable messages")


def read_corpora(roots, warn=None, require_both=True, method=preparation.DEFAULT,
                 maildir_subfolders=True, corrections=None):
    """Read ham/ and spam/ below every root, each message prepared by `method`. A root needs at
    least one of the two folders, and a class folder that is there must hold messages.
    require_both: the corpora together must hold both classes. corrections: "<source>/<path>"
    -> label, for messages filed under the wrong class (label_corrections.read). Unreadable
    inputs and inputs that are not mail are reported through warn(text) and skipped;
    everything else that makes the corpora unusable raises CorpusError."""
    corpus = LabelledCorpus()
    names = {}
    for root in roots:
        name = source_name(root)
        if name in names:
            raise CorpusError(f"two corpora are named {name} ({names[name]} and {root}); a "
                              "source is named by its folder, so the names must differ")
        names[name] = root

    def on_error(source, reason):
        corpus.failed.append(source)
        if warn:
            warn(f"skipped {shown_name(source)}: {reason}")

    for root in roots:
        _read_one(corpus, root, source_name(root), method, on_error, maildir_subfolders)
    _relabel(corpus, names, corrections)
    if require_both:
        for folder, label in CLASS_FOLDERS:
            if corpus.count(label) == 0:
                if len(roots) == 1:
                    raise CorpusError(f"{os.path.join(roots[0], folder)} is missing: the corpus "
                                      "needs ham/ and spam/ folders")
                raise CorpusError(f"none of the corpora has a {folder}/ folder: training "
                                  "needs both classes")
    return corpus


def read_corpus(root, warn=None, require_both=True, method=preparation.DEFAULT,
                maildir_subfolders=True):
    """read_corpora of one root."""
    return read_corpora([root], warn, require_both, method, maildir_subfolders)
