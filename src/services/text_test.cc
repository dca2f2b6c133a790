#include "services/text.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "support/case_name.h"

namespace loopbak {
namespace {

ExpandContext sampleContext() {
  ExpandContext context;
  context.words = {"/usr/bin/loopbak", "C:\\MHS\\OUTMSG", "D:\\X"};
  // PATHX comes first, so a name must end where the entry's name does; the
  // second PATH shows that the first match wins.
  context.environment = {"PATHX=wrong", "PATH=/bin:/usr/bin", "Mixed_Case=mc", "EMPTY=",
                         "=C:=C:\\",    "path=second",        "{X=brace"};
  return context;
}

struct ExpandCase {
  std::string source;
  bool escapes;
  std::string expected;
};

// Control bytes show as \xNN, so that test names stay printable.
void PrintTo(const ExpandCase& c, std::ostream* os) {
  *os << "'";
  for (unsigned char byte : c.source) {
    if (byte < 32 || byte > 126) {
      const char* digits = "0123456789abcdef";
      *os << "\\x" << digits[byte >> 4] << digits[byte & 15];
    } else {
      *os << byte;
    }
  }
  *os << "' escapes " << (c.escapes ? "on" : "off");
}

class ExpandTable : public ::testing::TestWithParam<ExpandCase> {};

TEST_P(ExpandTable, Expands) {
  const ExpandCase& c = GetParam();
  EXPECT_EQ(expand(c.source, c.escapes, sampleContext()), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    References, ExpandTable,
    ::testing::Values(
        ExpandCase{"%1", false, "C:\\MHS\\OUTMSG"}, ExpandCase{"[%2]", false, "[D:\\X]"},
        ExpandCase{"%0", false, "/usr/bin/loopbak"}, ExpandCase{"a%3b%9c", false, "abc"},
        ExpandCase{"%1%2", true, "C:\\MHS\\OUTMSGD:\\X"}, ExpandCase{"50% off", false, "50% off"},
        ExpandCase{"100%", false, "100%"}, ExpandCase{"100%", true, "100%"},
        ExpandCase{"ABC%X", false, "ABC"}, ExpandCase{"ABC%X Y Z", true, "ABC"},
        ExpandCase{"A%NOSUCHNAME%B", false, "AB"}, ExpandCase{"<%path%>", false, "</bin:/usr/bin>"},
        ExpandCase{"<%PATH=%>", false, "</bin:/usr/bin>"}, ExpandCase{"<%PAT%>", false, "<>"},
        ExpandCase{"<%mixed_case%>", false, "<mc>"}, ExpandCase{"<%EMPTY%>", false, "<>"},
        // Bit 5 is ignored for every byte, not only for letters: "[" meets "{".
        ExpandCase{"<%[x%>", false, "<brace>"}, ExpandCase{"<%=%>", false, "<C:=C:\\>"},
        // A CR before the closing sign ends the expansion like the source's end.
        ExpandCase{"AB%PATH\r%CD", false, "AB"},
        // Without a loop value the double sign goes and the next byte is plain.
        ExpandCase{"%%f", false, "f"}, ExpandCase{"x%%", false, "x"},
        ExpandCase{"%%%1", false, "%1"}, ExpandCase{std::string("ab\0%1", 5), false, "ab"}),
    [](const auto& info) { return loopbak::testing::caseName(info.index, info.param.source); });

INSTANTIATE_TEST_SUITE_P(
    Escapes, ExpandTable,
    ::testing::Values(ExpandCase{"~65", true, "A"}, ExpandCase{"~321", true, "A"},
                      ExpandCase{"~65B", true, "AB"}, ExpandCase{"~65~66", true, "AB"},
                      ExpandCase{"X~0Y", true, "X"}, ExpandCase{"X~256Y", true, "X"},
                      // Codes are taken modulo 256 however many digits there are.
                      ExpandCase{"~99999999999999999999999", true, "\xff"},
                      ExpandCase{"~0332", true, "L"}, ExpandCase{"~<red>", true, "~<red>"},
                      ExpandCase{"~~", true, "~"}, ExpandCase{"~%1", true, "%1"},
                      ExpandCase{"~%%f", true, "%"}, ExpandCase{"end~", true, "end"},
                      ExpandCase{"~%1", false, "~%1"}, ExpandCase{"~65", false, "~65"},
                      ExpandCase{"~~%1", false, "~~C:\\MHS\\OUTMSG"},
                      ExpandCase{"end~", false, "end~"}, ExpandCase{"~<red>", false, "~<red>"}),
    [](const auto& info) { return loopbak::testing::caseName(info.index, info.param.source); });

TEST(Expand, InsertsValuesWithoutLengthCuts) {
  ExpandContext context;
  std::string longValue(150, 'v');
  std::string longWord(300, 'w');
  context.words = {"prog", longWord};
  context.environment = {"LONG=" + longValue};
  std::string result = expand(std::string(200, 'a') + "%LONG%%1", true, context);
  EXPECT_EQ(result, std::string(200, 'a') + longValue + longWord);
}

TEST(Expand, InsertedValuesAreNotExpandedAgain) {
  ExpandContext context;
  context.words = {"prog", "%2~65", "never"};
  context.loopValue = "100%!";
  context.environment = {"V=%1"};
  EXPECT_EQ(expand("%1|%%f|%V%", true, context), "%2~65|100%!|%1");
}

TEST(ProcessContext, TakesArgumentsAsWordsAndSkipsEmptyOnes) {
  const char* argv[] = {"/opt/loopbak", "out dir", "", "in", "GW", nullptr};
  const char* envp[] = {"HOME=/root", "TERM=dumb", nullptr};
  ExpandContext context = processContext(5, argv, envp);
  EXPECT_EQ(context.words, (std::vector<std::string>{"/opt/loopbak", "out dir", "in", "GW"}));
  EXPECT_EQ(context.environment, (std::vector<std::string>{"HOME=/root", "TERM=dumb"}));
  EXPECT_FALSE(context.loopValue.has_value());
  EXPECT_EQ(expand("%1|%3|%4|%term%", false, context), "out dir|GW||dumb");
}

TEST(ProcessContext, WithoutEnvironmentReferencesGiveNothing) {
  const char* argv[] = {"", nullptr};
  ExpandContext context = processContext(1, argv, nullptr);
  EXPECT_EQ(context.words, std::vector<std::string>{""});
  EXPECT_TRUE(context.environment.empty());
  EXPECT_EQ(expand("a%HOME%b%0c", true, context), "abc");
}

TEST(Upper, ChangesOnlyAtoZ) {
  EXPECT_EQ(upper("gateway-1 x"), "GATEWAY-1 X");
  EXPECT_EQ(upper("az{`@\x84\xe1"), "AZ{`@\x84\xe1");
  EXPECT_EQ(upper(std::string(70000, 'q')), std::string(70000, 'Q'));
  // A gateway name is data: its references and escapes stay as they are.
  EXPECT_EQ(upper("100%! pay ~65 now %1 %%f"), "100%! PAY ~65 NOW %1 %%F");
}

}  // namespace
}  // namespace loopbak

namespace loopbak {
namespace {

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
