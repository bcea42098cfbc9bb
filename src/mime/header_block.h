// Header blocks of a message or part, read as tarvo_tools/mime_headers.py
// reads them: where a block ends, the three fields the part tree needs, and
// the block's text with its RFC 2047 encoded words decoded.
//
// A block is the run of lines that start with white space, with "From ", or
// with a field name and a colon; the first other line ends it. The fields
// are found by their first occurrence at a line start, case-insensitively.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "mime/charsets.h"

namespace tarvo::mime {

struct HeaderExtent {
  std::size_t header_end;  // past the block's last line
  std::size_t body_start;  // past the separating empty line, if there is one
};

HeaderExtent header_extent(std::string_view data, std::size_t start, std::size_t end);

// Raw values (continuation lines kept, leading blanks and the final line
// ending dropped) of the first field of each name in a block.
struct TreeFields {
  std::optional<std::string_view> content_type;
  std::optional<std::string_view> transfer_encoding;
  std::optional<std::string_view> disposition;
};

TreeFields find_tree_fields(std::string_view block);

// Removes each line break that a blank follows.
std::string unfold(std::string_view text);

// Appends `text` (UTF-8) with its encoded words decoded: adjacent words in
// one charset decode together, white space between words goes, words that
// do not decode stay. false when a word's charset is unresolved.
[[nodiscard]] bool append_words_decoded(std::string& out, std::string_view text);

// Appends the text of a raw header block: its 8-bit bytes read by the part's
// charset (when that is ASCII-compatible), and every field that holds
// encoded words unfolded and decoded. false when only the Python reading can
// tell.
[[nodiscard]] bool append_header_block(std::string& out, std::string_view block,
                                       const Charset& part_charset);

}  // namespace tarvo::mime
