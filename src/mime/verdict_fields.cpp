/*
 * Removes spam and virus filter fields from the top header block of a text and leaves the rest
 * byte for byte. without_verdicts finds the block's end, scans its lines for a match, and builds a
 * copy in a second pass only if there is one. Both passes split lines the same way, and a field is
 * judged by its first line.
 */
#include "mime/verdict_fields.h"

#include <array>

namespace tarvo::mime {
namespace {

struct VerdictName {
  std::string_view name;  // lowercase, after "x-"
  bool open;              // further letters and hyphens may follow
};

// The hyphen in "asg-" is part of the match, so "X-ASG:" is no verdict. A name that is not open
// allows only blanks before the colon: "X-RC-Spam-Level:" is kept.
constexpr std::array<VerdictName, 11> kVerdictNames = {{
    {"spam", true},
    {"virus", true},
    {"amavis", true},
    {"rspamd", true},
    {"barracuda", true},
    {"asg-", true},
    {"mailscanner", true},
    {"pmx", true},
    {"rc-spam", false},
    {"rc-virus", false},
    {"policyd-weight", false},
}};

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool starts_with_lowered(std::string_view text, std::string_view lowercase_prefix) {
  if (text.size() < lowercase_prefix.size()) return false;
  for (std::size_t i = 0; i < lowercase_prefix.size(); ++i) {
    if (ascii_lower(text[i]) != lowercase_prefix[i]) return false;
  }
  return true;
}

bool is_name_char(char c) {
  c = ascii_lower(c);
  return (c >= 'a' && c <= 'z') || c == '-';
}

bool blanks_then_colon(std::string_view rest) {
  std::size_t i = 0;
  while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
  return i < rest.size() && rest[i] == ':';
}

bool is_continuation(std::string_view line) {
  return !line.empty() && (line.front() == ' ' || line.front() == '\t');
}

// Calls visit(line) for each piece of the block split at '\n', the last piece
// (after the final line end, often empty) included, as str.split does.
template <typename Visit>
void for_each_line(std::string_view block, Visit&& visit) {
  std::size_t start = 0;
  while (true) {
    const std::size_t cut = block.find('\n', start);
    if (cut == std::string_view::npos) {
      visit(block.substr(start));
      return;
    }
    visit(block.substr(start, cut - start));
    start = cut + 1;
  }
}

}  // namespace

bool is_verdict_field(std::string_view line) {
  if (!starts_with_lowered(line, "x-")) return false;
  line.remove_prefix(2);
  for (const VerdictName& verdict : kVerdictNames) {
    if (!starts_with_lowered(line, verdict.name)) continue;
    std::string_view rest = line.substr(verdict.name.size());
    if (verdict.open) {
      // In "X-Spam-Status: Yes" this takes "-Status" and leaves the colon. A digit stops it, so
      // "X-Spam2:" does not match.
      std::size_t taken = 0;
      while (taken < rest.size() && is_name_char(rest[taken])) ++taken;
      rest.remove_prefix(taken);
    }
    if (blanks_then_colon(rest)) return true;
  }
  return false;
}

std::size_t top_header_end(std::string_view text) {
  if (text.starts_with('\n') || text.starts_with("\r\n")) return 0;
  for (std::size_t at = text.find('\n'); at != std::string_view::npos;
       at = text.find('\n', at + 1)) {
    const std::string_view next = text.substr(at + 1);
    // For "A: 1\n\nbody" this returns 5: the block keeps its last line end, and the empty line
    // stays with the body.
    if (next.starts_with('\n') || next.starts_with("\r\n")) return at + 1;
  }
  return text.size();
}

std::optional<std::string> without_verdicts(std::string_view text) {
  const std::size_t end = top_header_end(text);
  const std::string_view block = text.substr(0, end);
  bool found = false;
  for_each_line(block, [&](std::string_view line) {
    found = found || (!is_continuation(line) && is_verdict_field(line));
  });
  if (!found) return std::nullopt;
  std::string kept;
  kept.reserve(text.size());
  bool skipping = false;
  bool first = true;
  for_each_line(block, [&](std::string_view line) {
    // A continuation leaves skipping as its field set it, so folded lines go or stay with that
    // field.
    if (!is_continuation(line)) skipping = is_verdict_field(line);
    if (skipping) return;
    // Written before a piece, not after it: "A: 1\n" splits into "A: 1" and an empty piece, and
    // joins back unchanged.
    if (!first) kept += '\n';
    kept += line;
    first = false;
  });
  kept += text.substr(end);
  return kept;
}

}  // namespace tarvo::mime
