// The outcome of a fallible operation: success, or the step that failed and
// its errno. Every fallible operation of the services and the platform gives
// one of its own.
#pragma once

#include <cerrno>
#include <string>
#include <string_view>

namespace loopbak {

// What an operation was doing when it failed. Callers tell failures apart by
// these, never by text.
enum class Step {
  kNone,  // success
  kOpen,
  kCreate,
  kRead,
  kWrite,
  kSetTime,
  kSetMode,
  kFlush,
  kClose,
  kRename,
  kDelete,
  kLock,
  kLease,
  kReadDirectory,
};

// The word a diagnostic uses for a step ("open", "flush", ...); "" for kNone.
std::string_view stepName(Step step);

// The system's text for an errno value: the one place it is looked up.
std::string errorText(int error);

// Success, or which step failed and the errno it failed with. ok() says
// which; a member that holds one is named for the operation it reports, not
// for a failure it may not hold.
class Status {
 public:
  // Success.
  Status() = default;
  // `step` failed with `error`; an error of 0 reads as EIO, never a success.
  static Status failed(Step step, int error) { return Status(step, error); }
  // `step` failed with what errno holds now.
  static Status fromErrno(Step step) { return Status(step, errno); }

  // Whether the operation succeeded.
  bool ok() const { return error_ == 0; }
  // The same as ok(), for the tests' EXPECT_TRUE and the line file; the
  // product says ok().
  explicit operator bool() const { return ok(); }
  // errno of the failure, 0 on success.
  int error() const { return error_; }
  // The step that failed, kNone on success.
  Step step() const { return step_; }
  // The step's word, empty on success.
  std::string_view stepText() const { return stepName(step_); }
  // The system's text for the error.
  std::string errorText() const { return loopbak::errorText(error_); }

 private:
  Status(Step step, int error) : step_(step), error_(error != 0 ? error : EIO) {}

  Step step_ = Step::kNone;
  int error_ = 0;
};

}  // namespace loopbak
