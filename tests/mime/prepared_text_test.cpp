// What prepare_mime takes, leaves and makes, on small messages; the texts it
// makes are held to the Python reading on every shared message by
// tests/python/test_native_preparation.py.
#include "mime/prepared_text.h"

#include <gtest/gtest.h>

#include <string>

#include "mime/part_tree.h"

namespace tarvo::mime {
namespace {

// Tells three outcomes apart: no result, a result marked unchanged, and a new text. The row with
// NUL bytes passes its length, 16, because a string made from the bare literal would end at the
// first NUL.
TEST(PrepareMime, TakesLeavesAndMakes) {
  const struct {
    std::string message;
    std::optional<std::string> text;  // "=" for the message itself; nullopt: left to Python
    const char* why;
  } cases[] = {
      {"Subject: hi\n\nhello\n", "=", "one plain part is its own text"},
      {"Subject: =?utf-8?q?caf=C3=A9?=\n\nx\n", "Subject: caf\xc3\xa9\n\nx\n",
       "encoded words are decoded"},
      {"Content-Type: image/png; name=a.png\nContent-Transfer-Encoding: base64\n\niVBORw0K\n",
       "Content-Type: image/png; name=a.png\nContent-Transfer-Encoding: base64\n\n"
       "[attachment: a.png, image/png, 0-1 KB]",
       "an attachment becomes a stand-in line"},
      {std::string("Subject: a\0b\n\n\0", 16), "=", "NUL bytes are text like any other"},
      {"Content-Type: text/plain; charset=shift_jis\n\n\x82\xa0", std::nullopt,
       "a multi-byte codec is Python's"},
      {"Content-Type: text/plain; charset=x-new\n\nx", std::nullopt,
       "whether an unknown label is ASCII-compatible is Python's"},
  };
  for (const auto& c : cases) {
    const std::optional<PreparedText> prepared = prepare_mime(c.message);
    // A mismatch ends the test here, so below this line prepared and c.text are both set or both
    // empty, and neither is dereferenced while empty.
    ASSERT_EQ(prepared.has_value(), c.text.has_value()) << c.why;
    if (!prepared) continue;
    if (*c.text == "=") {
      EXPECT_TRUE(prepared->unchanged) << c.why;
    } else {
      EXPECT_FALSE(prepared->unchanged) << c.why;
      EXPECT_EQ(prepared->text, *c.text) << c.why;
    }
  }
}

TEST(PrepareMime, LeavesMessagesPastTheNestingBound) {
  std::string message;
  // Runs from 0 through kMaxDepth + 1, which opens kMaxDepth + 2 multiparts. Each pass ends with
  // its delimiter line, so the next Content-Type heads a part inside it; the numbered boundaries
  // (b0, b1, ...) keep the levels apart.
  for (int level = 0; level <= kMaxDepth + 1; ++level) {
    const std::string b = "b" + std::to_string(level);
    message += "Content-Type: multipart/mixed; boundary=" + b + "\n\n--" + b + "\n";
  }
  message += "Content-Type: text/plain\n\ninner\n";
  EXPECT_FALSE(prepare_mime(message).has_value());
}

}  // namespace
}  // namespace tarvo::mime
