#include "convert/deferred_diagnostics.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

namespace loopbak {
namespace {

// Every call a delivery makes, once told, leaves the run's Diagnostics as the
// same call made on it directly: the same lines in the same order, the same
// count of kept messages, the same closing lines and what the run did with
// each path.
TEST(DeferredDiagnostics, ToldCallsLeaveWhatDirectCallsLeave) {
  auto calls = [](auto& sink) {
    sink.keptWithError("/o/A", "flush", EIO);
    sink.keptWithReason("/o/B", "publish /i/B", "the file changed while it was converted");
    sink.keptAfterDelivery("/o/C", "delete", "the file changed while it was converted");
    sink.deliveredWithNote("/o/D", "delete (attached file /f/X left in place)", "it changed");
    sink.deliveredAndKept("/o/E", "delivered, not deleted", "the file is read-only",
                          KeptFor::kReadOnly);
    sink.deliveredAndKept("/o/F", "delivered, not deleted", "Permission denied",
                          KeptFor::kNotDeletable);
    sink.aboutRun("/o: flush: Input/output error");
  };
  Diagnostics direct;
  direct.keptWithReason("/o/Z", "not converted", "earlier");
  calls(direct);
  direct.close("/o/");

  Diagnostics told;
  told.keptWithReason("/o/Z", "not converted", "earlier");
  DeferredDiagnostics deferred;
  calls(deferred);
  EXPECT_FALSE(deferred.empty());
  EXPECT_EQ(told.lines().size(), 1u) << "said before it was told";
  deferred.tellTo(told);
  EXPECT_TRUE(deferred.empty());
  deferred.tellTo(told);  // told once only
  told.close("/o/");

  EXPECT_EQ(told.lines(), direct.lines());
  EXPECT_EQ(told.kept(), direct.kept());
  for (const char* path : {"/o/A", "/o/B", "/o/C", "/o/D", "/o/E", "/o/F", "/o/Z"}) {
    EXPECT_EQ(told.outcome(path), direct.outcome(path)) << path;
  }
}

}  // namespace
}  // namespace loopbak
