/*
 * Finds where a header block ends, picks out the raw fields the part tree needs, and builds the
 * block's readable text. header_extent and find_tree_fields return offsets and views into the
 * caller's bytes, which must outlive them. append_header_block first turns the whole block into
 * UTF-8, then cuts it into fields, each with its continuation lines; append_field unfolds those
 * with encoded words and passes the value to append_words_decoded. A false from a charset that
 * cannot be resolved travels up through all three, and the output may then already hold earlier
 * fields.
 */
#include "mime/header_block.h"

#include "mime/python_text.h"
#include "mime/transfer_encoding.h"

namespace tarvo::mime {

namespace {

constexpr std::size_t npos = std::string_view::npos;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// A field name's characters: printable ASCII but the colon.
bool is_name_character(char c) { return c >= '\x21' && c <= '\x7e' && c != ':'; }

// Whether data[at:end] starts with a line that belongs to a header block.
bool opens_header_line(std::string_view data, std::size_t at, std::size_t end) {
  if (at >= end) return false;
  if (is_blank(data[at])) return true;
  if (end - at >= 5 && data.substr(at, 5) == "From ") return true;
  while (at < end && is_name_character(data[at])) ++at;
  // An empty name passes, so a line that starts with a colon belongs to the block; a space before
  // the colon, as in 'Subject : x', ends it.
  return at < end && data[at] == ':';
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_caseless(std::string_view text, std::size_t at, std::string_view lower_prefix) {
  if (text.size() - at < lower_prefix.size()) return false;
  for (std::size_t i = 0; i < lower_prefix.size(); ++i) {
    if (ascii_lower(text[at + i]) != lower_prefix[i]) return false;
  }
  return true;
}

std::string_view field_value(std::string_view block, std::size_t start) {
  std::size_t end = start;
  while (true) {
    end = block.find('\n', end);
    if (end == npos) {
      end = block.size();
      break;
    }
    // A line break before a blank is part of the value: ' text/plain;\r\n charset=x\r\nTo: y'
    // gives 'text/plain;\r\n charset=x', with the inner break kept.
    if (end + 1 < block.size() && is_blank(block[end + 1])) {
      ++end;
      continue;
    }
    break;
  }
  std::string_view value = block.substr(start, end - start);
  while (!value.empty() && is_blank(value.front())) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
  return value;
}

// binascii on an encoded word's text; nullopt for base64 that does not decode.
std::optional<std::string> decoded_word(char encoding, std::string_view encoded) {
  if (encoding == 'Q' || encoding == 'q') return quoted_printable(encoded, true);
  std::string padded(encoded);
  if (const std::size_t missing = padded.size() % 4; missing != 0) {
    // A length of 2 over a multiple of 4 gets two '=', 3 gets one and 1 gets three: 'YQ' becomes
    // 'YQ=='.
    padded.append(std::string_view("===").substr(0, 4 - missing));
  }
  std::string out;
  if (!base64_lenient(padded, out)) return std::nullopt;
  return out;
}

struct EncodedWord {
  std::size_t start, end;
  std::string_view charset, encoded;
  char encoding;
};

// The next =?charset?[QqBb]?text?= at or after `from`; neither part may hold a '?'.
std::optional<EncodedWord> next_encoded_word(std::string_view text, std::size_t from) {
  for (std::size_t start = text.find("=?", from); start != npos;
       start = text.find("=?", start + 1)) {
    const std::size_t charset_end = text.find('?', start + 2);
    // With no '?' left, no later start can match either, so the search ends; a mismatch further on
    // just moves to the next '=?'.
    if (charset_end == npos) return std::nullopt;
    if (charset_end + 2 >= text.size()) continue;
    const char encoding = text[charset_end + 1];
    if (std::string_view("QqBb").find(encoding) == npos || text[charset_end + 2] != '?') continue;
    const std::size_t text_end = text.find('?', charset_end + 3);
    if (text_end == npos) return std::nullopt;
    if (text_end + 1 >= text.size() || text[text_end + 1] != '=') continue;
    // For '=?utf-8?Q?a=20b?=' start is 0 and end 17, with charset 'utf-8' and encoded 'a=20b'. The
    // charset may be empty, which charset_of reads as unlabelled.
    return EncodedWord{start, text_end + 2,
                       text.substr(start + 2, charset_end - start - 2),
                       text.substr(charset_end + 3, text_end - charset_end - 3), encoding};
  }
  return std::nullopt;
}

bool same_charset(std::string_view first, std::string_view second,
                  std::optional<bool>& same) {
  const auto a = normalised_label(first), b = normalised_label(second);
  if (!a || !b) return false;
  same = *a == *b;
  return true;
}

[[nodiscard]] bool append_field(std::string& out, std::string_view field) {
  if (field.find("=?") == npos) {
    out.append(field);
    return true;
  }
  std::string_view body = field;
  while (!body.empty() && (body.back() == '\r' || body.back() == '\n')) body.remove_suffix(1);
  const std::string unfolded = unfold(body);
  const std::size_t colon = unfolded.find(':');
  // An envelope line may hold no colon; the field is then copied with its folds and encoded words
  // as they are.
  if (colon == npos) {
    out.append(field);
    return true;
  }
  out.append(unfolded, 0, colon + 1);
  if (!append_words_decoded(out, std::string_view(unfolded).substr(colon + 1))) return false;
  out.append(field.substr(body.size()));
  return true;
}

}  // namespace

HeaderExtent header_extent(std::string_view data, std::size_t start, std::size_t end) {
  std::size_t header_end = start;
  if (opens_header_line(data, start, end)) {
    header_end = end;
    for (std::size_t at = data.find('\n', start); at != npos && at < end;
         at = data.find('\n', at + 1)) {
      // In 'A: b\n\nhi' the line at 5 is empty and ends the block: header_end is 5 and body_start
      // 6. A block ended by a line that is not empty has both at the same offset.
      if (!opens_header_line(data, at + 1, end)) {
        header_end = at + 1;
        break;
      }
    }
  }
  std::size_t body_start = header_end;
  if (body_start < end && data[body_start] == '\n') {
    body_start += 1;
  } else if (end - body_start >= 2 && data[body_start] == '\r' && data[body_start + 1] == '\n') {
    body_start += 2;
  }
  return {header_end, body_start};
}

TreeFields find_tree_fields(std::string_view block) {
  TreeFields fields;
  struct Wanted {
    std::string_view name;
    std::optional<std::string_view>* slot;
  };
  const Wanted wanted[] = {{"content-type:", &fields.content_type},
                           {"content-transfer-encoding:", &fields.transfer_encoding},
                           {"content-disposition:", &fields.disposition}};
  for (std::size_t line = 0; line < block.size();) {
    // All three names start with c, so one comparison skips other lines. Continuation lines start
    // with a blank and cannot match.
    if (block[line] == 'c' || block[line] == 'C') {
      for (const Wanted& w : wanted) {
        if (!*w.slot && starts_with_caseless(block, line, w.name)) {
          *w.slot = field_value(block, line + w.name.size());
        }
      }
    }
    const std::size_t next = block.find('\n', line);
    if (next == npos) break;
    line = next + 1;
  }
  return fields;
}

std::string unfold(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && i + 1 < text.size() && is_blank(text[i + 1])) {
      // The carriage return of the removed break goes too, while the blank stays: 'a\r\n b'
      // becomes 'a b'.
      if (!out.empty() && out.back() == '\r' && i > 0 && text[i - 1] == '\r') out.pop_back();
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

bool append_words_decoded(std::string& out, std::string_view text) {
  if (text.find("=?") == npos) {
    out.append(text);
    return true;
  }
  std::string decoded;
  std::optional<std::string_view> run_charset;
  std::string run;
  std::size_t position = 0;
  // Decodes the bytes gathered from adjacent words in one go, so a character split between two
  // words survives: C3 from one and A9 from the next give U+00E9 in utf-8.
  auto flush = [&]() { return !run_charset || append_decoded(decoded, run, charset_of(*run_charset)); };
  for (auto word = next_encoded_word(text, 0); word; word = next_encoded_word(text, word->end)) {
    std::optional<std::string> bytes = decoded_word(word->encoding, word->encoded);
    if (!bytes) continue;  // stays part of the plain text before the next word
    // Drops a language suffix: 'utf-8*en' is looked up as 'utf-8'.
    const std::string_view charset = word->charset.substr(0, word->charset.find('*'));
    const std::string_view between = text.substr(position, word->start - position);
    const bool adjacent = run_charset && (between.empty() || python_isspace(between));
    std::optional<bool> same;
    if (adjacent && !same_charset(charset, *run_charset, same)) return false;
    if (adjacent && *same) {
      run += *bytes;
    } else {
      if (!flush()) return false;
      // White space between two decoded words is dropped even when their charsets differ; other
      // text between them is kept.
      if (!adjacent) decoded.append(between);
      run_charset = charset;
      run = std::move(*bytes);
    }
    position = word->end;
  }
  if (!flush()) return false;
  decoded.append(text.substr(position));
  // A line break that came out of an encoded word must not start a new header line in the text.
  for (char& c : decoded) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  out += decoded;
  return true;
}

bool append_header_block(std::string& out, std::string_view block, const Charset& part_charset) {
  // ASCII and valid UTF-8 read alike under every ASCII-compatible label; the
  // reference drops any other label for header bytes.
  std::string text;
  if (is_utf8(block)) {
    text.assign(block);
  } else if (!append_decoded(text, block, part_charset)) {
    return false;
  }
  if (text.find("=?") == npos) {
    out += text;
    return true;
  }
  const std::string_view view = text;
  std::size_t i = 0;
  while (i < view.size() && is_blank(view[i])) {  // lines before the first field
    const std::size_t next = view.find('\n', i);
    i = next == npos ? view.size() : next + 1;
  }
  // Continuation lines ahead of the first field belong to no field and are copied undecoded.
  out.append(view.substr(0, i));
  while (i < view.size()) {
    std::size_t end = view.find('\n', i);
    while (end != npos && end + 1 < view.size() && is_blank(view[end + 1])) {
      end = view.find('\n', end + 1);
    }
    end = end == npos ? view.size() : end + 1;
    if (!append_field(out, view.substr(i, end - i))) return false;
    i = end;
  }
  return true;
}

}  // namespace tarvo::mime
