// The verdicts of spam and virus filters (X-Spam-*, X-Virus-*, X-Rspamd-*,
// ...) in the top header block of a prepared text, which "mime-2"
// preparation leaves out: mail reaching a filter does not carry them yet, the
// mailboxes a site retrains on do. The reference is
// tarvo_tools/trace_fields.py (VERDICT_FIELDS, without_verdicts);
// tests/python/test_native_preparation.py holds the two together.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarvo::mime {

// Whether a header line opens a verdict field: "x-" and a verdict name,
// ASCII case-insensitively, then blanks and a colon.
bool is_verdict_field(std::string_view line);

// Past the last line of the text's top header block: the first line end
// followed by an empty line (LF or CRLF), else the text's end; 0 when the
// text opens with an empty line.
std::size_t top_header_end(std::string_view text);

// The text without the verdict fields of its top header block, continuation
// lines included; nullopt when it holds none, which is most mail.
std::optional<std::string> without_verdicts(std::string_view text);

}  // namespace tarvo::mime
