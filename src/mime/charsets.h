// The text of bytes that mail labels with a charset, read exactly as
// tarvo_tools/mime_charsets.py reads them, for the labels whose reading is
// known here (charset_tables.h: UTF-8, the single-byte codecs of mail, labels
// Python knows no codec for) and for labels that are missing or not shaped
// like a label (the windows-1252 fallback, unless the bytes are valid
// UTF-8). Whether any other label names a codec, and which, only Python's
// codec registry can say: such a label is Unresolved, and a reading that
// needs it is left to the Python code.
//
// A byte a single-byte codec leaves undefined becomes U+FFFD, as the
// reference's "replace" retry makes it. Invalid UTF-8 under a UTF-8 label
// becomes one U+FFFD per maximal invalid subsequence, as Python's decoder
// replaces it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarvo::mime {

struct Charset {
  enum class Kind : unsigned char {
    Unlabelled,  // missing, not a label's shape, or no codec: the windows-1252 fallback
    Known,       // a label of the codec of `high_half`
    Unresolved,  // only Python's codec registry knows
  };
  Kind kind = Kind::Unlabelled;
  // The characters of bytes 0x80-0xFF (0: undefined); nullptr for UTF-8.
  const char16_t* high_half = nullptr;
  bool names_ascii = false;  // "us-ascii" or "ascii"
};

// The charset a label (UTF-8 text; nullopt when there is none) names.
Charset charset_of(std::optional<std::string_view> label);

// A label as the reference compares labels (trimmed of blanks and quotes,
// lowercase); nullopt for a label with non-ASCII characters, whose Unicode
// trimming and lowercasing are left to Python.
std::optional<std::string> normalised_label(std::string_view label);

// Whether the label says nothing about 8-bit bytes; nullopt when unresolved.
std::optional<bool> is_unlabelled(const Charset& charset);

bool is_ascii(std::string_view data);
bool is_utf8(std::string_view data);

// Appends the text of `data` under `charset`. false, with nothing appended,
// when the charset is unresolved.
[[nodiscard]] bool append_decoded(std::string& out, std::string_view data, const Charset& charset);

// The text of bytes that carry no label (the separators, preambles and
// epilogues between parts): never needs a codec this unit lacks.
void append_unlabelled(std::string& out, std::string_view data);

}  // namespace tarvo::mime
