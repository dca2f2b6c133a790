/*
 * Closes a held descriptor once, setting the field to -1 first.
 */
#include "platform/descriptor.h"

#include "platform/sys.h"

namespace loopbak {

void Descriptor::close() {
  if (fd_ >= 0) sys::close(std::exchange(fd_, -1));
}

}  // namespace loopbak
