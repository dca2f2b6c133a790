#include "convert/diagnostics.h"

#include "services/file_ops.h"

namespace loopbak {

void Diagnostics::keptWithError(std::string_view path, std::string_view what, int error) {
  push(Kind::kKept, path, what, errorText(error));
  ++kept_;
}

void Diagnostics::keptWithReason(std::string_view path, std::string_view what,
                                 std::string_view reason) {
  push(Kind::kKept, path, what, reason);
  ++kept_;
}

void Diagnostics::keptAfterDelivery(std::string_view path, std::string_view what,
                                    std::string_view reason) {
  push(Kind::kKeptAfterDelivery, path, what, reason);
  ++kept_;
}

void Diagnostics::keptAfterDelivery(std::string_view path, std::string_view what, int error) {
  keptAfterDelivery(path, what, errorText(error));
}

void Diagnostics::deliveredWithNote(std::string_view path, std::string_view what,
                                    std::string_view reason) {
  push(Kind::kNote, path, what, reason);
}

void Diagnostics::aboutRun(std::string line) {
  lines_.push_back(std::move(line));
  kinds_.push_back(Kind::kRun);
}

bool Diagnostics::retract(std::string_view path) {
  if (omitted_ > 0) return false;
  auto about = [&](size_t i) {
    const std::string& line = lines_[i];
    return kinds_[i] != Kind::kRun && line.size() > path.size() + 1 &&
           line.compare(0, path.size(), path) == 0 && line[path.size()] == ':';
  };
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (about(i) && kinds_[i] == Kind::kKeptAfterDelivery) return false;
  }
  size_t kept = 0;
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (!about(i) || kinds_[i] != Kind::kKept) {
      if (kept != i) {
        lines_[kept] = std::move(lines_[i]);
        kinds_[kept] = kinds_[i];
      }
      ++kept;
      continue;
    }
    --kept_;
    --messageLines_;
  }
  lines_.resize(kept);
  kinds_.resize(kept);
  return true;
}

void Diagnostics::close(std::string_view outmsg) {
  if (omitted_ == 0) return;
  std::string line(outmsg);
  line.append(": ").append(std::to_string(omitted_)).append(" more diagnostics: ");
  line.append("not listed after the first ").append(std::to_string(kLimit));
  lines_.push_back(std::move(line));
  kinds_.push_back(Kind::kRun);
  omitted_ = 0;
}

void Diagnostics::push(Kind kind, std::string_view path, std::string_view what,
                       std::string_view reason) {
  if (messageLines_ >= kLimit) {
    ++omitted_;
    return;
  }
  ++messageLines_;
  std::string line(path);
  line.append(": ").append(what).append(": ").append(reason);
  lines_.push_back(std::move(line));
  kinds_.push_back(kind);
}

}  // namespace loopbak
