/*
 * Splits a structured header value into its main part and its parameters, and puts RFC 2231
 * continuations back together. parse_structured cuts the value at semicolons outside quotes and
 * files each parameter as plain or, when its name has the section form, under its base name in
 * extended. parameter_value later looks up one name and joins its sections: sorted by number,
 * percent-decoded where marked, and decoded as one byte string. Parsing decodes no charset, so an
 * unresolved one is reported only for the parameter asked for.
 */
#include "mime/parameters.h"

#include <algorithm>

#include "mime/charsets.h"
#include "mime/python_text.h"

namespace tarvo::mime {

namespace {

constexpr std::size_t npos = std::string_view::npos;

// The end of the piece that starts at `at`: the next ';' outside a quoted
// string. A quoted string runs to its closing quote or the end; a backslash
// in it takes the next character along, unless it is the last character.
std::size_t piece_end(std::string_view value, std::size_t at) {
  while (at < value.size() && value[at] != ';') {
    if (value[at] != '"') {
      ++at;
      continue;
    }
    // Semicolons in here do not end the piece: 'a="x;y"; b=1' is cut after the closing quote.
    ++at;
    while (at < value.size() && value[at] != '"') {
      if (value[at] == '\\') {
        if (at + 1 >= value.size()) break;
        at += 2;
      } else {
        ++at;
      }
    }
    if (at < value.size() && value[at] == '"') ++at;
  }
  return at;
}

std::string unquote(std::string_view value) {
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::string(value);
  const std::string_view inner = value.substr(1, value.size() - 2);
  auto replace_all = [](std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
      if (text.substr(i, from.size()) == from) {
        out += to;
        i += from.size();
      } else {
        out.push_back(text[i++]);
      }
    }
    return out;
  };
  // Backslash pairs go first and the second pass sees the result, as in Python's
  // email.utils.unquote: two backslashes and a quote end as a lone quote. The other order would
  // leave a backslash.
  return replace_all(replace_all(inner, "\\\\", "\\"), "\\\"", "\"");
}

bool is_word_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// (\w+)\*(?:([0-9]{1,9})\*?)?\Z over a lowercased name: the base name and
// its section, or nullopt.
std::optional<std::pair<std::string_view, Section>> section_name(std::string_view name) {
  std::size_t i = 0;
  while (i < name.size() && is_word_character(name[i])) ++i;
  if (i == 0 || i >= name.size() || name[i] != '*') return std::nullopt;
  const std::string_view base = name.substr(0, i);
  ++i;
  // 'filename*' gives -1 and encoded, 'filename*0*' gives 0 and encoded, 'filename*1' gives 1 and
  // not encoded. -1 sorts ahead of the numbered sections.
  Section section{-1, name.back() == '*', {}};
  if (i == name.size()) return std::pair{base, section};
  std::size_t digits = 0;
  long number = 0;
  while (i < name.size() && name[i] >= '0' && name[i] <= '9') {
    // Nine digits fit a 32-bit long, so the sum cannot overflow; the digit count still grows and
    // rejects the name below.
    if (digits < 9) number = number * 10 + (name[i] - '0');  // more digits: no section
    ++i;
    ++digits;
  }
  if (digits == 0 || digits > 9) return std::nullopt;
  if (i < name.size() && name[i] == '*') ++i;
  if (i != name.size()) return std::nullopt;
  section.number = number;
  return std::pair{base, section};
}

std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// urllib.parse.unquote_to_bytes
void append_percent_decoded(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A '%' without two hex digits after it stays as it is: '%41%4' gives 'A%4'.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) << 4 | hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
}

[[nodiscard]] bool joined_sections(std::vector<Section> sections, std::string& out) {
  // Stable, so sections with the same number are joined in the order they came; gaps in the
  // numbers are not checked.
  std::stable_sort(sections.begin(), sections.end(),
                   [](const Section& a, const Section& b) { return a.number < b.number; });
  const bool any_encoded = std::any_of(sections.begin(), sections.end(),
                                       [](const Section& s) { return s.encoded; });
  if (!any_encoded) {
    for (const Section& s : sections) out += s.text;
    return true;
  }
  std::optional<std::string_view> charset;
  std::string joined;
  for (std::size_t index = 0; index < sections.size(); ++index) {
    std::string_view text = sections[index].text;
    // Only the first section after sorting can carry the charset and language: utf-8'en'%C3%A9
    // gives charset utf-8 and text %C3%A9, hence U+00E9. With an empty charset, as in ''x, the
    // bytes read as unlabelled.
    if (sections[index].encoded && index == 0 && std::count(text.begin(), text.end(), '\'') >= 2) {
      const std::size_t first = text.find('\'');
      const std::size_t second = text.find('\'', first + 1);
      if (first > 0) charset = text.substr(0, first);
      text = text.substr(second + 1);
    }
    if (sections[index].encoded) {
      append_percent_decoded(joined, text);
    } else {
      joined += text;
    }
  }
  // Decoded after joining, so a character whose bytes are split across sections comes out whole.
  return append_decoded(out, joined, charset_of(charset));
}

}  // namespace

StructuredValue parse_structured(std::string_view value) {
  StructuredValue result;
  std::size_t at = 0;
  bool first = true;
  while (true) {
    const std::size_t end = piece_end(value, at);
    const std::string_view piece = value.substr(at, end - at);
    if (first) {
      result.main = std::string(python_strip(piece));
      first = false;
    } else if (const std::size_t equals = piece.find('='); equals != npos) {
      const std::string name = ascii_lowered(python_strip(piece.substr(0, equals)));
      const std::string_view raw = python_strip(piece.substr(equals + 1));
      if (!name.empty()) {
        if (auto section = section_name(name)) {
          section->second.text = unquote(raw);
          auto found = std::find_if(result.extended.begin(), result.extended.end(),
                                    [&](const auto& e) { return e.first == section->first; });
          if (found == result.extended.end()) {
            result.extended.emplace_back(std::string(section->first), std::vector<Section>{});
            found = result.extended.end() - 1;
          }
          found->second.push_back(std::move(section->second));
        } else if (std::none_of(result.plain.begin(), result.plain.end(),
                                [&](const auto& p) { return p.first == name; })) {
          // The first plain value of a name wins, whereas every section of an extended name is
          // kept. A name that section_name refuses, such as 'a*b', is stored here in full.
          result.plain.emplace_back(name, unquote(raw));
        }
      }
    }
    at = end + 1;
    if (at > value.size()) return result;
  }
}

// An extended form wins over a plain one of the same name, wherever each stood. true with nullopt
// means the parameter is absent; false means its charset is unresolved. Names are stored
// lowercased, so name has to be lowercase.
bool parameter_value(const StructuredValue& structured, std::string_view name,
                     std::optional<std::string>& value) {
  value.reset();
  for (const auto& [base, sections] : structured.extended) {
    if (base == name) {
      std::string joined;
      if (!joined_sections(sections, joined)) return false;
      value = std::move(joined);
      return true;
    }
  }
  for (const auto& [plain_name, text] : structured.plain) {
    if (plain_name == name) {
      value = text;
      return true;
    }
  }
  return true;
}

}  // namespace tarvo::mime
