"""Header fields that tell how and where a message travelled or was collected, rather than what
its sender wrote: the relay chain, the list it went through, the mailbox it was delivered to, the
verdicts of filters on the way, message ids.

Every collection of labelled mail carries its own: one collector's relays and mailbox names in
all its messages, ham and spam alike; a list server's fields in all of a list's messages; a
honeypot's inbound servers in all of its spam. A model that learns the terms of these fields
learns where a message was collected, which mail from elsewhere does not share. Training uses
this to choose vocabularies (terms found mostly in these fields are left out); the module is
still handed the whole message.
"""
import re

TRACE_FIELDS = re.compile(
    r"(?:received|return-path|delivered-to|x-original-to|envelope-to|message-id|in-reply-to|"
    r"references|list-[a-z-]*|precedence|sender|errors-to|x-beenthere|x-mailman-[a-z-]*|"
    r"mailing-list|x-mailing-list|x-loop|x-mailinglist|x-list[a-z-]*|x-original-[a-z-]*|"
    r"authentication-results|received-spf|arc-[a-z-]*|dkim-signature|domainkey-signature|"
    r"x-google-[a-z-]*|x-gm-[a-z-]*|x-received|x-authentication-warning|x-virus[a-z-]*|"
    r"x-spam[a-z-]*|x-egroups[a-z-]*|x-yahoo[a-z-]*|x-apparently-to|x-pmx[a-z-]*|"
    r"x-mailscanner[a-z-]*|x-barracuda[a-z-]*|x-asg-[a-z-]*|x-ms-[a-z-]*|x-microsoft-[a-z-]*|"
    r"x-forefront-[a-z-]*|x-eop[a-z-]*|x-incoming[a-z-]*|x-sid-[a-z-]*|x-sender-ip|"
    r"x-originating-ip|x-uidl|x-uid|status|x-status|x-keywords|x-imap[a-z-]*|x-mozilla-[a-z-]*|"
    r"x-account-key|x-orcpt|x-envelope-[a-z-]*)[ \t]*:",
    re.IGNORECASE)

_ENVELOPE = "From "


def header_end(text):
    """Index just past the header block's last line (before the empty line), or len(text)."""
    cut = text.find("\n\n")
    return len(text) if cut < 0 else cut + 1


def without_trace(text):
    """The text with the trace fields (and an mbox envelope line) of its top header block taken
    out, continuation lines included; everything else as it was."""
    return without_header_fields(
        text, lambda line: bool(TRACE_FIELDS.match(line)) or line.startswith(_ENVELOPE))


def without_header_fields(text, dropped, rewrite=None):
    """The text with the fields of its top header block for which dropped(first line) is true
    taken out, continuation lines included; rewrite(line), when given, edits the first line of
    each kept field. The body stays as it was."""
    end = header_end(text)
    kept, skipping = [], False
    for line in text[:end].split("\n"):
        if line[:1] in (" ", "\t"):
            if not skipping:
                kept.append(line)
            continue
        skipping = dropped(line)
        if not skipping:
            kept.append(line if rewrite is None else rewrite(line))
    return "\n".join(kept) + text[end:]
