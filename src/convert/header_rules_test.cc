/*
 * Checks how HeaderRules rewrites single lines, both by the text left in the line and by the
 * LineRule returned. A table of cases runs through one parameterized test with the gateway name
 * BBSGATE. Two further tests cover what the table cannot show: when the date is asked for, and how
 * a very long gateway name is matched.
 */
#include "convert/header_rules.h"

#include <gtest/gtest.h>

#include <string>

#include "support/case_name.h"

namespace loopbak {
namespace {

// One line before and after the rules, with the result expected. For an attachment line `out`
// equals `in`, since the rule only reports it.
struct RuleCase {
  std::string in;
  std::string out;
  LineRule rule;
};

class HeaderRulesTest : public ::testing::TestWithParam<RuleCase> {};

TEST_P(HeaderRulesTest, RewritesByteForByte) {
  HeaderRules rules("BBSGATE");
  // rewriteLine changes its argument in place, so it works on a copy of the parameter.
  std::string line = GetParam().in;
  LineRule rule =
      rules.rewriteLine(line, [] { return std::string("Date: 03-05-1995 at 09:07:04"); });
  EXPECT_EQ(rule, GetParam().rule);
  EXPECT_EQ(line, GetParam().out);
}

const LineRule kSame = LineRule::kUnchanged;
const LineRule kNew = LineRule::kRewritten;

// The near misses show that whole-line rules need an exact match: a trailing space or small
// letters leave "SMF-70" alone. The "From: " rule drops the last character whatever it is, so a
// space after the "}" is lost and the "}" stays, giving "From: @SYSOP}". With "X" alone after the
// prefix nothing is left, giving "From: @". The last case passes explicit lengths, 9 and 16 bytes,
// because its NUL would otherwise end the string early.
INSTANTIATE_TEST_SUITE_P(
    Lines, HeaderRulesTest,
    ::testing::Values(
        RuleCase{"SMF-70", "Date: 03-05-1995 at 09:07:04", kNew},
        RuleCase{"SMF-70 ", "SMF-70 ", kSame}, RuleCase{"smf-70", "smf-70", kSame},
        RuleCase{"MCB-Type: 1", "Type: 1", kNew}, RuleCase{"MCB-Type: 2", "MCB-Type: 2", kSame},
        RuleCase{"MCB-options: NNYNPNP", "RRN: N", kNew},
        RuleCase{"MCB-options: NYYNPNP", "RRN: Y", kNew},
        RuleCase{"MCB-options: NNYNPNQ", "MCB-options: NNYNPNQ", kSame},
        RuleCase{"To: @SMITH", "To: {MBBS: SMITH}", kNew}, RuleCase{"To: @", "To: {MBBS: }", kNew},
        RuleCase{"To: @J. DOE ", "To: {MBBS: J. DOE }", kNew},
        RuleCase{"To: SMITH", "To: SMITH", kSame},
        RuleCase{"From: MBBS@BBSGATE {MBBS: SYSOP}", "From: @SYSOP", kNew},
        RuleCase{"From: MBBS@BBSGATE {MBBS: JONES@SALES}", "From: JONES@SALES", kNew},
        RuleCase{"From: MBBS@BBSGATE {MBBS: SYSOP} ", "From: @SYSOP}", kNew},
        RuleCase{"From: MBBS@BBSGATE {MBBS: ", "From: @", kNew},
        RuleCase{"From: MBBS@BBSGATE {MBBS: X", "From: @", kNew},
        RuleCase{"From: MBBS@bbsgate {MBBS: SYSOP}", "From: MBBS@bbsgate {MBBS: SYSOP}", kSame},
        RuleCase{"From: MBBS@OTHER {MBBS: SYSOP}", "From: MBBS@OTHER {MBBS: SYSOP}", kSame},
        RuleCase{"Attachment-name: C:\\BBS\\REPORT.TXT", "Attachment-name: C:\\BBS\\REPORT.TXT",
                 LineRule::kAttachment},
        RuleCase{"Attachment-name: ", "Attachment-name: ", LineRule::kAttachment},
        RuleCase{"Attachment-name:", "Attachment-name:", kSame}, RuleCase{"100%!", "100%!", kSame},
        RuleCase{"pay ~65 now", "pay ~65 now", kSame}, RuleCase{"", "", kSame},
        RuleCase{std::string("To: @A\0B\xE9", 9), std::string("To: {MBBS: A\0B\xE9}", 16), kNew}),
    [](const auto& info) { return loopbak::testing::caseName(info.index, info.param.in); });

TEST(HeaderRules, AsksForTheDateOnlyForTheFormatLine) {
  HeaderRules rules("G");
  int asked = 0;
  auto date = [&] {
    ++asked;
    return std::string("Date: x");
  };
  std::string line = "To: @X";
  rules.rewriteLine(line, date);
  // A line rewritten by another rule must not cost a call for the date.
  EXPECT_EQ(asked, 0);
  line = "SMF-70";
  rules.rewriteLine(line, date);
  EXPECT_EQ(asked, 1);
}

// The whole gateway name is part of the prefix: a long one matches only
// itself, not a shorter or longer one.
TEST(HeaderRules, LongGatewayNameMatchesNoShortLine) {
  const std::string gateway(200, 'G');
  HeaderRules rules(gateway);
  auto noDate = [] { return std::string(); };
  // Far shorter than the prefix, so the length test rejects it before any bytes are compared.
  std::string line = "From: MBBS@GGG {MBBS: SYSOP}";
  EXPECT_EQ(rules.rewriteLine(line, noDate), LineRule::kUnchanged);
  // 199 letters: the space comes where the prefix still has its last G.
  line = "From: MBBS@" + gateway.substr(1) + " {MBBS: SYSOP}";
  EXPECT_EQ(rules.rewriteLine(line, noDate), LineRule::kUnchanged);
  // 201 letters: a G stands where the prefix has its space.
  line = "From: MBBS@" + gateway + "G {MBBS: SYSOP}";
  EXPECT_EQ(rules.rewriteLine(line, noDate), LineRule::kUnchanged);
  line = "From: MBBS@" + gateway + " {MBBS: SYSOP}";
  EXPECT_EQ(rules.rewriteLine(line, noDate), LineRule::kRewritten);
  EXPECT_EQ(line, "From: @SYSOP");
}

}  // namespace
}  // namespace loopbak
