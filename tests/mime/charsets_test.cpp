// Labels and decoding against Python's codecs (expected values taken from
// bytes.decode with "replace" and from tarvo_tools.mime_charsets.resolve).
#include "mime/charsets.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvo::mime {
namespace {

std::string decoded(std::string_view data, const char* label) {
  std::string out;
  EXPECT_TRUE(append_decoded(out, data, charset_of(label)));
  return out;
}

TEST(Charsets, LabelsResolveAsInPython) {
  using Kind = Charset::Kind;
  const struct {
    const char* label;
    Kind kind;
    bool names_ascii;
  } cases[] = {
      {"utf-8", Kind::Known, false},       {" \"UTF8\" ", Kind::Known, false},
      {"us-ascii", Kind::Known, true},     {"ISO-8859-1", Kind::Known, false},
      {"windows-1251", Kind::Known, false}, {"unknown-8bit", Kind::Unlabelled, false},
      {"", Kind::Unlabelled, false},        {"not a label", Kind::Unlabelled, false},
      {"shift_jis", Kind::Unresolved, false}, {"x-never-heard-of", Kind::Unresolved, false},
      {"utf\xc2\xa0" "8", Kind::Unresolved, false},  // Unicode trimming is Python's
  };
  for (const auto& c : cases) {
    const Charset charset = charset_of(c.label);
    EXPECT_EQ(charset.kind, c.kind) << c.label;
    EXPECT_EQ(charset.names_ascii, c.names_ascii) << c.label;
  }
  EXPECT_EQ(charset_of(std::nullopt).kind, Kind::Unlabelled);
}

TEST(Charsets, DecodesAsPythonDoes) {
  // Valid UTF-8 wins under every label; otherwise the codec, with U+FFFD for
  // bytes it leaves undefined.
  EXPECT_EQ(decoded("caf\xc3\xa9", "iso-8859-1"), "caf\xc3\xa9");
  EXPECT_EQ(decoded("\x80\x81\xe9", "us-ascii"), "\xe2\x82\xac\xef\xbf\xbd\xc3\xa9");
  EXPECT_EQ(decoded("\xe9", "windows-1251"), "\xd0\xb9");
  // One U+FFFD per maximal invalid subsequence, as Python's decoder replaces.
  EXPECT_EQ(decoded("\xe2\x82" "A\xed\xa0\x80\xf0\x9f\x98", "utf-8"),
            "\xef\xbf\xbd" "A\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
  std::string out;
  EXPECT_FALSE(append_decoded(out, "\x82\xa0", charset_of("shift_jis")));
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace tarvo::mime
