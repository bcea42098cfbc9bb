"""Corrections to the labels a corpus gives by its folders.

Collections file some messages under the wrong class: a mailing-list archive, all ham, holds the
advance-fee letters that reached the list. Trained as ham, they teach the model that such
letters are clean. The shared corpora are read-only, so corrections are kept apart, in a file
of lines

    <source>/<path inside the source><TAB><ham|spam>[<TAB>why]

such as "linux-api/ham/linux-api-00123.eml", a tab and "spam"; a message of a multi-message
mbox is named with its "#n". Empty lines and lines starting with "#" are comments. A source is
named by its folder, as everywhere in training; corpus.read_corpora applies the corrections.

An entry that gives a message the class of its folder changes nothing. Entries of sources that
are not read are left alone (a run may train on some of the sources); an entry of a source that
is read must name one of its messages, so that a file written for other folders is not taken
for one that fits.
"""
from .corpus import CLASS_FOLDERS, CorpusError

LABELS = dict(CLASS_FOLDERS)


def read(path: str) -> dict[str, int]:
    """{"<source>/<path>": label} of the file at path; CorpusError when it cannot be used."""
    try:
        with open(path, encoding="utf-8") as stream:
            lines = stream.read().split("\n")
    except (OSError, UnicodeDecodeError) as error:
        reason = error.strerror if isinstance(error, OSError) and error.strerror else error
        raise CorpusError(f"cannot read label corrections {path}: {reason}") from None
    corrections: dict[str, int] = {}
    for number, line in enumerate(lines, 1):
        if not line.strip() or line.startswith("#"):
            continue
        fields = line.rstrip("\r").split("\t")
        where = f"{path} line {number}"
        if len(fields) not in (2, 3) or "/" not in fields[0].strip("/"):
            raise CorpusError(f"{where}: expected <source>/<path>, a tab and ham or spam")
        name, label = fields[0], fields[1].strip()
        if label not in LABELS:
            raise CorpusError(f"{where}: the label is {label!r}, not ham or spam")
        if name in corrections:
            raise CorpusError(f"{where}: {name} is corrected twice")
        corrections[name] = LABELS[label]
    return corrections

