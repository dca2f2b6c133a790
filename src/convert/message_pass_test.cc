#include "convert/message_pass.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "services/line_file.h"
#include "support/scoped_temp_dir.h"
#include "support/spool.h"

namespace loopbak {
namespace {

using testing::readFile;
using testing::writeFile;

constexpr std::string_view kDateLine = "Date: 03-05-1995 at 09:07:04";

// What the pass writes when every line goes through the rules one by one.
std::string lineByLine(const std::string& path, const HeaderRules& rules) {
  LineFile input;
  EXPECT_TRUE(input.open(path));
  std::string out = "NDN: Y\r\n";
  bool inLongLine = false;
  std::string line;
  while (!input.atEnd()) {
    bool complete = true;
    EXPECT_TRUE(input.readLine(line, &complete));
    if (complete && !inLongLine) {
      rules.rewriteLine(line, [] { return std::string(kDateLine); });
    }
    out += line;
    if (complete) out += "\r\n";
    inLongLine = !complete;
  }
  return out;
}

// Plain lines of 100 bytes with CR LF, `count` of them.
std::string plainLines(int count) {
  std::string lines;
  for (int i = 0; i < count; ++i)
    lines += std::string(98, static_cast<char>('a' + i % 26)) + "\r\n";
  return lines;
}

// Lines of every kind in a random order: rule lines, empty lines, bare CRs,
// lone LFs, over-long lines, and a Ctrl-Z late in the file.
std::string mixedLines(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  const std::vector<std::string> starts = {
      "To: @", "MCB-Type: 1", "From: MBBS@GW {MBBS: X}", "Attach", "M", "T", "x", "\n", "", "\x1a"};
  const std::vector<std::string> ends = {"\r\n", "\r\n", "\r\n", "\r", "\n"};
  std::string text;
  while (text.size() < size) {
    std::string start = starts[random() % starts.size()];
    // A Ctrl-Z first in a line would end the text at once: put it inside.
    if (start == "\x1a") start = "y\x1a";
    text += start;
    size_t length = random() % 8 == 0 ? random() % 70000 : random() % 120;
    for (size_t i = 0; i < length; ++i) text.push_back(static_cast<char>('a' + random() % 26));
    text += ends[random() % ends.size()];
  }
  return text + "\x1a" + "after the end\r\n";
}

struct ScanCase {
  const char* name;
  std::string outbound;
};

class InPlaceScan : public ::testing::TestWithParam<ScanCase> {};

// The pass takes runs of plain lines straight from its read buffer; what it
// writes is the same, byte for byte, as going line by line.
TEST_P(InPlaceScan, WritesWhatLineByLineWrites) {
  testing::Spool spool;
  std::string source = spool.outmsg + "M";
  writeFile(source, GetParam().outbound);
  testing::WorkingScreen working;
  Diagnostics diagnostics;
  HeaderRules rules("GW");
  loopbak::Spool directories = loopbak::Spool::forRun(spool.outmsg, spool.inmsg);
  PassContext context{&directories, &rules, &working.screen, &diagnostics};
  std::optional<PendingMessage> message = MessagePass(context, "M").run();
  ASSERT_TRUE(message.has_value());
  ASSERT_TRUE(message->inbound.publish());
  std::string expected = lineByLine(source, rules);
  std::string written = readFile(spool.inmsg + "M");
  ASSERT_EQ(written.size(), expected.size());
  EXPECT_TRUE(written == expected)
      << "first difference at "
      << std::mismatch(written.begin(), written.end(), expected.begin()).first - written.begin();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InPlaceScan,
    ::testing::Values(
        // 655 lines of 100 bytes, then a line whose CR is the buffer's last byte.
        ScanCase{"CrLfSplitAcrossReads", plainLines(655) + std::string(35, 'b') + "\r\nTo: @X\r\n"},
        ScanCase{"BareCrLastInTheBuffer",
                 plainLines(655) + std::string(35, 'b') + "\rTo: @X\r\nplain\r\n"},
        ScanCase{"CrLastInTheFile", plainLines(3) + "tail\r"},
        // A rule line whose first byte ends the buffer, and lines that begin
        // as a rule's do but are no rule line.
        ScanCase{"RuleLineFirstByteLastInTheBuffer",
                 plainLines(655) + std::string(33, 'b') + "\r\nTo: @X\r\nplain\r\n"},
        ScanCase{"RuleLikeLineFirstByteLastInTheBuffer",
                 plainLines(655) + std::string(33, 'b') + "\r\nTx: @X\r\nTo: @Y\r\n"},
        ScanCase{"LinesThatBeginAsRulesDoNot",
                 "T\r\nTx\r\nTo: @A\r\nAt noon\r\nAttach\r\nS\r\nSMF-7\r\n"
                 "MCB-Type: 1\r\nMCB-Type: 12\r\nTo: \r\nMx\r\n"
                 "From: MBBS@GW {MBBS: X}\r\nFrom: MBBS@GW\r\nFr\r\nF\r\n\r\nTo: @B\r\n"},
        ScanCase{"RuleLineAcrossReads",
                 plainLines(655) + std::string(30, 'b') + "\r\nTo: @X\r\nplain\r\n"},
        ScanCase{"CtrlZAfterABareCr",
                 "plain\r\nfirst\r\x1a"
                 "after\r\n"},
        ScanCase{"CtrlZAfterPlainLines", plainLines(5) + "\x1a" + plainLines(5)},
        ScanCase{"CtrlZFirstInTheSecondBuffer",
                 plainLines(655) + std::string(34, 'b') + "\r\n\x1aX\r\n"},
        ScanCase{"LineOf64KiBAndOne", std::string(65537, 'q') + "\r\nTo: @Y\r\nplain\r\n"},
        ScanCase{"LineOf64KiBThenARuleLine",
                 "plain\r\n" + std::string(65536, 'q') + "To: @Y\r\nTo: @Z\r\n"},
        ScanCase{"LinesJustUnderTheBuffer",
                 std::string(65534, 'q') + "\r\n" + std::string(65533, 'r') + "\r\nTo: @Z\r\n"},
        ScanCase{"EmptyLinesEndTheHeader", "plain\r\n\r\n\r\nTo: @Z\r\nMCB-Type: 1\r\n\r\n"},
        // Only the header's attachment lines move files.
        ScanCase{"EmptyLineBeforeABodyAttachmentLine", "plain\r\n\r\nAttachment-name: NOFILE\r\n"},
        ScanCase{"LastLineWithoutEnd", plainLines(700) + "no end"},
        ScanCase{"LoneLfsInsideAndFirst", "a\nb\r\n\nTo: @X\r\n\n\r\nc\r\n"},
        ScanCase{"MixedLines", mixedLines(3 << 20, 12)},
        ScanCase{"OtherMixedLines", mixedLines(1 << 20, 99)}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace loopbak
