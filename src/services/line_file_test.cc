#include "services/line_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>

#include <cerrno>
#include <ostream>
#include <string>
#include <vector>

#include "platform/descriptor.h"
#include "services/content_hash.h"
#include "services/held_file.h"
#include "services/stamp_precision.h"
#include "support/fault_injection.h"
#include "support/scoped_temp_dir.h"

namespace loopbak {
namespace {

using loopbak::testing::readFile;
using loopbak::testing::ScopedTempDir;
using loopbak::testing::writeFile;

class LineFileTest : public ::testing::Test {
 protected:
  // The lines that the message pass would see: readLine while not atEnd.
  static std::vector<std::string> readAll(LineFile& file) {
    std::vector<std::string> lines;
    std::string line;
    while (!file.atEnd()) {
      // When the byte at the position cannot be read, atEnd answers false, so the failure shows up
      // here. The break is needed because a failed read consumes nothing: with a lasting error the
      // loop would never end.
      if (!file.readLine(line)) {
        ADD_FAILURE() << "readLine failed after " << lines.size() << " lines";
        break;
      }
      lines.push_back(line);
    }
    return lines;
  }

  // GoogleTest builds a new fixture object for each test and each table row, so file names such as
  // IN.MSG can be reused without meeting another test's file.
  ScopedTempDir dir_;
};

// The expected lines carry no line ends. The name becomes part of the test's name, so it must be
// unique in the table and made of letters, digits or underscores.
struct ReadCase {
  std::string name;
  std::string content;
  std::vector<std::string> lines;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ReadCase.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class ReadTable : public LineFileTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadTable, ReadsLinesUpToTheEnd) {
  const ReadCase& c = GetParam();
  std::string path = dir_ / "IN.MSG";
  writeFile(path, c.content);
  LineFile file;
  ASSERT_TRUE(file.open(path));
  // The size counts the whole file, including whatever stands behind a Ctrl-Z that ends the text.
  EXPECT_EQ(file.openedStatus().st_size, static_cast<off_t>(c.content.size()));
  EXPECT_EQ(readAll(file), c.lines);
  // Asking again must give the same answer. In CtrlZStartsALine the position stays at 3 of 7
  // bytes, so the end is recognised by the Ctrl-Z there and not by the size.
  EXPECT_TRUE(file.atEnd());
}

const std::string k121(121, 'x');

// The literals are split after \x1a because a hex escape takes in every hex digit that follows,
// and A and B are hex digits.
INSTANTIATE_TEST_SUITE_P(
    Contents, ReadTable,
    ::testing::Values(
        ReadCase{"LastLineWithoutEnd", "AB\r\nC", {"AB", "C"}},
        ReadCase{"EndsInCr", "AB\r\nCD\r", {"AB", "CD"}}, ReadCase{"Empty", "", {}},
        ReadCase{"OnlyCrLf", "\r\n", {""}},
        ReadCase{"EmptyLines", "A\r\n\r\n\r\nB", {"A", "", "", "B"}},
        ReadCase{"CtrlZStartsALine",
                 "A\r\n\x1a"
                 "B\r\n",
                 {"A"}},
        ReadCase{"CtrlZAtStart",
                 "\x1a"
                 "AB",
                 {}},
        ReadCase{"CtrlZInsideALine",
                 "A\x1a"
                 "B\r\n",
                 {"A\x1a"
                  "B"}},
        ReadCase{"LfAlone", "A\nB\r\nC\n", {"A\nB", "C\n"}},
        // A bare CR ends its line and the byte after it starts the next one.
        ReadCase{"BareCr", "A\rB\r\nC\r\rD", {"A", "B", "C", "", "D"}},
        ReadCase{"CrBeforeCtrlZ",
                 "A\r\x1a"
                 "B",
                 {"A"}},
        ReadCase{"Exactly121", k121 + "\r\nnext\r\n", {k121, "next"}},
        ReadCase{"PercentAndTilde", "100%!\r\npay ~65 now %1\r\n", {"100%!", "pay ~65 now %1"}}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return info.param.name; });

// A bare CR ends a line as CR LF does; whoever reads may need to tell them apart.
TEST_F(LineFileTest, TellsHowEachLineEnded) {
  std::string path = dir_ / "ENDS";
  writeFile(path, "A\r\nB\rC\r\r\nD\rE");
  LineFile file;
  ASSERT_TRUE(file.open(path));
  std::vector<LineEnd> ends;
  std::string line;
  while (!file.atEnd() && file.readLine(line)) ends.push_back(file.lineEnd());
  // C's CR is followed by another CR, so C ends in kCr; that second CR and its LF then end an
  // empty line as kCrLf. E runs into the end of the file and has no line end.
  EXPECT_EQ(ends, (std::vector<LineEnd>{LineEnd::kCrLf, LineEnd::kCr, LineEnd::kCr, LineEnd::kCrLf,
                                        LineEnd::kCr, LineEnd::kNone}));
}

TEST_F(LineFileTest, ReadsStopAtTheSizeFoundByOpen) {
  std::string path = dir_ / "IN.MSG";
  writeFile(path, "AB\r\nC\rD");
  LineFile file;
  ASSERT_TRUE(file.open(path));
  std::string line = "junk";
  ASSERT_TRUE(file.readLine(line));
  EXPECT_EQ(line, "AB");
  ASSERT_TRUE(file.readLine(line));
  EXPECT_EQ(line, "C");

  // Bytes added behind the size found by open are not read.
  writeFile(path, "AB\r\nC\rDEF\r\nG\r\n");
  // Reading still ends at offset 7, the length found by open, so D is a last line without an end
  // and the EF now behind it is not joined to it.
  ASSERT_TRUE(file.readLine(line));
  EXPECT_EQ(line, "D");
  EXPECT_TRUE(file.atEnd());
  // A read at the end fails, yet clears its target, so a caller cannot take old text for a line.
  line = "junk";
  EXPECT_FALSE(file.readLine(line));
  EXPECT_EQ(line, "");
  EXPECT_TRUE(file.atEnd());
}

// The pieces in which a line file delivers its content.
struct Piece {
  size_t size;
  bool complete;
  bool operator==(const Piece&) const = default;
};

void PrintTo(const Piece& p, std::ostream* os) {
  *os << "{" << p.size << (p.complete ? ", complete}" : ", partial}");
}

TEST_F(LineFileTest, LongLinesComeInPiecesThatJoinToTheLine) {
  const size_t limit = kLineLimit;
  std::string a(limit, 'a');
  std::string b(limit + 1, 'b');
  std::string c(2 * limit, 'c');
  std::string d(limit - 1,
                'd');  // its CR is the last byte of a buffer, its LF the first of the next
  // Digits among the b's make a lost, repeated or shifted byte at a piece boundary visible in the
  // joined text.
  for (size_t i = 0; i < b.size(); i += 97) b[i] = static_cast<char>('0' + i % 10);
  std::string content = a + "\r\n" + b + "\r\n" + c + "\r\n" + "X\r\n" + d + "\r\nY";
  std::string path = dir_ / "LONG.MSG";
  writeFile(path, content);

  LineFile file;
  ASSERT_TRUE(file.open(path));
  std::vector<Piece> pieces;
  std::string joined;
  std::string piece;
  bool complete = false;
  while (!file.atEnd()) {
    ASSERT_TRUE(file.readLine(piece, &complete));
    pieces.push_back({piece.size(), complete});
    joined += piece;
    if (complete) joined += "|";
  }
  // A line of exactly kLineLimit bytes is complete, since readLine looks one byte further and
  // finds the CR. One byte more gives a full partial piece and a piece of 1; twice the limit gives
  // two full pieces, the second complete.
  EXPECT_EQ(pieces, (std::vector<Piece>{{limit, true},
                                        {limit, false},
                                        {1, true},
                                        {limit, false},
                                        {limit, true},
                                        {1, true},
                                        {limit - 1, true},
                                        {1, true}}));
  EXPECT_EQ(joined, a + "|" + b + "|" + c + "|X|" + d + "|Y|");
}

TEST_F(LineFileTest, LineWithoutEndReadsInBoundedPiecesWithFewSystemReads) {
  const size_t total = 5 * 1024 * 1024 + 12345;
  std::string content(total, 'z');
  for (size_t i = 0; i < total; i += 4099) content[i] = static_cast<char>('A' + i % 26);
  std::string path = dir_ / "HUGE.MSG";
  writeFile(path, content);

  LineFile file;
  ASSERT_TRUE(file.open(path));
  // A fault that never strikes only counts the calls.
  sys::ScopedFault counter({sys::Call::kRead, 1L << 40, EIO});
  std::string piece;
  bool complete = false;
  size_t offset = 0;
  size_t count = 0;
  // The loop ends by the failure that readLine gives once the position reaches the size.
  while (file.readLine(piece, &complete)) {
    ++count;
    ASSERT_LE(piece.size(), kLineLimit);
    ASSERT_EQ(piece, content.substr(offset, piece.size())) << "piece " << count;
    offset += piece.size();
    EXPECT_EQ(complete, offset == total) << "piece " << count;
  }
  EXPECT_EQ(offset, total);
  // The total is 80 full pieces and 12345 bytes, so 81 pieces are expected and at most 80 + 81 + 2
  // = 163 reads.
  EXPECT_EQ(count, (total + kLineLimit - 1) / kLineLimit);
  EXPECT_LE(sys::callsSeen(sys::Call::kRead),
            static_cast<long>(total / kReadBufferSize + count + 2));
}

TEST_F(LineFileTest, ReadFailureKeepsThePosition) {
  std::string path = dir_ / "IN.MSG";
  std::string longLine(70000, 'L');
  writeFile(path, "A\r\n" + longLine + "\r\nB\r\n");
  LineFile file;
  ASSERT_TRUE(file.open(path));
  std::string line = "junk";
  {
    sys::ScopedFault fault({sys::Call::kRead, 1, EIO});
    EXPECT_FALSE(file.readLine(line));
    EXPECT_EQ(line, "");
    EXPECT_EQ(file.failure().error(), EIO);
  }
  // The retry succeeds while failure() still holds EIO, as only open resets it.
  ASSERT_TRUE(file.readLine(line));
  EXPECT_EQ(line, "A");
  {
    // The line runs past what the first read brought in: the second read fails.
    sys::ScopedFault fault({sys::Call::kRead, 1, EIO});
    // The buffer ends at offset 65536 and the line starts at 3, so 65533 bytes are already in the
    // target when the read fails, and they must be cleared again.
    bool complete = true;
    EXPECT_FALSE(file.readLine(line, &complete));
    EXPECT_TRUE(sys::faultStruck());
    EXPECT_EQ(line, "");
  }
  EXPECT_EQ(readAll(file), (std::vector<std::string>{std::string(kLineLimit, 'L'),
                                                     std::string(70000 - kLineLimit, 'L'), "B"}));
}

TEST_F(LineFileTest, AtEndLetsTheReadReportAFailure) {
  std::string path = dir_ / "IN.MSG";
  writeFile(path, "A\r\n");
  LineFile file;
  ASSERT_TRUE(file.open(path));
  std::string line;
  {
    // The fault has to strike twice: a failed load buffers nothing, so atEnd and readLine each go
    // to the system.
    sys::ScopedFault fault({sys::Call::kRead, 0, EIO});
    EXPECT_FALSE(file.atEnd());
    EXPECT_FALSE(file.readLine(line));
  }
  // Nothing was consumed: the line is there once the reads work.
  EXPECT_EQ(readAll(file), std::vector<std::string>{"A"});
}

TEST_F(LineFileTest, OpensOnlyRegularFiles) {
  ASSERT_EQ(mkdir((dir_ / "SUB").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo((dir_ / "FIFO").c_str(), 0644), 0);
  // A FIFO must not block the open: nothing writes to it.
  for (const std::string& path : {std::string(), dir_ / "SUB", dir_ / "FIFO", dir_ / "MISSING"}) {
    LineFile file;
    EXPECT_FALSE(file.open(path)) << "'" << path << "'";
    EXPECT_FALSE(file.isOpen());
    EXPECT_NE(file.failure().error(), 0);
  }
  LineFile file;
  EXPECT_FALSE(file.open(dir_ / "MISSING"));
  EXPECT_EQ(file.failure().error(), ENOENT);
  // The same record opens at once after a failure.
  writeFile(dir_ / "MISSING", "x\r\n");
  ASSERT_TRUE(file.open(dir_ / "MISSING"));
  EXPECT_EQ(file.failure().error(), 0);
  EXPECT_EQ(readAll(file), std::vector<std::string>{"x"});
}

TEST_F(LineFileTest, OpenOfAnOpenFileFailsAndLeavesItUsable) {
  std::string path = dir_ / "IN.MSG";
  writeFile(path, "A\r\nB\r\n");
  std::string other = dir_ / "OTHER";
  writeFile(other, "keep");
  LineFile file;
  ASSERT_TRUE(file.open(path));
  std::string line;
  ASSERT_TRUE(file.readLine(line));
  EXPECT_FALSE(file.open(other));
  EXPECT_TRUE(file.isOpen());
  // OTHER holds 4 bytes, so 6 shows that the refused open left the first file's status alone; the
  // position is kept too, and B comes next.
  EXPECT_EQ(file.openedStatus().st_size, 6);
  EXPECT_EQ(readAll(file), std::vector<std::string>{"B"});
}

// The hash covers every byte read unless a lease taken after the open and
// stamps that show every change vouch for a file longer than one buffer; a
// hold without a lease gives its own hash of every byte, which is taken as
// it is rather than taken again. The bytes read are the same either way.
TEST_F(LineFileTest, HashesWhatNeitherALeaseNorAStampVouchesFor) {
  Descriptor directory(::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_TRUE(directory.valid());
  // More than one read's worth.
  const std::string body = std::string(40000, 'x') + "\r\n";
  writeFile(dir_ / "IN.MSG", "To: @ALICE\r\n\r\n" + body + body + body);
  writeFile(dir_ / "SHORT.MSG", "To: @ALICE\r\n\r\n" + body);
  struct stat info {};
  ASSERT_EQ(::stat(dir_.path().c_str(), &info), 0);
  const bool fineStamps = stampsShowEveryChange(directory.get(), info.st_dev);

  enum class Hold { kNone, kLeased, kLeasedEarlier, kNoTmpFile, kUnleased };
  const struct {
    const char* name;
    const char* file;
    Hold hold;
    bool hashed;
  } kCases[] = {
      {"no hold", "IN.MSG", Hold::kNone, true},
      {"leased", "IN.MSG", Hold::kLeased, !fineStamps},
      // Hashed for less than a probe costs.
      {"leased, one buffer long", "SHORT.MSG", Hold::kLeased, true},
      // A lease told before the open speaks not for the file opened after.
      {"leased before the open", "IN.MSG", Hold::kLeasedEarlier, true},
      // Stamps that cannot be measured are taken for one-tick stamps.
      {"leased, stamps not measured", "IN.MSG", Hold::kNoTmpFile, true},
      {"held without a lease", "IN.MSG", Hold::kUnleased, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = readFile(dir_ / c.file);
    // A hold's hash of its own, so that one taken again while reading shows.
    const uint64_t holdHash = fastHashOf(bytes) ^ 1;
    const uint64_t expected = c.hold == Hold::kUnleased ? holdHash : fastHashOf(bytes);
    LineFile file;
    if (c.hold == Hold::kLeasedEarlier) file.heldAs({true, 0, 0});
    ASSERT_TRUE(file.open(c.file, directory.get()));
    if (c.hold == Hold::kLeased || c.hold == Hold::kNoTmpFile) {
      ReadHold hold;
      ASSERT_TRUE(holdForReading(file.descriptor(), file.openedStatus().st_size, &hold));
      ASSERT_TRUE(hold.leased) << "the file system of " << dir_.path() << " gives no leases";
      file.heldAs(hold);
    }
    if (c.hold == Hold::kUnleased) {
      file.heldAs({false, holdHash, file.openedStatus().st_size});
    }
    std::vector<std::string> lines;
    if (c.hold == Hold::kNoTmpFile) {
      sys::ScopedFault refused({sys::Call::kOpen, 1, EOPNOTSUPP});
      lines = readAll(file);
    } else {
      lines = readAll(file);
    }
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.back().size(), 40000u);
    EXPECT_EQ(file.bytesRead(), c.hashed ? bytes.size() : 0u);
    EXPECT_EQ(file.hashOfBytesRead(), c.hashed ? expected : fastHashOf({}));
  }
}

}  // namespace
}  // namespace loopbak
