// The diagnostic lines of a run: one per message it leaves in OUTMSG.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace loopbak {

// Lines of the form "PATH: WHAT FAILED: REASON", in the order they arose.
class Diagnostics {
 public:
  // Adds the line of a message that stays in OUTMSG; `error` is an errno
  // value, shown as the system's text.
  void add(std::string_view path, std::string_view what, int error);
  // Adds the line of a message that stays, with a reason of the program's own.
  void keep(std::string_view path, std::string_view what, std::string_view reason);
  // Adds a line about a message that was delivered all the same.
  void note(std::string_view path, std::string_view what, std::string_view reason);
  // Ends the list: lines beyond the limit are summed up in a last line.
  void close(std::string_view outmsg);
  const std::vector<std::string>& lines() const { return lines_; }
  // How many messages are left in OUTMSG.
  long long kept() const { return kept_; }

  // The most lines held, so that memory stays bounded however many fail.
  static constexpr size_t kLimit = 1000;

 private:
  void push(std::string_view path, std::string_view what, std::string_view reason);

  std::vector<std::string> lines_;
  long long kept_ = 0;
  long long omitted_ = 0;
};

}  // namespace loopbak
