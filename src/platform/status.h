// The outcome of a fallible operation: success, or the errno of the step that
// failed. Every service and platform operation that can fail gives one.
#pragma once

#include <cerrno>
#include <string_view>

namespace loopbak {

// True when the operation succeeded; else which step failed ("create",
// "write", "flush", "rename", ...) and the errno it failed with.
class Status {
 public:
  // Success.
  Status() = default;
  // The step `step` (a literal) failed with `error`, never 0.
  static Status failed(const char* step, int error) { return Status(step, error); }
  // The step `step` failed with what errno holds now.
  static Status fromErrno(const char* step) { return Status(step, errno); }

  explicit operator bool() const { return error_ == 0; }
  // errno of the failure, 0 on success.
  int error() const { return error_; }
  // The step that failed, empty on success.
  std::string_view step() const { return step_; }

 private:
  Status(const char* step, int error) : step_(step), error_(error != 0 ? error : EIO) {}

  const char* step_ = "";
  int error_ = 0;
};

}  // namespace loopbak
