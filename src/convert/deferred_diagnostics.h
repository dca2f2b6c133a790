// What the delivery of a group says on the delivery threads, kept in the order
// it was said until the conversion's thread tells it to the run's
// Diagnostics. The run's lines then come out the same, run after run,
// whichever thread got where first.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "convert/diagnostics.h"

namespace loopbak {

class DeferredDiagnostics {
 public:
  // As Diagnostics' calls of the same names.
  void keptWithError(std::string_view path, std::string_view what, int error);
  void keptWithReason(std::string_view path, std::string_view what, std::string_view reason);
  void keptAfterDelivery(std::string_view path, std::string_view what, std::string_view reason);
  void deliveredWithNote(std::string_view path, std::string_view what, std::string_view reason);
  void deliveredAndKept(std::string_view path, std::string_view what, std::string_view reason,
                        KeptFor why);
  void aboutRun(std::string line);

  // Makes every call kept so far on `diagnostics`, in their order, and
  // forgets them.
  void tellTo(Diagnostics& diagnostics);
  bool empty() const { return calls_.empty(); }

 private:
  enum class Kind : char {
    kKeptWithError,
    kKeptWithReason,
    kKeptAfterDelivery,
    kDeliveredWithNote,
    kDeliveredAndKept,
    kAboutRun
  };
  struct Call {
    Kind kind;
    std::string path, what, reason;
    int error = 0;
    KeptFor why = KeptFor::kReadOnly;
  };
  std::vector<Call> calls_;
};

}  // namespace loopbak
