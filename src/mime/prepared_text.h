// The text "mime-1" preparation hands the classifier for one raw message,
// made natively for the messages whose Python reading
// (tarvo_tools/preparation.py: the unchanged-text shortcut, else
// mime_text.render of mime_tree.parse) this code reproduces exactly, and
// left to that reading for every other message.
//
// Leaving a message to Python is always safe; a text that differs from
// Python's by one character is a fault. So every reading whose outcome here
// could differ is checked for before it is made: a charset label other than
// the few known here where its codec matters, an HTML body that would be
// read by its <meta> charset, non-ASCII in a content type, the tree's
// bounds. tests/python/test_native_preparation.py holds the two readings
// together on every shared message and on hand-made edge cases.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarvo::mime {

inline constexpr std::size_t kAttachedTextLimit = 32768;  // characters
inline constexpr std::size_t kMaxStandInName = 100;       // characters

struct PreparedText {
  bool unchanged = false;  // the message's own bytes (valid UTF-8) are the text
  std::string text;        // the text, UTF-8, when not unchanged
};

// nullopt: left to the Python reading.
std::optional<PreparedText> prepare_mime(std::string_view data);

}  // namespace tarvo::mime
