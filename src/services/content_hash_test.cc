#include "services/content_hash.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <xxhash.h>

#include <string>

#include "platform/descriptor.h"
#include "support/scoped_temp_dir.h"

namespace loopbak {
namespace {

using testing::ScopedTempDir;
using testing::writeFile;

// Bytes that vary, so that a block taken twice or out of order shows.
std::string bytesOf(size_t size) {
  std::string out(size, '\0');
  uint32_t x = 12345;
  for (char& c : out) c = static_cast<char>((x = x * 1103515245 + 12345) >> 16);
  return out;
}

// Sizes about the 64 KiB reads and the 32-byte blocks.
constexpr size_t kSizes[] = {0, 1, 31, 32, 33, 65535, 65536, 65537, 200003};

TEST(ContentHash, FilesHashAsTheirBytesInOnePiece) {
  ScopedTempDir dir;
  for (size_t size : kSizes) {
    SCOPED_TRACE(size);
    const std::string bytes = bytesOf(size);
    writeFile(dir / "F", bytes);
    Descriptor fd(::open((dir / "F").c_str(), O_RDONLY));
    ASSERT_TRUE(fd.valid());
    EXPECT_EQ(fastHashOfFile(fd.get(), static_cast<off_t>(size)),
              XXH3_64bits(bytes.data(), bytes.size()));
    ContentHash whole;
    whole.add(bytes);
    EXPECT_EQ(hashOfFile(fd.get(), static_cast<off_t>(size)), whole.value());
    // A file shorter than asked gives no hash.
    EXPECT_EQ(fastHashOfFile(fd.get(), static_cast<off_t>(size) + 1), std::nullopt);
    EXPECT_EQ(hashOfFile(fd.get(), static_cast<off_t>(size) + 1), std::nullopt);
  }
}

TEST(ContentHash, PiecesHashAsTheWhole) {
  const std::string bytes = bytesOf(1000);
  ContentHash whole;
  whole.add(bytes);
  FastHash reused;
  reused.add("bytes of another file");
  for (size_t piece : {1, 7, 31, 32, 33, 999}) {
    SCOPED_TRACE(piece);
    ContentHash pieces;
    reused.reset();
    for (size_t at = 0; at < bytes.size(); at += piece) {
      pieces.add(std::string_view(bytes).substr(at, piece));
      reused.add(std::string_view(bytes).substr(at, piece));
    }
    EXPECT_EQ(pieces.value(), whole.value());
    EXPECT_EQ(reused.value(), XXH3_64bits(bytes.data(), bytes.size()));
  }
  EXPECT_EQ(FastHash().value(), fastHashOf({}));
}

// Records written by earlier runs hold these values; a run that hashed the
// same bytes to another value would take such a record for a torn one and
// deliver its messages again. XXH3's value of no bytes is the library's own
// published one.
TEST(ContentHash, HashesAsTheRecordsOnDiskDo) {
  EXPECT_EQ(fastHashOf({}), 0x2d06800538d394c2ull);
  EXPECT_EQ(ContentHash().value(), 14417840522228255723ull);
  ContentHash text;
  text.add("loopbak pending deletions 1\n");
  EXPECT_EQ(text.value(), 5919774279899956054ull);
}

}  // namespace
}  // namespace loopbak
