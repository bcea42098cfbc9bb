#include "mime/prepared_text.h"

#include <algorithm>
#include <cstdint>

#include "mime/charsets.h"
#include "mime/header_block.h"
#include "mime/part_tree.h"
#include "mime/python_text.h"
#include "mime/transfer_encoding.h"

namespace tarvo::mime {

namespace {

constexpr std::size_t npos = std::string_view::npos;

// bytes.isspace() (no information separators, unlike str's)
bool is_bytes_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string_view bytes_strip(std::string_view text) {
  while (!text.empty() && is_bytes_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_bytes_space(text.back())) text.remove_suffix(1);
  return text;
}

// Where the first empty line starts, or the end: every header block ends by
// then. (The first "\n\n" or "\n\r\n", found in one pass.)
std::size_t first_empty_line(std::string_view data) {
  // In "A: b\n\nc" the line feed at 4 is followed by another, so the result is 5 and the last
  // header line keeps its ending.
  for (std::size_t at = data.find('\n'); at != npos; at = data.find('\n', at + 1)) {
    if (at + 1 < data.size() && data[at + 1] == '\n') return at + 1;
    if (at + 2 < data.size() && data[at + 1] == '\r' && data[at + 2] == '\n') return at + 1;
  }
  return data.size();
}

// ;\s*charset\s*=\s*"?([a-z0-9._:+-]+)"?\s*(?:;|\Z) over a lowercased value.
std::optional<std::string_view> charset_label(std::string_view lowered) {
  auto skip_space = [&](std::size_t i) {
    while (i < lowered.size() && is_bytes_space(lowered[i])) ++i;
    return i;
  };
  auto is_label_character = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == ':' || c == '+' || c == '-';
  };
  // Each semicolon is a fresh attempt: in "text/plain; x=1; charset=utf-8" the first fails on the
  // name and the second yields "utf-8".
  for (std::size_t semicolon = lowered.find(';'); semicolon != npos;
       semicolon = lowered.find(';', semicolon + 1)) {
    std::size_t i = skip_space(semicolon + 1);
    if (lowered.substr(i, 7) != "charset") continue;
    i = skip_space(i + 7);
    if (i >= lowered.size() || lowered[i] != '=') continue;
    i = skip_space(i + 1);
    if (i < lowered.size() && lowered[i] == '"') ++i;
    const std::size_t label_start = i;
    while (i < lowered.size() && is_label_character(lowered[i])) ++i;
    if (i == label_start) continue;
    const std::string_view label = lowered.substr(label_start, i - label_start);
    if (i < lowered.size() && lowered[i] == '"') ++i;
    i = skip_space(i);
    // The label must run up to a semicolon or the end, so "charset=utf-8 x" is no match here. The
    // two quotes are optional separately and need not pair up.
    if (i == lowered.size() || lowered[i] == ';') return label;
  }
  return std::nullopt;
}

// NotUnchanged leads on to the full parse and rendering, while Unsure ends the preparation at
// once.
enum class Shortcut { Unchanged, NotUnchanged, Unsure };

// preparation.unchanged_text: a message with one text part, no transfer
// encoding, no encoded word and UTF-8 bytes is its own text.
Shortcut unchanged_shortcut(std::string_view data) {
  const std::string_view head = data.substr(0, first_empty_line(data));
  // A mere "=?" is enough to leave the shortcut, as it may open an encoded word; rendering then
  // decides.
  if (head.find("=?") != npos) return Shortcut::NotUnchanged;
  const TreeFields fields = find_tree_fields(head);
  if (fields.transfer_encoding) {
    const std::string encoding = ascii_lowered(bytes_strip(*fields.transfer_encoding));
    if (encoding != "7bit" && encoding != "8bit" && encoding != "binary") {
      return Shortcut::NotUnchanged;
    }
  }
  // Rendering cuts attached text above this many characters. The byte count is never below the
  // character count, so a message within the limit cannot need cutting.
  if (fields.disposition && data.size() > kAttachedTextLimit) return Shortcut::NotUnchanged;
  if (fields.content_type) {
    const std::string lowered = ascii_lowered(*fields.content_type);
    std::string_view type = lowered;
    while (!type.empty() && is_bytes_space(type.front())) type.remove_prefix(1);
    // Multiparts, carried messages and attachments all need rendering; a message with no
    // Content-Type at all skips this block and counts as text.
    if (type.substr(0, 5) != "text/") return Shortcut::NotUnchanged;
    std::size_t charsets = 0;
    // Counts the bare word wherever it stands, even inside a file name. Two or more mentions are
    // too ambiguous for the pattern and go to the full parse.
    for (std::size_t at = lowered.find("charset"); at != npos; at = lowered.find("charset", at + 7)) {
      ++charsets;
    }
    if (charsets > 1) return Shortcut::NotUnchanged;
    if (charsets == 1) {
      const std::optional<std::string_view> label = charset_label(lowered);
      if (!label) return Shortcut::NotUnchanged;
      // Every charset known here is ASCII-compatible; whether another is, Python knows.
      if (charset_of(*label).kind == Charset::Kind::Unresolved) return Shortcut::Unsure;
    }
  }
  return is_utf8(data) ? Shortcut::Unchanged : Shortcut::NotUnchanged;
}

bool is_control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == '\x7f'; }

// A name or type on one line of at most kMaxStandInName characters.
std::string one_line(std::string_view text) {
  std::string joined;
  for (std::size_t i = 0; i < text.size();) {
    if (is_control(text[i])) {
      while (i < text.size() && is_control(text[i])) ++i;
      joined.push_back(' ');
    } else {
      joined.push_back(text[i++]);
    }
  }
  const std::string_view stripped = python_strip(joined);
  // Stripping comes before the cut, so leading blanks do not use up the character limit.
  return std::string(stripped.substr(0, code_point_prefix(stripped, kMaxStandInName)));
}

std::string_view size_class(std::size_t size) {
  constexpr std::pair<std::uint64_t, std::string_view> kClasses[] = {
      {1 << 10, "0-1 KB"},        {10 << 10, "1-10 KB"}, {100 << 10, "10-100 KB"},
      {1 << 20, "100 KB-1 MB"}, {10 << 20, "1-10 MB"}};
  // The bounds ascend and are exclusive: 1023 bytes is "0-1 KB" and 1024 is already "1-10 KB".
  for (const auto& [bound, name] : kClasses) {
    if (size < bound) return name;
  }
  return "over 10 MB";
}

std::size_t decoded_size(const Part& part) {
  if (part.encoding == "base64") return base64_body_size(part.body());
  std::string storage;
  return transfer_decoded(part, storage).size();
}

// The part's file name as a reader sees it, "" when it names none; false
// when that is left to Python.
[[nodiscard]] bool file_name(const Part& part, std::string& out) {
  std::optional<std::string> name;
  if (!parameter_value(part.disposition_value, "filename", name)) return false;
  // The Content-Type name is consulted only when the disposition has no filename parameter; one
  // that is present but empty still counts as found.
  if (!name && !parameter_value(part.type_value, "name", name)) return false;
  out.clear();
  if (!name) return true;
  std::string decoded;
  if (!append_words_decoded(decoded, *name)) return false;
  out = python_strip(decoded);
  return true;
}

// "[attachment: <name>, <type>, <size class>]", the name only when there is one.
[[nodiscard]] bool append_stand_in(std::string& out, const Part& part, std::string_view what) {
  std::string name;
  // The name is settled before anything is appended, so a failure here leaves `out` as it was. A
  // full result reads "[attachment: a.pdf, application/pdf, 10-100 KB]".
  if (!file_name(part, name)) return false;
  out += '[';
  out += what;
  out += ": ";
  if (!name.empty()) {
    out += one_line(name);
    out += ", ";
  }
  out += one_line(part.content_type);
  out += ", ";
  out += size_class(decoded_size(part));
  out += ']';
  return true;
}

// The charset an HTML body's <meta> names: the reference's pattern
// <meta[^>]{0,200}?charset\s*=\s*["']?\s*([A-Za-z0-9._:+-]{1,40}),
// case-insensitive, within the first 4096 bytes.
std::optional<std::string_view> meta_charset(std::string_view payload) {
  const std::string_view head = payload.substr(0, 4096);
  auto skip_space = [&](std::size_t i) {
    while (i < head.size() && is_bytes_space(head[i])) ++i;
    return i;
  };
  auto is_label_character = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '.' || c == '_' || c == ':' || c == '+' || c == '-';
  };
  auto caseless_at = [&](std::size_t i, std::string_view lower) {
    // Needs i <= head.size(), or the unsigned subtraction would wrap around; the callers below
    // check this first.
    if (head.size() - i < lower.size()) return false;
    for (std::size_t k = 0; k < lower.size(); ++k) {
      if (ascii_lower(head[i + k]) != lower[k]) return false;
    }
    return true;
  };
  auto label_at = [&](std::size_t i) -> std::optional<std::string_view> {
    if (!caseless_at(i, "charset")) return std::nullopt;
    i = skip_space(i + 7);
    if (i >= head.size() || head[i] != '=') return std::nullopt;
    i = skip_space(i + 1);
    if (i < head.size() && (head[i] == '"' || head[i] == '\'')) i = skip_space(i + 1);
    std::size_t end = i;
    while (end < head.size() && end - i < 40 && is_label_character(head[end])) ++end;
    if (end == i) return std::nullopt;
    return head.substr(i, end - i);
  };
  for (std::size_t tag = 0; tag + 5 <= head.size(); ++tag) {
    if (head[tag] != '<' || !caseless_at(tag, "<meta")) continue;
    // Tries right after "<meta" first and then one byte further each time, so the nearest label
    // wins, as with the pattern's lazy repeat. The byte just skipped must not be '>', which closes
    // the tag.
    for (std::size_t skipped = 0; skipped <= 200; ++skipped) {
      const std::size_t at = tag + 5 + skipped;
      if (skipped > 0 && (at > head.size() || head[at - 1] == '>')) break;
      if (auto label = label_at(at)) return label;
    }
  }
  return std::nullopt;
}

// Appends to the caller's string as it goes; after a false, that string holds a partial text that
// must not be used.
class Renderer {
 public:
  Renderer(const PartTree& tree, bool crlf) : tree_(tree), crlf_(crlf) {}

  [[nodiscard]] bool render(const Part& part, std::string& out) {
    if (!append_header_block(out, part.header_block(), part.charset)) return false;
    append_unlabelled(out, part.data.substr(part.header_end, part.body_start - part.header_end));
    // Children of a split multipart index the same buffer as their parent. The preamble, delimiter
    // lines and epilogue can therefore be copied as the gaps between one child's end and the next
    // one's start.
    if (part.is_multipart() && part.split) {
      std::size_t position = part.body_start;
      for (std::size_t index : part.children) {
        const Part& child = tree_.parts[index];
        append_unlabelled(out, part.data.substr(position, child.start - position));
        if (!render(child, out)) return false;
        position = child.end;
      }
      append_unlabelled(out, part.data.substr(position, part.end - position));
      return true;
    }
    // The carried message stands in place of the body. Its offsets may belong to a decoded copy,
    // so they cannot be mixed with this part's.
    if (!part.children.empty()) return render(tree_.parts[part.children.front()], out);
    const std::string_view main_type = part.main_type();
    // A multipart without children and message/delivery-status get past this test and are rendered
    // as text.
    if (main_type != "text" && main_type != "multipart" && main_type != "message") {
      return append_stand_in(out, part, "attachment");
    }
    std::string text;
    if (!body_text(part, text)) return false;
    if (part.disposition == "attachment" && code_point_count(text) > kAttachedTextLimit) {
      out.append(text, 0, code_point_prefix(text, kAttachedTextLimit));
      out += '\n';
      return append_stand_in(out, part, "attachment cut");
    }
    out += text;
    return true;
  }

 private:
  [[nodiscard]] bool body_text(const Part& part, std::string& out) const {
    std::string storage;
    // The payload may be a view of `storage`, which therefore has to live until the text is
    // decoded below.
    const std::string_view payload = transfer_decoded(part, storage);
    Charset charset = part.charset;
    if (part.content_type == "text/html" && !is_utf8(payload)) {
      // Only 8-bit HTML that is not UTF-8 is read by its <meta> charset, and
      // only when its own label says nothing.
      const std::optional<bool> unlabelled = is_unlabelled(charset);
      if (!unlabelled) return false;
      if (*unlabelled) {
        if (const auto meta = meta_charset(payload)) charset = charset_of(*meta);
      }
    }
    std::string text;
    if (!append_decoded(text, payload, charset)) return false;
    // An encoded body can bring CRLF into a message that itself uses bare line feeds; unencoded
    // bodies keep the endings they have.
    if (!crlf_ && (part.encoding == "base64" || part.encoding == "quoted-printable")) {
      out.reserve(text.size());
      const std::string_view view = text;
      std::size_t position = 0;
      // In "a\r\nb" the pair is found at 1, "a" is copied and position becomes 2, so the next copy
      // starts with the line feed. A lone carriage return is kept.
      for (std::size_t crlf = view.find("\r\n"); crlf != npos; crlf = view.find("\r\n", position)) {
        out.append(view.substr(position, crlf - position));
        position = crlf + 1;  // the line feed stays
      }
      out.append(view.substr(position));
    } else {
      out = std::move(text);
    }
    return true;
  }

  const PartTree& tree_;
  bool crlf_;
};

// The first line alone decides for the whole message; one with no line feed counts as not using
// CRLF.
bool uses_crlf(std::string_view data) {
  const std::size_t line_end = data.find('\n');
  return line_end != npos && line_end > 0 && data[line_end - 1] == '\r';
}

}  // namespace

std::optional<PreparedText> prepare_mime(std::string_view data) {
  switch (unchanged_shortcut(data)) {
    case Shortcut::Unchanged:
      return PreparedText{true, {}};
    case Shortcut::Unsure:
      return std::nullopt;
    case Shortcut::NotUnchanged:
      break;
  }
  PartTree tree;
  if (!parse_parts(data, tree)) return std::nullopt;
  PreparedText prepared;
  prepared.text.reserve(data.size());
  // A successful parse has recorded at least the message itself, so front() exists here.
  if (!Renderer(tree, uses_crlf(data)).render(tree.parts.front(), prepared.text)) {
    return std::nullopt;
  }
  // `unchanged` keeps its default of false, which tells the caller to read `text`.
  return prepared;
}

}  // namespace tarvo::mime
