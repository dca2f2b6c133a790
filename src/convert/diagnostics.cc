#include "convert/diagnostics.h"

#include <algorithm>

#include "platform/status.h"

namespace loopbak {

void Diagnostics::keptWithError(std::string_view path, std::string_view what, int error) {
  push(path, what, errorText(error));
  ++kept_;
}

void Diagnostics::keptWithReason(std::string_view path, std::string_view what,
                                 std::string_view reason) {
  push(path, what, reason);
  ++kept_;
}

void Diagnostics::deliveredWithNote(std::string_view path, std::string_view what,
                                    std::string_view reason) {
  push(path, what, reason);
}

void Diagnostics::aboutRun(std::string line) { lines_.push_back(std::move(line)); }

void Diagnostics::runFailure(std::string line) {
  runFailures_.push_back(lines_.size());
  lines_.push_back(std::move(line));
}

bool Diagnostics::isRunFailure(size_t index) const {
  return std::find(runFailures_.begin(), runFailures_.end(), index) != runFailures_.end();
}

void Diagnostics::close(std::string_view outmsg) {
  if (omitted_ == 0) return;
  std::string line(outmsg);
  line.append(": ").append(std::to_string(omitted_)).append(" more diagnostics: ");
  line.append("not listed after the first ").append(std::to_string(kLimit));
  lines_.push_back(std::move(line));
  omitted_ = 0;
}

void Diagnostics::push(std::string_view path, std::string_view what, std::string_view reason) {
  if (messageLines_ >= kLimit) {
    ++omitted_;
    return;
  }
  ++messageLines_;
  std::string line(path);
  line.append(": ").append(what).append(": ").append(reason);
  lines_.push_back(std::move(line));
}

}  // namespace loopbak
