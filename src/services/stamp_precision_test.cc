#include "services/stamp_precision.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/descriptor.h"
#include "support/fault_injection.h"
#include "support/scoped_temp_dir.h"

namespace loopbak {
namespace {

using testing::ScopedTempDir;
using testing::writeFile;

class StampPrecisionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    directory_ = Descriptor(::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_TRUE(directory_.valid());
    struct stat info {};
    ASSERT_EQ(::fstat(directory_.get(), &info), 0);
    device_ = info.st_dev;
  }

  ScopedTempDir dir_;
  Descriptor directory_;
  dev_t device_ = 0;
};

// What the line file counts on where the answer is yes: a file rewritten at
// its own size right after a look shows another status time, every time.
TEST_F(StampPrecisionTest, WhereStampsShowEveryChangeARewriteAfterALookShows) {
  if (!stampsShowEveryChange(directory_.get(), device_)) {
    GTEST_SKIP() << "this kernel keeps one-tick stamps on " << dir_.path();
  }
  const std::string path = dir_ / "MESSAGE";
  writeFile(path, "Meet me at noon.\r\n");
  Descriptor file(::open(path.c_str(), O_WRONLY));
  ASSERT_TRUE(file.valid());
  for (int i = 0; i < 200; ++i) {
    struct stat before {
    }, after{};
    ASSERT_EQ(::fstat(file.get(), &before), 0);
    const char* text = i % 2 ? "Meet me at noon.\r\n" : "Meet me at nine.\r\n";
    ASSERT_EQ(::pwrite(file.get(), text, 18, 0), 18);
    ASSERT_EQ(::fstat(file.get(), &after), 0);
    ASSERT_EQ(after.st_size, before.st_size);
    EXPECT_FALSE(after.st_ctim.tv_sec == before.st_ctim.tv_sec &&
                 after.st_ctim.tv_nsec == before.st_ctim.tv_nsec)
        << "rewrite " << i << " kept the status time";
  }
}

// Where the probe cannot be made or does not apply, the bytes must tell.
TEST_F(StampPrecisionTest, AnswersNoWhereItCannotMeasure) {
  {
    // A file system without unnamed files (FAT), or a directory the run may
    // not write.
    sys::ScopedFault refused({sys::Call::kOpen, 1, EOPNOTSUPP});
    EXPECT_FALSE(stampsShowEveryChange(directory_.get(), device_));
    EXPECT_TRUE(sys::faultStruck());
  }
  // A file on another device than its directory: mounted over its name.
  EXPECT_FALSE(stampsShowEveryChange(directory_.get(), device_ + 1));
  EXPECT_FALSE(stampsShowEveryChange(AT_FDCWD, device_));
}

}  // namespace
}  // namespace loopbak
