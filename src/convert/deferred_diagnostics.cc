/*
 * Each call is stored as a Call that owns copies of its texts, so the views a caller passes need
 * last no longer than the call itself. tellTo() then walks calls_ from the front, uses the kind to
 * pick the matching call on the Diagnostics it is given, and empties the list. Nothing here locks,
 * so calls on one object must not overlap between threads.
 */
#include "convert/deferred_diagnostics.h"

#include <utility>

namespace loopbak {

void DeferredDiagnostics::keptWithError(std::string_view path, std::string_view what, int error) {
  calls_.push_back({Kind::kKeptWithError, std::string(path), std::string(what), {}, error});
}

void DeferredDiagnostics::keptWithReason(std::string_view path, std::string_view what,
                                         std::string_view reason) {
  calls_.push_back(
      {Kind::kKeptWithReason, std::string(path), std::string(what), std::string(reason)});
}

void DeferredDiagnostics::keptAfterDelivery(std::string_view path, std::string_view what,
                                            std::string_view reason) {
  calls_.push_back(
      {Kind::kKeptAfterDelivery, std::string(path), std::string(what), std::string(reason)});
}

void DeferredDiagnostics::deliveredWithNote(std::string_view path, std::string_view what,
                                            std::string_view reason) {
  calls_.push_back(
      {Kind::kDeliveredWithNote, std::string(path), std::string(what), std::string(reason)});
}

void DeferredDiagnostics::deliveredAndKept(std::string_view path, std::string_view what,
                                           std::string_view reason, KeptFor why) {
  // The fields are filled by position: the 0 stands in for `error`, which this kind does not use,
  // so that `why` lands in its own place.
  calls_.push_back(
      {Kind::kDeliveredAndKept, std::string(path), std::string(what), std::string(reason), 0, why});
}

void DeferredDiagnostics::aboutRun(std::string line) {
  // The line travels in `reason`; `path` and `what` stay empty, and tellTo() reads neither for
  // this kind.
  calls_.push_back({Kind::kAboutRun, {}, {}, std::move(line)});
}

void DeferredDiagnostics::tellTo(Diagnostics& diagnostics) {
  for (Call& call : calls_) {
    switch (call.kind) {
      case Kind::kKeptWithError:
        diagnostics.keptWithError(call.path, call.what, call.error);
        break;
      case Kind::kKeptWithReason:
        diagnostics.keptWithReason(call.path, call.what, call.reason);
        break;
      case Kind::kKeptAfterDelivery:
        diagnostics.keptAfterDelivery(call.path, call.what, call.reason);
        break;
      case Kind::kDeliveredWithNote:
        diagnostics.deliveredWithNote(call.path, call.what, call.reason);
        break;
      case Kind::kDeliveredAndKept:
        diagnostics.deliveredAndKept(call.path, call.what, call.reason, call.why);
        break;
      case Kind::kAboutRun:
        // The text can be moved out because the list is cleared below.
        diagnostics.aboutRun(std::move(call.reason));
        break;
    }
  }
  calls_.clear();
}

}  // namespace loopbak
