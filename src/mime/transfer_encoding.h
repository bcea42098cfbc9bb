// Transfer encodings undone byte for byte as Python's binascii undoes them,
// including its leniencies, because the reference reading
// (tarvo_tools/mime_tree.py) uses binascii and the texts must agree:
//
// - base64: characters outside the alphabet are skipped; '=' ends the data
//   once it completes a quantum, and is skipped anywhere else; a last
//   quantum of one or two or three characters without its padding is an
//   error, after which the reference retries on the alphabet characters
//   alone with the padding it needs.
// - quoted-printable: "=XX" with two hex digits is a byte, "=" before a line
//   break is a soft break (after "=\r" everything up to the next "\n" goes),
//   "==" is "=", any other "=" stays, a "=" at the very end goes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvo::mime {

// binascii.a2b_base64 (not strict): false where it raises binascii.Error.
[[nodiscard]] bool base64_lenient(std::string_view encoded, std::string& out);

// A base64 body's bytes whatever it holds (mime_tree.base64_decoded).
std::string base64_body(std::string_view body);

// The size the reference gives a base64 payload without decoding it: three
// quarters of its alphabet characters.
std::size_t base64_body_size(std::string_view body);

// binascii.a2b_qp; `header` also reads "_" as a space (encoded words).
std::string quoted_printable(std::string_view encoded, bool header);

}  // namespace tarvo::mime
