#include "convert/delivery_group.h"

#include <gtest/gtest.h>

#include "support/spool.h"

namespace loopbak {
namespace {

// Unflushed data is bounded too: a few large messages fill a group long
// before it holds its most messages. The parcel copies count with the
// inbound files.
TEST(DeliveryGroup, IsFullOnceItHoldsSixtyFourMegabytes) {
  testing::Spool spool;
  Diagnostics diagnostics;
  loopbak::Spool directories = loopbak::Spool::forRun(spool.outmsg, spool.inmsg);
  DeliveryGroup group(directories, diagnostics);
  const std::string megabyte(1 << 20, 'x');
  auto message = [&](const std::string& name, int inboundMegabytes, int parcelMegabytes,
                     size_t extraBytes) {
    PendingMessage m;
    EXPECT_TRUE(m.inbound.create(directories.inmsgWork(), directories.inmsg().fd.get(), name));
    for (int i = 0; i < inboundMegabytes; ++i) EXPECT_TRUE(m.inbound.append(megabyte));
    if (parcelMegabytes > 0) {
      m.attached = std::make_unique<PendingAttachment>();
      StagedFile& parcel = m.attached->parcel;
      EXPECT_TRUE(parcel.create(directories.parcelWork(), directories.parcel().fd.get(), name));
      for (int i = 0; i < parcelMegabytes; ++i) EXPECT_TRUE(parcel.append(megabyte));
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

// A group size given explicitly bounds the group whatever the descriptor
// limit allows: tests have many groups of a small spool this way.
TEST(DeliveryGroup, IsFullAtAGroupSizeGivenExplicitly) {
  testing::Spool spool;
  Diagnostics diagnostics;
  loopbak::Spool directories = loopbak::Spool::forRun(spool.outmsg, spool.inmsg);
  for (size_t size : {1u, 2u, 3u}) {
    SCOPED_TRACE(size);
    DeliveryGroup group(directories, diagnostics, size);
    for (size_t i = 0; i < size; ++i) {
      EXPECT_FALSE(group.full()) << i;
      PendingMessage m;
      EXPECT_TRUE(m.inbound.create(directories.inmsgWork(), directories.inmsg().fd.get(),
                                   "M" + std::to_string(i)));
      group.add(std::move(m));
    }
    EXPECT_TRUE(group.full());
  }
}

}  // namespace
}  // namespace loopbak
