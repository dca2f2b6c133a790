#include "convert/spool.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/scoped_temp_dir.h"

namespace loopbak {
namespace {

// A DOS-form spool is resolved once, its names matched without case; what
// stands at INMSG and where the parcel directory leads are told from here.
TEST(Spool, ResolvesOnceAndTellsWhatStandsWhere) {
  testing::ScopedTempDir dir;
  std::filesystem::create_directories(dir / "OUTMSG");
  std::filesystem::create_directories(dir / "InMsg/PARCEL");
  ASSERT_EQ(setenv("LOOPBAK_DRIVE_Q", dir.path().c_str(), 1), 0);
  const Spool dos = Spool::resolve("Q:\\outmsg\\", "q:\\INMSG\\");
  EXPECT_EQ(dos.inmsg().path, "q:\\INMSG\\");
  EXPECT_EQ(dos.inmsg().host, dir / "InMsg/");
  EXPECT_EQ(dos.parcel().host, dir / "InMsg/PARCEL/");
  EXPECT_TRUE(dos.dosInmsg());
  EXPECT_TRUE(dos.outmsg().fd.valid());
  EXPECT_TRUE(dos.inmsg().fd.valid());
  EXPECT_FALSE(dos.parcelIsSpool());
  EXPECT_FALSE(dos.inmsgIsNoDirectory());
  ASSERT_TRUE(dos.parcel().identity.has_value());
  EXPECT_TRUE(dos.holds(*dos.parcel().identity));

  // An unmapped drive names no host place at all.
  unsetenv("LOOPBAK_DRIVE_Q");
  const Spool unmapped = Spool::resolve("Q:\\outmsg\\", "Q:\\INMSG\\");
  EXPECT_TRUE(unmapped.outmsg().host.empty());
  EXPECT_FALSE(unmapped.outmsg().fd.valid());

  // A parcel that leads back to INMSG, and an INMSG that is a file.
  std::filesystem::create_directories(dir / "in");
  ASSERT_EQ(symlink(".", (dir / "in/parcel").c_str()), 0);
  EXPECT_TRUE(Spool::resolve(dir / "OUTMSG/", dir / "in/").parcelIsSpool());
  testing::writeFile(dir / "file", "x");
  const Spool onFile = Spool::resolve(dir / "OUTMSG/", dir / "file/");
  EXPECT_TRUE(onFile.inmsgIsNoDirectory());
  EXPECT_FALSE(onFile.inmsg().fd.valid());
}

}  // namespace
}  // namespace loopbak
