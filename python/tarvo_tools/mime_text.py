"""A message as a reader sees it: the text MIME preparation hands the classifier.

The text is the raw message with three kinds of replacement and nothing else moved:

- every header block (the message's, each part's, each forwarded message's) has the fields
  that hold RFC 2047 encoded words unfolded onto one line and decoded; other fields keep their
  bytes and folding;
- the body of every text/* part has its transfer encoding (base64, quoted-printable) and its
  charset undone (mime_charsets says how labels are read); text that was base64 or
  quoted-printable in a message with LF line ends gets LF line ends too;
- the body of every other leaf part (image, audio, video, application, anything unknown) is
  one stand-in line, "[attachment: <file name>, <type>, <size class>]" (the file name only when
  the part names one), so that an attachment weighs what its name and type say, not what its
  encoding weighs;
- a text part sent as an attachment (Content-Disposition: attachment) keeps its first
  ATTACHED_TEXT_LIMIT characters, then a line "[attachment cut: ...]" of the same shape: a
  reader opens a log or a patch only if he wants to, and a large one must not drown the
  message it came with.

Preambles, delimiter lines and epilogues stay as they are, so the features that look at
structure (boundaries, HTML tags, list headers, the first line) see what they always saw.
"""
import re

from . import mime_charsets, mime_headers, mime_tree

# Decoded sizes, upper bounds first: a class says how big a part is, never the exact count.
SIZE_CLASSES = ((1 << 10, "0-1 KB"), (10 << 10, "1-10 KB"), (100 << 10, "10-100 KB"),
                (1 << 20, "100 KB-1 MB"), (10 << 20, "1-10 MB"))
LARGEST_CLASS = "over 10 MB"
MAX_NAME = 100  # characters of a file name or type kept in a stand-in
ATTACHED_TEXT_LIMIT = 32768  # characters

_META_CHARSET = re.compile(rb"<meta[^>]{0,200}?charset\s*=\s*[\"']?\s*([A-Za-z0-9._:+-]{1,40})",
                           re.I)
_CONTROLS = re.compile(r"[\x00-\x1f\x7f]+")


def first_empty_line(data):
    """Where the first empty line starts, or len(data): every header block ends by then."""
    end = data.find(b"\n\n")
    end = len(data) if end < 0 else end + 1
    crlf = data.find(b"\n\r\n", 0, end)
    return end if crlf < 0 else crlf + 1


def render(root):
    crlf = uses_crlf(root.data)
    out = []
    render_part(root, out, crlf)
    return "".join(out)


def uses_crlf(data):
    line_end = data.find(b"\n")
    return line_end > 0 and data[line_end - 1] == 0x0D


def render_part(part, out, crlf):
    out.append(mime_headers.decode_block(part.header_block, part.charset))
    out.append(verbatim(part.data[part.header_end:part.body_start]))
    if part.is_multipart() and part.split:
        position = part.body_start
        for child in part.children:
            out.append(verbatim(part.data[position:child.start]))
            render_part(child, out, crlf)
            position = child.end
        out.append(verbatim(part.data[position:part.end]))
    elif part.children:  # message/*: the forwarded message
        render_part(part.children[0], out, crlf)
    elif part.main_type in ("text", "multipart", "message"):
        text = body_text(part, crlf)
        if part.disposition == "attachment" and len(text) > ATTACHED_TEXT_LIMIT:
            text = text[:ATTACHED_TEXT_LIMIT] + "\n" + stand_in(part, "attachment cut")
        out.append(text)
    else:
        out.append(stand_in(part))


def verbatim(raw):
    return mime_charsets.decode_text(raw)


def body_text(part, crlf):
    payload = mime_tree.transfer_decoded(part)
    charset = part.charset
    if part.content_type == "text/html" and mime_charsets.is_unlabelled(charset):
        charset = html_charset(payload) or charset
    text = mime_charsets.decode_text(payload, charset)
    if not crlf and part.encoding in ("base64", "quoted-printable"):
        text = text.replace("\r\n", "\n")
    return text


def html_charset(payload):
    """The charset an HTML body's <meta> names, when its bytes are neither ASCII nor UTF-8
    (only then does the answer matter)."""
    if payload.isascii():
        return None
    try:
        payload.decode("utf-8")
        return None
    except UnicodeDecodeError:
        pass
    match = _META_CHARSET.search(payload, 0, 4096)
    return match.group(1).decode("ascii") if match else None


def stand_in(part, what="attachment"):
    size = size_class(mime_tree.decoded_size(part))
    kind = one_line(part.content_type)
    name = part.filename
    if name:
        return f"[{what}: {one_line(name)}, {kind}, {size}]"
    return f"[{what}: {kind}, {size}]"


def size_class(size):
    for bound, name in SIZE_CLASSES:
        if size < bound:
            return name
    return LARGEST_CLASS


def one_line(text):
    return _CONTROLS.sub(" ", text).strip()[:MAX_NAME]
