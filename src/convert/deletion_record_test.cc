#include "convert/deletion_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace loopbak {
namespace {

TEST(DeletionRecord, ReadsBackWhatWasWrittenAndNothingTornOrAltered) {
  RecordedFile odd{"/dir with blank/\n\\x/", "M\r\n0001", {}};
  odd.stamp.identity = {2049, 1234567};
  odd.stamp.size = 42;
  odd.stamp.modified = {1700000000, 123456789};
  odd.stamp.changed = {1700000001, 5};
  odd.length = 42;
  odd.hash = 0xfedcba9876543210ull;
  RecordedFile linked = odd;
  linked.name = "A";
  linked.linked = true;
  linked.attachment = true;
  const std::string bytes = encodeRecord({odd, linked});
  std::optional<std::vector<RecordedFile>> read = decodeRecord(bytes);
  ASSERT_TRUE(read.has_value());
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[0].directory, odd.directory);
  EXPECT_EQ((*read)[0].name, odd.name);
  EXPECT_EQ((*read)[0].stamp.identity, odd.stamp.identity);
  EXPECT_EQ((*read)[0].stamp.changed.tv_nsec, 5);
  EXPECT_EQ((*read)[0].hash, odd.hash);
  EXPECT_FALSE((*read)[0].linked);
  EXPECT_TRUE((*read)[1].linked);
  EXPECT_TRUE((*read)[1].attachment);

  std::string flipped = bytes;
  flipped[bytes.size() / 2] ^= 1;
  for (const std::string& torn :
       {bytes.substr(0, bytes.size() - 1), bytes.substr(0, bytes.size() / 2), std::string(),
        flipped, std::string(bytes.size(), '\0')}) {
    EXPECT_FALSE(decodeRecord(torn).has_value()) << torn;
  }
}

}  // namespace
}  // namespace loopbak
