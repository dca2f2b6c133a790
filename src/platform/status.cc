/*
 * Turns steps and errno values into the words that diagnostics show.
 */
#include "platform/status.h"

#include <cstring>

namespace loopbak {

std::string_view stepName(Step step) {
  switch (step) {
    case Step::kNone:
      return "";
    case Step::kOpen:
      return "open";
    case Step::kCreate:
      return "create";
    case Step::kRead:
      return "read";
    case Step::kWrite:
      return "write";
    case Step::kSetTime:
      return "set time";
    case Step::kSetMode:
      return "set mode";
    case Step::kFlush:
      return "flush";
    case Step::kClose:
      return "close";
    case Step::kRename:
      return "rename";
    case Step::kDelete:
      return "delete";
    case Step::kLock:
      return "lock";
    case Step::kLease:
      return "lease";
    case Step::kReadDirectory:
      return "reading the directory";
  }
  // Reached only by a value that is no enumerator; without a default label, compilers can warn of
  // a step left out above.
  return "?";
}

// Returned as a copy, since a later strerror call may overwrite its buffer.
std::string errorText(int error) { return std::strerror(error); }

}  // namespace loopbak
