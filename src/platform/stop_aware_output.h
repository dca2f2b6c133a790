// Output that a stop signal can end: a reader that never drains its pipe
// must not keep a finished run alive.
#pragma once

#include <functional>
#include <streambuf>
#include <string>
#include <string_view>

namespace loopbak {

// The signal that asked the run to stop, 0 while none has; the run's own
// (main gives the one its handlers set, tests fakes).
using StopQuery = std::function<int()>;

// Writes `bytes` to `fd`, waiting while it is full until `stopSignal` tells
// of a stop (a null query never does); once one has come, writes only what
// goes without waiting. False when not everything was written.
bool writeUnlessStopped(int fd, std::string_view bytes, const StopQuery& stopSignal);

// A stream buffer that gathers text and writes it by writeUnlessStopped at
// each flush; what a stop cuts short is lost.
class StopAwareOutput : public std::streambuf {
 public:
  StopAwareOutput(int fd, StopQuery stopSignal) : fd_(fd), stopSignal_(std::move(stopSignal)) {}
  ~StopAwareOutput() override { sync(); }

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* text, std::streamsize count) override;
  int sync() override;

 private:
  int fd_;
  StopQuery stopSignal_;
  std::string pending_;
};

}  // namespace loopbak
