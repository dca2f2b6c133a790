#include "platform/ascii_case.h"

#include <gtest/gtest.h>

#include <string>

namespace loopbak {
namespace {

TEST(AsciiCase, ChangesOnlyTheLettersAToZ) {
  EXPECT_EQ(upperAscii("gateway-1 x"), "GATEWAY-1 X");
  EXPECT_EQ(lowerAscii("GATEWAY-1 X"), "gateway-1 x");
  // The bytes beside the letters, and those a Latin-1 locale would fold.
  EXPECT_EQ(upperAscii("az{`@[\x84\xe1\xff"), "AZ{`@[\x84\xe1\xff");
  EXPECT_EQ(lowerAscii("AZ{`@[\xc4\xc1\xdf"), "az{`@[\xc4\xc1\xdf");
  EXPECT_EQ(upperAscii(std::string(70000, 'q')), std::string(70000, 'Q'));
  // A gateway name is data: its references and escapes stay as they are.
  EXPECT_EQ(upperAscii("100%! pay ~65 now %1 %%f"), "100%! PAY ~65 NOW %1 %%F");
  EXPECT_EQ(upperAscii(std::string("a\0b", 3)), std::string("A\0B", 3));
  for (int byte = 0; byte < 256; ++byte) {
    const char c = static_cast<char>(byte);
    EXPECT_EQ(isAsciiLetter(c), toUpperAscii(c) != toLowerAscii(c)) << byte;
  }
}

TEST(AsciiCase, EqualIgnoringCaseFoldsLettersOnly) {
  struct Case {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"Report.Txt", "REPORT.TXT", true},
      {"", "", true},
      {"a", "ab", false},
      {"\xC4rger", "\xC4RGER", true},
      {"\xC4rger", "\xE4rger", false},  // no case above 127
      {"@", "`", false},                // a byte and the same byte with 0x20 set
      {"[", "{", false},
      {std::string("A\0", 2), std::string("a\0", 2), true},
      {std::string("A\0", 2), std::string("a\x20", 2), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(equalIgnoringCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(equalIgnoringCase(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

}  // namespace
}  // namespace loopbak
