"""Header fields that tell how and where a message travelled or was collected, rather than what
its sender wrote: the relay chain, the list it went through, the mailbox it was delivered to, the
verdicts of filters on the way, message ids.

Every collection of labelled mail carries its own: one collector's relays and mailbox names in
all its messages, ham and spam alike; a list server's fields in all of a list's messages; a
honeypot's inbound servers in all of its spam. A model that learns the terms of these fields
learns where a message was collected, which mail from elsewhere does not share. Training
chooses vocabularies by what the sender wrote (written_text), which leaves out these fields and
the rest of the header block but the subject; without_trace serves the views of bench/shift
that score a message as if it had not travelled.

The verdicts of spam and virus filters (ours, SpamAssassin's, rspamd's, a gateway's) are a
kind of their own: the "mime-2" preparation takes them out of the text handed to the module
altogether (without_verdicts), since mail reaching a filter does not carry them yet.
"""
from __future__ import annotations

import functools
import re
from collections.abc import Callable

# The fields spam and virus filters add (their verdicts, scores and reports), after "x-".
_VERDICT_NAMES = (r"spam[a-z-]*|virus[a-z-]*|amavis[a-z-]*|rspamd[a-z-]*|barracuda[a-z-]*|"
                  r"asg-[a-z-]*|mailscanner[a-z-]*|pmx[a-z-]*|rc-spam|rc-virus|policyd-weight")
# The two patterns are compiled on first use (compiled_pattern): compiling them took some 10 ms
# of every start of `tarvo filter`, which uses neither where the native check is there.
VERDICT_FIELDS = (rf"x-(?:{_VERDICT_NAMES})[ \t]*:", re.IGNORECASE | re.ASCII)

TRACE_FIELDS = (
    r"(?:received|return-path|delivered-to|x-original-to|envelope-to|message-id|in-reply-to|"
    r"references|list-[a-z-]*|precedence|sender|errors-to|x-beenthere|x-mailman-[a-z-]*|"
    r"mailing-list|x-mailing-list|x-loop|x-mailinglist|x-list[a-z-]*|x-original-[a-z-]*|"
    r"authentication-results|received-spf|arc-[a-z-]*|dkim-signature|domainkey-signature|"
    r"x-google-[a-z-]*|x-gm-[a-z-]*|x-received|x-authentication-warning|"
    r"x-egroups[a-z-]*|x-yahoo[a-z-]*|x-apparently-to|x-ms-[a-z-]*|x-microsoft-[a-z-]*|"
    r"x-forefront-[a-z-]*|x-eop[a-z-]*|x-incoming[a-z-]*|x-sid-[a-z-]*|x-sender-ip|"
    r"x-originating-ip|x-uidl|x-uid|status|x-status|x-keywords|x-imap[a-z-]*|x-mozilla-[a-z-]*|"
    rf"x-account-key|x-orcpt|x-envelope-[a-z-]*|x-(?:{_VERDICT_NAMES}))[ \t]*:",
    re.IGNORECASE)


@functools.cache
def compiled_pattern(pattern: tuple[str, int]) -> re.Pattern[str]:
    return re.compile(*pattern)

_ENVELOPE = "From "


def header_end(text: str) -> int:
    """Index just past the header block's last line (before the empty line, LF or CRLF), or
    len(text) when there is no empty line; 0 for a text that opens with an empty line, which
    has no header block."""
    if text.startswith(("\n", "\r\n")):
        return 0
    ends = [cut + 1 for cut in (text.find("\n\n"), text.find("\n\r\n")) if cut >= 0]
    return min(ends, default=len(text))


def without_verdicts(text: str) -> str:
    """The text with the filter verdicts of its top header block taken out (VERDICT_FIELDS),
    continuation lines included. The reference the native check (_tarvo_mime) is held to."""
    match = compiled_pattern(VERDICT_FIELDS).match
    return without_header_fields(text, lambda line: bool(match(line)))


def without_trace(text: str) -> str:
    """The text with the trace fields (and an mbox envelope line) of its top header block taken
    out, continuation lines included; everything else as it was."""
    match = compiled_pattern(TRACE_FIELDS).match
    return without_header_fields(
        text, lambda line: bool(match(line)) or line.startswith(_ENVELOPE))


def without_header_fields(text: str, dropped: Callable[[str], bool],
                          rewrite: Callable[[str], str] | None = None) -> str:
    """The text with the fields of its top header block for which dropped(first line) is true
    taken out, continuation lines included; rewrite(line), when given, edits the first line of
    each kept field. The body stays as it was."""
    end = header_end(text)
    lines = text[:end].split("\n")
    # What follows the block's last newline is empty, not a field: it is kept whatever the
    # caller drops.
    ending = [lines.pop()] if lines[-1] == "" else []
    kept, skipping = [], False
    for line in lines:
        if line[:1] in (" ", "\t"):
            if not skipping:
                kept.append(line)
            continue
        skipping = dropped(line)
        if not skipping:
            kept.append(line if rewrite is None else rewrite(line))
    return "\n".join(kept + ending) + text[end:]
