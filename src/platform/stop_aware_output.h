// Output that a stop signal can end: a reader that never drains its pipe
// must not keep a finished run alive.
#pragma once

#include <streambuf>
#include <string>
#include <string_view>

namespace loopbak {

// Writes `bytes` to `fd`, waiting while it is full until a stop signal
// comes; once one has come, writes only what goes without waiting. False
// when not everything was written.
bool writeUnlessStopped(int fd, std::string_view bytes);

// A stream buffer that gathers text and writes it by writeUnlessStopped at
// each flush; what a stop cuts short is lost.
class StopAwareOutput : public std::streambuf {
 public:
  explicit StopAwareOutput(int fd) : fd_(fd) {}
  ~StopAwareOutput() override { sync(); }

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* text, std::streamsize count) override;
  int sync() override;

 private:
  int fd_;
  std::string pending_;
};

}  // namespace loopbak
