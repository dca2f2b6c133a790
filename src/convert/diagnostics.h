// The diagnostic lines of a run: one per message it leaves in OUTMSG.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace loopbak {

// Lines of the form "PATH: WHAT FAILED: REASON", in the order they arose.
class Diagnostics {
 public:
  // Adds a line; `error` is an errno value, shown as the system's text.
  void add(std::string_view path, std::string_view what, int error);
  // Adds a line with a reason of the program's own.
  void add(std::string_view path, std::string_view what, std::string_view reason);
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};

}  // namespace loopbak
