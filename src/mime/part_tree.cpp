/*
 * Builds the tree of parts for one raw message by recursive descent, and undoes a part's transfer
 * encoding on request. parse_parts empties the tree and hands the whole buffer to a TreeScanner,
 * whose scan_part records a part and then, by its type, recurses through scan_multipart or
 * scan_message. A parent is appended before its children and the two are linked by index, since
 * the vector may move its parts as it grows. An npos at any depth travels up as failure and ends
 * the scan, leaving the tree partly filled.
 */
#include "mime/part_tree.h"

#include <string.h>  // memmem

#include <algorithm>

#include "mime/header_block.h"
#include "mime/python_text.h"
#include "mime/transfer_encoding.h"

namespace tarvo::mime {

namespace {

constexpr std::size_t npos = std::string_view::npos;

// Bytes outside A-Z pass through unchanged, so UTF-8 sequences stay whole and the length stays the
// same.
std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string text_of(std::string_view raw) {
  std::string text;
  append_unlabelled(text, raw);
  return text;
}

// Content-Type's "type/subtype", lowercased; text/plain when it is not one.
// false for a non-ASCII type, whose Unicode lowercasing is left to Python.
[[nodiscard]] bool content_type_of(std::optional<std::string_view> raw, std::string_view fallback,
                                   std::string& out) {
  if (!raw) {
    out = fallback;
    return true;
  }
  const std::string text = text_of(*raw);
  const std::string_view main = python_strip(std::string_view(text).substr(0, text.find(';')));
  // Only a missing field takes the parent's fallback; a present one without exactly one slash,
  // such as "text" or "a/b/c", becomes text/plain even inside a digest.
  if (std::count(main.begin(), main.end(), '/') != 1) {
    out = "text/plain";
    return true;
  }
  if (!is_ascii(main)) return false;
  out = ascii_lowered(main);
  return true;
}

StructuredValue structured(std::optional<std::string_view> raw) {
  if (!raw || raw->empty()) return {};
  return parse_structured(unfold(text_of(*raw)));
}

// With the span starting at 0, delimiter "--b" in "a\r\n--b--\r\n" gives begin 1, at 3, after 10
// and closing true.
struct DelimiterLine {
  std::size_t begin;  // where the line ending before the line starts
  std::size_t at;     // where the line starts
  std::size_t after;  // past the line's own ending
  bool closing;
};

// The delimiter lines of data[start:end], one at a time.
class DelimiterLines {
 public:
  DelimiterLines(std::string_view data, std::size_t start, std::size_t end, std::string delimiter)
      : data_(data), start_(start), end_(end), position_(start), delimiter_(std::move(delimiter)) {}

  std::optional<DelimiterLine> next() {
    // Cutting at the end only hides later bytes from the search and keeps every offset relative to
    // the whole buffer.
    const std::string_view data = data_.substr(0, end_);
    while (true) {
      // glibc's memmem skips ahead on a long needle where find stops at every '-'.
      if (position_ >= data.size()) return std::nullopt;
      const void* found = memmem(data.data() + position_, data.size() - position_,
                                 delimiter_.data(), delimiter_.size());
      if (found == nullptr) return std::nullopt;
      const auto at = static_cast<std::size_t>(static_cast<const char*>(found) - data.data());
      // A rejected match resumes one byte further on; an accepted one moves past its whole line
      // below.
      position_ = at + 1;
      if (at != start_ && data[at - 1] != '\r' && data[at - 1] != '\n') continue;
      std::size_t cursor = at + delimiter_.size();
      const bool closing = data.substr(cursor, 2) == "--";
      if (closing) cursor += 2;
      while (cursor < end_ && (data[cursor] == ' ' || data[cursor] == '\t')) ++cursor;
      // Only blanks may follow the delimiter, so "--ab" does not match the line "--abc". The end
      // of the span serves as a line ending too.
      if (cursor < end_) {
        if (data.substr(cursor, 2) == "\r\n") {
          cursor += 2;
        } else if (data[cursor] == '\r' || data[cursor] == '\n') {
          cursor += 1;
        } else {
          continue;
        }
      }
      std::size_t begin = at;
      if (at != start_) {
        // The line ending before a delimiter belongs to the delimiter, not to the child it ends.
        // The start check keeps a two-byte ending from reaching back before the span.
        begin = at >= start_ + 2 && data_.substr(at - 2, 2) == "\r\n" ? at - 2 : at - 1;
      }
      position_ = cursor;
      return DelimiterLine{begin, at, cursor, closing};
    }
  }

 private:
  std::string_view data_;
  std::size_t start_, end_, position_;
  std::string delimiter_;
};

// Drops a single line ending, so "x\r\n\r\n" keeps its first one; the length checks keep the
// result from falling below `start`.
std::size_t without_line_end(std::string_view data, std::size_t start, std::size_t end) {
  if (end - start >= 2 && data.substr(end - 2, 2) == "\r\n") return end - 2;
  if (end > start && (data[end - 1] == '\r' || data[end - 1] == '\n')) return end - 1;
  return end;
}

class TreeScanner {
 public:
  explicit TreeScanner(PartTree& tree) : tree_(tree) {}

  // The index of the new part, or npos when the message is left to Python.
  std::size_t scan_part(std::string_view data, std::size_t start, std::size_t end,
                        std::string_view default_type, int depth) {
    // The message itself has depth 0, so depth 32 still passes and 33 fails. Both bounds are
    // tested before anything is appended.
    if (depth > kMaxDepth || tree_.parts.size() >= kMaxParts) return npos;
    const HeaderExtent extent = header_extent(data, start, end);
    const TreeFields fields = find_tree_fields(data.substr(start, extent.header_end - start));
    Part part;
    part.data = data;
    part.start = start;
    part.header_end = extent.header_end;
    part.body_start = extent.body_start;
    part.end = end;
    if (!content_type_of(fields.content_type, default_type, part.content_type)) return npos;
    part.type_value = structured(fields.content_type);
    std::optional<std::string> charset;
    if (!parameter_value(part.type_value, "charset", charset)) return npos;
    part.charset = charset_of(charset ? std::optional<std::string_view>(*charset) : std::nullopt);
    part.disposition_value = structured(fields.disposition);
    part.disposition = ascii_lowered(part.disposition_value.main);
    const std::string encoding = text_of(fields.transfer_encoding.value_or(""));
    part.encoding = ascii_lowered(python_strip(encoding));
    // The part is moved into the vector here, so from now on it must be reached through its index.
    const std::size_t index = tree_.parts.size();
    tree_.parts.push_back(std::move(part));
    const bool scanned = tree_.parts[index].is_multipart() ? scan_multipart(index, depth)
                         : tree_.parts[index].is_message() ? scan_message(index, depth)
                                                           : true;
    return scanned ? index : npos;
  }

 private:
  bool scan_message(std::size_t index, int depth) {
    // This reference is good only until scan_part appends a part, which is why the child is
    // recorded through a fresh lookup.
    const Part& part = tree_.parts[index];
    std::string_view data = part.data;
    std::size_t start = part.body_start, end = part.end;
    const std::string_view encoding = part.encoding;
    if (encoding != "" && encoding != "7bit" && encoding != "8bit" && encoding != "binary") {
      // The child's spans view this string after the call returns, so it lives in the tree;
      // appending to a deque leaves its earlier strings in place.
      std::string& storage = tree_.decoded.emplace_back();
      data = transfer_decoded(part, storage);
      start = 0;
      end = data.size();
    }
    const std::size_t child = scan_part(data, start, end, "text/plain", depth + 1);
    if (child == npos) return false;
    tree_.parts[index].children.push_back(child);
    return true;
  }

  bool scan_multipart(std::size_t index, int depth) {
    std::optional<std::string> boundary;
    if (!parameter_value(tree_.parts[index].type_value, "boundary", boundary)) return false;
    // Without a boundary the part stays a leaf with `split` false, and the scan still succeeds.
    if (!boundary) return true;
    const Part& part = tree_.parts[index];
    const std::string_view data = part.data;
    const std::size_t end = part.end;
    const std::string_view child_type =
        part.content_type == "multipart/digest" ? "message/rfc822" : "text/plain";
    DelimiterLines lines(data, part.body_start, end, "--" + std::string(python_rstrip(*boundary)));
    std::optional<DelimiterLine> line = lines.next();
    if (!line || line->closing) return true;
    tree_.parts[index].split = true;
    while (true) {
      std::size_t opened = line->after;
      line = lines.next();
      // Delimiter lines directly after one another open one child, not empty ones between:
      // "--b\n--b\nx" has a single child, "x".
      while (line && line->at == opened) {
        opened = line->after;
        line = lines.next();
      }
      // A last child with no delimiter line after it runs to the parent's end, less one line
      // ending.
      const std::size_t ends = line ? line->begin : without_line_end(data, opened, end);
      const std::size_t child = scan_part(data, opened, ends, child_type, depth + 1);
      if (child == npos) return false;
      tree_.parts[index].children.push_back(child);
      if (!line || line->closing) return true;
    }
  }

  PartTree& tree_;
};

}  // namespace

// The parts hold views into `data`, so the buffer must outlive the tree.
bool parse_parts(std::string_view data, PartTree& tree) {
  tree.parts.clear();
  tree.decoded.clear();
  return TreeScanner(tree).scan_part(data, 0, data.size(), "text/plain", 0) != npos;
}

std::string_view transfer_decoded(const Part& part, std::string& storage) {
  // The assignment yields the string itself, so the returned view points into `storage` and lasts
  // only while that is left alone.
  if (part.encoding == "base64") return storage = base64_body(part.body());
  if (part.encoding == "quoted-printable") return storage = quoted_printable(part.body(), false);
  return part.body();
}

}  // namespace tarvo::mime
