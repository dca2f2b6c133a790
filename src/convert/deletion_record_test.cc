/*
 * Builds lists of RecordedFile in memory, turns them into bytes and back, and compares what comes
 * out with what went in, with no file touched. Damaged bytes, or bytes whose header names another
 * format, must decode to nothing rather than to a shorter or altered list. Lists that decode well
 * but that no run could have written are the business of recordFault, which answers with a phrase
 * the cases compare word for word. The last checks tie the encoder to the limits the header
 * declares, kMostRecordedFiles and largestRecord().
 */
#include "convert/deletion_record.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/earlier_record.h"

namespace loopbak {
namespace {

TEST(DeletionRecord, ReadsBackWhatWasWrittenAndNothingTornOrAltered) {
  // The header line of a record ends at a newline, so a directory or name that itself holds
  // newlines, blanks or a backslash must still come back byte for byte.
  RecordedFile odd{"/dir with blank/\n\\x/", "M\r\n0001", {}};
  odd.stamp.identity = {2049, 1234567};
  odd.stamp.size = 42;
  odd.stamp.modified = {1700000000, 123456789};
  odd.stamp.changed = {1700000001, 5};
  odd.length = 42;
  odd.hash = 0xfedcba9876543210ull;
  odd.lasting = {0x1234567890abcdefull, true, {1600000000, 999999999}};
  // The second entry differs in its flags and has no lasting identity, so a value carried over
  // from the entry before it would show.
  RecordedFile linked = odd;
  linked.name = "A";
  linked.linked = true;
  linked.attachment = true;
  linked.lasting = {};
  const std::string bytes = encodeRecord({odd, linked});
  std::optional<std::vector<RecordedFile>> read = decodeRecord(bytes);
  ASSERT_TRUE(read.has_value());
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[0].directory, odd.directory);
  EXPECT_EQ((*read)[0].name, odd.name);
  EXPECT_EQ((*read)[0].stamp.identity, odd.stamp.identity);
  EXPECT_EQ((*read)[0].stamp.changed.tv_nsec, 5);
  EXPECT_EQ((*read)[0].hash, odd.hash);
  EXPECT_EQ((*read)[0].lasting.fileSystem, odd.lasting.fileSystem);
  EXPECT_TRUE((*read)[0].lasting.born);
  EXPECT_EQ((*read)[0].lasting.birth.tv_nsec, 999999999);
  EXPECT_FALSE((*read)[0].linked);
  EXPECT_TRUE((*read)[1].linked);
  EXPECT_TRUE((*read)[1].attachment);
  EXPECT_FALSE((*read)[1].lasting.born);
  EXPECT_EQ((*read)[1].lasting.fileSystem, 0u);

  // One bit changes and the length stays, so a check of the size alone would let this through.
  std::string flipped = bytes;
  flipped[bytes.size() / 2] ^= 1;
  // In turn: the last byte lost, half lost, nothing written, one bit altered, and the full length
  // in NUL bytes, as a file can read when its size reached the disk and its data did not.
  for (const std::string& torn :
       {bytes.substr(0, bytes.size() - 1), bytes.substr(0, bytes.size() / 2), std::string(),
        flipped, std::string(bytes.size(), '\0')}) {
    EXPECT_FALSE(decodeRecord(torn).has_value()) << torn;
  }
}

// A run writes format 3, whose hashes are XXH3's, and reads the earlier
// formats too, whose hashes are the older one's: each file says which its
// hash is. A checksum of the other hash than the header names is no record.
TEST(DeletionRecord, ReadsEachFormatWithItsOwnHash) {
  RecordedFile message{"/spool/outmsg/", "M", {}};
  message.stamp.identity = {2049, 77};
  message.stamp.size = 12;
  message.length = 12;
  message.hash = 0x0123456789abcdefull;
  message.stagedName = ".loopbak-M.x";
  message.lasting = {0xabcdefull, true, {1600000000, 5}};
  RecordedFile linked{"/bbs/files/", "R.TXT", {}};
  linked.attachment = true;
  linked.linked = true;
  const std::vector<RecordedFile> files = {message, linked};
  const std::string third = encodeRecord(files);
  ASSERT_EQ(third.substr(0, third.find('\n')), "loopbak pending deletions 3");
  for (int format : {3, 2, 1}) {
    SCOPED_TRACE(format);
    // encodeRecord writes format 3 alone, so the bytes of formats 2 and 1 come from the test
    // support.
    const std::string bytes = format == 3 ? third : testing::earlierRecord(files, format);
    std::optional<std::vector<RecordedFile>> read = decodeRecord(bytes);
    ASSERT_TRUE(read.has_value());
    ASSERT_EQ(read->size(), 2u);
    const RecordHash with = format == 3 ? RecordHash::kXxh3 : RecordHash::kOlder;
    for (const RecordedFile& f : *read) EXPECT_EQ(f.hashedWith, with);
    EXPECT_EQ((*read)[0].hash, message.hash);
    EXPECT_EQ((*read)[0].length, 12u);
    EXPECT_EQ((*read)[0].stagedName, message.stagedName);
    EXPECT_EQ((*read)[0].stamp.identity, message.stamp.identity);
    // Format 1 gave no lasting identities.
    EXPECT_EQ((*read)[0].lasting.born, format != 1);
    EXPECT_EQ((*read)[0].lasting.fileSystem, format != 1 ? message.lasting.fileSystem : 0u);
    EXPECT_TRUE((*read)[1].linked);
    EXPECT_TRUE((*read)[1].attachment);
  }
  const std::string second = testing::earlierRecord(files, 2);
  std::string thirdAsSecond = third, secondAsThird = second;
  // The first '3' is the digit that ends the header line, as the assertion on that line showed;
  // nothing else in the record changes.
  thirdAsSecond[thirdAsSecond.find('3')] = '2';
  secondAsThird[secondAsThird.find('2')] = '3';
  EXPECT_FALSE(decodeRecord(thirdAsSecond).has_value());
  EXPECT_FALSE(decodeRecord(secondAsThird).has_value());
}

// What a run writes passes the checks; each kind of forgery is named.
TEST(DeletionRecord, ChecksNameWhatNoRunWrites) {
  RecordedFile message{"/spool/outmsg/", "M", {}};
  message.stagedName = ".loopbak-M.x";
  RecordedFile attached{"/bbs/files/", "R.TXT", {}};
  attached.attachment = true;
  // The unforged pair has to pass, or the faults below could come from the pair itself and not
  // from the forgery.
  EXPECT_EQ(recordFault({message, attached}), "");
  struct Case {
    const char* name;
    // Takes the message first and its attached file second, the order in which recordFault then
    // sees them.
    std::function<void(RecordedFile&, RecordedFile&)> forge;
    std::string fault;
  };
  // Each forgery breaks one rule and keeps the others: the directory with a NUL still begins and
  // ends with "/". The explicit lengths 4 and 3 keep the strings from ending at that NUL.
  const Case cases[] = {
      {"relative", [](RecordedFile& m, RecordedFile&) { m.directory = "outmsg/"; },
       "a directory that is not absolute"},
      {"no separator at its end", [](RecordedFile&, RecordedFile& a) { a.directory = "/bbs"; },
       "a directory that is not absolute"},
      {"NUL", [](RecordedFile& m, RecordedFile&) { m.directory = std::string("/a\0/", 4); },
       "a directory that holds a NUL byte"},
      {"too long",
       [](RecordedFile&, RecordedFile& a) { a.directory = "/" + std::string(PATH_MAX, 'd') + "/"; },
       "a directory too long for a path"},
      {"a path as name", [](RecordedFile& m, RecordedFile&) { m.name = "../x"; },
       "a name that is no single entry of its directory"},
      {"dot dot", [](RecordedFile&, RecordedFile& a) { a.name = ".."; },
       "a name that is no single entry of its directory"},
      {"staged name with a NUL",
       [](RecordedFile& m, RecordedFile&) { m.stagedName = std::string("a\0b", 3); },
       "a name that is no single entry of its directory"},
      {"attached file first", [](RecordedFile& m, RecordedFile& a) { std::swap(m, a); },
       "an attached file that follows no message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh copies for each case, so that no forgery carries over into the next.
    RecordedFile m = message, a = attached;
    c.forge(m, a);
    EXPECT_EQ(recordFault({m, a}), c.fault);
  }
  // More files than a group names is no record; the size bound holds them all.
  std::vector<RecordedFile> many(kMostRecordedFiles + 1, message);
  // The encoder does not refuse 1,025 files; the decoder does. With one fewer, 1,024, the record
  // is read, though all of them are messages: the bound counts files.
  EXPECT_FALSE(decodeRecord(encodeRecord(many)).has_value());
  many.pop_back();
  EXPECT_TRUE(decodeRecord(encodeRecord(many)).has_value());
  // The directory is exactly PATH_MAX bytes long, both separators included, and its 0xff bytes are
  // not printable ASCII, so whatever escaping the encoder applies to them counts towards the size.
  RecordedFile longest{
      "/" + std::string(PATH_MAX - 2, '\xff') + "/", std::string(NAME_MAX, 'n'), {}};
  longest.stagedName = std::string(NAME_MAX, 's');
  // Clears the sign bit of -1, which leaves the largest signed 64-bit value, 9223372036854775807.
  longest.stamp.size = -1 & 0x7fffffffffffffffll;
  EXPECT_LE(encodeRecord(std::vector<RecordedFile>(kMostRecordedFiles, longest)).size(),
            largestRecord());
}

}  // namespace
}  // namespace loopbak
