// The part tree of a raw message, found as tarvo_tools/mime_tree.py finds
// it: each part a span of one buffer (its header block, the separating empty
// line, its body); a multipart's children between its delimiter lines; a
// message/* part's one child the message it carries, read from a decoded
// copy when the part is sent in base64 or quoted-printable.
//
// The same bounds hold as there (MAX_DEPTH levels, MAX_PARTS parts); a
// message beyond them, which the reference refuses, is left to it.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mime/charsets.h"
#include "mime/parameters.h"

namespace tarvo::mime {

inline constexpr int kMaxDepth = 32;
inline constexpr std::size_t kMaxParts = 2000;

struct Part {
  std::string_view data;  // the buffer the spans below index
  std::size_t start = 0, header_end = 0, body_start = 0, end = 0;
  std::string content_type;  // lowercase "type/subtype"
  std::string encoding;      // lowercase transfer encoding, "" when missing
  std::string disposition;   // lowercase main value of Content-Disposition
  Charset charset;           // of the Content-Type charset parameter
  StructuredValue type_value, disposition_value;
  std::vector<std::size_t> children;  // indices into PartTree::parts
  bool split = false;  // multipart/* only: children were found between delimiter lines

  std::string_view main_type() const {
    return std::string_view(content_type).substr(0, content_type.find('/'));
  }
  std::string_view header_block() const { return data.substr(start, header_end - start); }
  std::string_view body() const { return data.substr(body_start, end - body_start); }
  bool is_multipart() const { return main_type() == "multipart"; }
  bool is_message() const {
    return main_type() == "message" && content_type != "message/delivery-status";
  }
};

struct PartTree {
  std::vector<Part> parts;           // parts[0] is the message itself
  std::deque<std::string> decoded;  // bodies of encoded message/* parts; never moves
};

// false when the message is left to the reference: past the bounds, or a
// header value this reading does not know how Python would read.
[[nodiscard]] bool parse_parts(std::string_view data, PartTree& tree);

// The body with its transfer encoding undone (base64, quoted-printable; any
// other encoding as it stands): a view of `storage`, or of the body itself
// when there is nothing to undo.
std::string_view transfer_decoded(const Part& part, std::string& storage);

}  // namespace tarvo::mime
