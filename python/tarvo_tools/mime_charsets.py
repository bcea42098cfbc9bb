"""The text of bytes that mail labels with a charset.

Mail lies about its charsets, and readers cope; so do we, the same way every time:

- A label is read as mail readers and browsers read it: the common single-byte and CJK labels
  stand for their supersets (us-ascii and iso-8859-1 for windows-1252, gb2312 and gbk for
  gb18030, ks_c_5601-1987 and euc-kr for cp949, big5 for big5-hkscs, shift_jis for cp932,
  iso-8859-9 for windows-1254, tis-620 for cp874). A label that is missing, unknown or names
  no charset (the bytes-to-bytes codecs such as "zlib", the escape codecs) is read as
  windows-1252: the one reading that gives every 8-bit byte a character, as readers assume
  for unlabelled 8-bit mail.
- Bytes that are valid UTF-8 are read as UTF-8 under any ASCII-compatible label: 8-bit UTF-8
  text labelled iso-8859-1 or us-ascii is far more common than Latin-1 text that happens to
  form valid UTF-8.
- Otherwise the labelled charset decodes strictly if it can, and with U+FFFD for the bytes
  it cannot when the label lies.

Labels that are not ASCII-compatible (UTF-16 and UTF-32, UTF-7, the ISO-2022 and HZ escape
encodings, EBCDIC) always decode by their own codec.
"""
import codecs
import functools
import re

FALLBACK = "cp1252"

# Labels Python does not know, and labels read as a superset (keys are normalised labels).
_LABELS = {
    "windows-874": "cp874", "x-sjis": "cp932", "windows-31j": "cp932", "x-gbk": "gb18030",
    "x-x-big5": "big5hkscs", "iso-8859-8-i": "iso8859-8", "x-mac-roman": "mac-roman",
    "x-euc-jp": "euc_jp", "x-euc": "euc_jp", "x-iso-10646-ucs-2": "utf-16",
}
# Python's canonical names of the codecs read as a superset.
_SUPERSETS = {
    "ascii": "cp1252", "iso8859-1": "cp1252", "iso8859-9": "cp1254", "tis-620": "cp874",
    "iso8859-11": "cp874", "gb2312": "gb18030", "gbk": "gb18030", "euc_kr": "cp949",
    "big5": "big5hkscs", "shift_jis": "cp932",
}
# Text codecs that are no charset a message could be written in.
_NOT_CHARSETS = {"idna", "punycode", "unicode-escape", "raw-unicode-escape", "undefined",
                 "charmap", "escape"}
_STATEFUL = ("utf-7", "hz", "iso2022")
_LABEL_SHAPE = re.compile(r"[a-z0-9][a-z0-9._:+-]{0,39}\Z")
_ASCII = bytes(range(128))


def normalise_label(label):
    if label is None:
        return ""
    if isinstance(label, bytes):
        label = label.decode("ascii", "replace")
    return label.strip().strip("\"'").strip().lower()


@functools.lru_cache(maxsize=512)
def resolve(label):
    """(codec name, ascii_compatible, known) for a charset label (str, bytes or None); known is
    False when the label is missing or names no charset, and the fallback was chosen."""
    label = normalise_label(label)
    if not _LABEL_SHAPE.match(label):
        return FALLBACK, True, False
    label = _LABELS.get(label, label)
    try:
        info = codecs.lookup(label)
    except (LookupError, ValueError):
        return FALLBACK, True, False
    if not getattr(info, "_is_text_encoding", True) or info.name in _NOT_CHARSETS:
        return FALLBACK, True, False
    name = _SUPERSETS.get(info.name, info.name)
    return name, ascii_compatible(name), True


def ascii_compatible(name):
    if name.startswith(_STATEFUL):
        return False
    try:
        return _ASCII.decode(name) == _ASCII.decode("latin-1")
    except (UnicodeError, LookupError):
        return False


def decode_text(data, label=None):
    """The text of `data` labelled `label` (see the module comment); never raises."""
    if label is None and data.isascii():
        return data.decode("ascii")
    name, compatible, _ = resolve(label)
    if compatible:
        if data.isascii():
            return data.decode("ascii")
        try:
            return data.decode("utf-8")
        except UnicodeDecodeError:
            pass
    try:
        return data.decode(name)
    except UnicodeError:
        return data.decode(name, "replace")


def is_unlabelled(label):
    """Whether a label says nothing about 8-bit bytes: missing, us-ascii, or unknown here."""
    return normalise_label(label) in ("us-ascii", "ascii") or not resolve(label)[2]
