// The lenient transfer decoders against what Python's binascii gives for the
// same input (the expected values were taken from binascii.a2b_base64 and
// binascii.a2b_qp).
#include "mime/transfer_encoding.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tarvo::mime {
namespace {

struct Base64Case {
  const char* encoded;
  std::optional<std::string> decoded;  // nullopt: binascii raises
  const char* why;
};

// In "aG=x=k" the first pad lacks its partner because x follows it. The x then counts as the third
// character, the next pad completes "aGx=", and that gives "hl"; the k after it adds nothing.
TEST(Base64Lenient, ReadsAsBinasciiDoes) {
  const Base64Case cases[] = {
      {"aGk=", "hi", "padded quantum"},
      {"Zm9v\nYmFy\r\n", "foobar", "line breaks are skipped"},
      {"*Zm9v*", "foo", "characters outside the alphabet are skipped"},
      {"Zm9v=YmFy", "foobar", "a pad after a whole quantum is skipped"},
      {"aG=x=k", "hl", "a pad completes a quantum only with its partner"},
      {"aGkxa", std::nullopt, "one character past whole quanta"},
      {"ab=c", std::nullopt, "an incomplete last quantum"},
      {"YQ", std::nullopt, "missing padding"},
  };
  for (const Base64Case& c : cases) {
    std::string out;
    const bool ok = base64_lenient(c.encoded, out);
    EXPECT_EQ(ok, c.decoded.has_value()) << c.why;
    // EXPECT_EQ does not stop the test, so both sides are checked before the dereference. After a
    // failed decode the content of out is not compared.
    if (ok && c.decoded) {
      EXPECT_EQ(out, *c.decoded) << c.why;
    }
  }
}

TEST(Base64Body, RetriesOnTheAlphabetAlone) {
  EXPECT_EQ(base64_body("aGkxa\n"), "hi1");  // the lone last character goes
  EXPECT_EQ(base64_body("YQ"), "a");         // the padding is assumed
  // Six characters of six bits are 36 bits, hence four whole bytes; the pads, the star and the
  // line feeds do not count.
  EXPECT_EQ(base64_body_size("aGk=\n*aGk=\n"), 4u);  // six alphabet characters
}

// Each input is decoded twice, with the flag for encoded words off and on. Only the last row
// differs: a bare underscore turns into a space when the flag is on, while one written as =5F
// stays an underscore either way.
TEST(QuotedPrintable, ReadsAsBinasciiDoes) {
  const struct {
    const char* encoded;
    const char* decoded;
    const char* header_decoded;
    const char* why;
  } cases[] = {
      {"caf=C3=A9", "caf\xc3\xa9", "caf\xc3\xa9", "hex escapes"},
      {"a=\rjunk\nb", "ab", "ab", "after =\\r everything up to the line feed goes"},
      {"==", "=", "=", "a doubled = is one"},
      {"=4", "=4", "=4", "an escape cut short stays"},
      {"=4g", "=4g", "=4g", "a non-hex escape stays"},
      {"tail=", "tail", "tail", "a = at the very end goes"},
      {"a_b=5F", "a_b_", "a b_", "underscores are spaces in encoded words only"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quoted_printable(c.encoded, false), c.decoded) << c.why;
    EXPECT_EQ(quoted_printable(c.encoded, true), c.header_decoded) << c.why;
  }
}

}  // namespace
}  // namespace tarvo::mime
