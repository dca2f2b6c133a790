#include "convert/delivery_group.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/scoped_temp_dir.h"

namespace loopbak {
namespace {

using testing::ScopedTempDir;

// Unflushed data is bounded too: a few large messages fill a group long
// before it holds its most messages. The parcel copies count with the
// inbound files.
TEST(DeliveryGroup, IsFullOnceItHoldsSixtyFourMegabytes) {
  ScopedTempDir dir;
  for (auto d : {"out", "in", "in/parcel"}) mkdir((dir / d).c_str(), 0777);
  Diagnostics diagnostics;
  DeliveryGroup group(dir / "in/", dir / "out/", dir / "in", dir / "out", diagnostics);
  const std::string megabyte(1 << 20, 'x');
  auto message = [&](const std::string& name, int inboundMegabytes, int parcelMegabytes,
                     size_t extraBytes) {
    PendingMessage m;
    EXPECT_TRUE(m.inbound.create(dir / ("in/" + name)));
    for (int i = 0; i < inboundMegabytes; ++i) EXPECT_TRUE(m.inbound.append(megabyte));
    if (parcelMegabytes > 0) {
      EXPECT_TRUE(m.parcel.create(dir / ("in/parcel/" + name)));
      for (int i = 0; i < parcelMegabytes; ++i) EXPECT_TRUE(m.parcel.append(megabyte));
    }
    EXPECT_TRUE(m.inbound.append(std::string(extraBytes, 'y')));
    return m;
  };
  group.add(message("A", 32, 0, 0));
  EXPECT_FALSE(group.full());
  // One byte short of the limit.
  group.add(message("B", 16, 15, (1 << 20) - 1));
  EXPECT_FALSE(group.full());
  group.add(message("C", 0, 0, 1));
  EXPECT_TRUE(group.full());
  EXPECT_EQ(group.size(), 3u);
}

}  // namespace
}  // namespace loopbak
