#include "services/text.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace loopbak {
namespace {

TEST(NumberText, GroupsDigitsByThree) {
  struct Case {
    long long value;
    const char* text;
  };
  const Case cases[] = {{0, "0"},
                        {7, "7"},
                        {999, "999"},
                        {1000, "1,000"},
                        {32767, "32,767"},
                        {40000, "40,000"},
                        {100000, "100,000"},
                        {1234567, "1,234,567"},
                        {-1, "-1"},
                        {-999, "-999"},
                        {-1234, "-1,234"},
                        {-100000, "-100,000"},
                        {LLONG_MAX, "9,223,372,036,854,775,807"},
                        {LLONG_MIN, "-9,223,372,036,854,775,808"}};
  for (const Case& c : cases) EXPECT_EQ(numberText(c.value), c.text) << c.value;
}

TEST(VisibleText, WritesControlBytesAsEscapes) {
  EXPECT_EQ(visibleText("out/Z\x1b[31m.MSG"), "out/Z\\x1b[31m.MSG");
  EXPECT_EQ(visibleText(std::string("a\0b\x7f\r\n", 6)), "a\\x00b\\x7f\\x0d\\x0a");
  // UTF-8 and code page bytes above 127 stay, so names read as they are.
  EXPECT_EQ(visibleText("caf\xc3\xa9 \xe9 C:\\MAIL"), "caf\xc3\xa9 \xe9 C:\\MAIL");
}

TEST(VisibleText, WritesC1ControlsRawOrAsUtf8AsEscapes) {
  struct Case {
    std::string in;
    std::string shown;
  };
  const Case cases[] = {
      {"Z\x9b"
       "2J",
       "Z\\x9b2J"},  // CSI as a raw byte
      {"Z\xc2\x9b"
       "2J",
       "Z\\xc2\\x9b2J"},                                             // CSI as UTF-8 (U+009B)
      {"\xc2\x80\xc2\x9f\xc2\xa0", "\\xc2\\x80\\xc2\\x9f\xc2\xa0"},  // U+00A0 is text
      {"\xe2\x80\x9b", "\xe2\x80\x9b"},                              // 0x9b inside U+201B stays
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},                      // four-byte character stays
      {"\xe2\x80", "\xe2\\x80"},          // cut sequence: the 0x80 stands alone
      {"\xc1\x9b", "\xc1\\x9b"},          // overlong form is no character
      {"\xed\xa0\x80", "\xed\xa0\\x80"},  // surrogate is no character
  };
  for (const Case& c : cases) EXPECT_EQ(visibleText(c.in), c.shown) << c.shown;
}

}  // namespace
}  // namespace loopbak
