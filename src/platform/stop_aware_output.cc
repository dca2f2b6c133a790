#include "platform/stop_aware_output.h"

#include <limits.h>
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>

#include "platform/sys.h"

namespace loopbak {

bool writeUnlessStopped(int fd, std::string_view bytes, const StopQuery& stopSignal) {
  auto stopped = [&] { return stopSignal && stopSignal() != 0; };
  sigset_t stops;
  sigset_t previous;
  sigemptyset(&stops);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, signal);
  // Blocked except inside ppoll, so a stop cannot slip in between the check
  // and the wait and leave the wait without end.
  sigprocmask(SIG_BLOCK, &stops, &previous);
  size_t done = 0;
  while (done < bytes.size()) {
    const timespec now{0, 0};
    pollfd ready{fd, POLLOUT, 0};
    const int polled = ::ppoll(&ready, 1, stopped() ? &now : nullptr, &previous);
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0 || (ready.revents & (POLLERR | POLLNVAL)) != 0) break;
    // At most PIPE_BUF, which a pipe that polls ready takes without blocking.
    const size_t chunk = std::min<size_t>(bytes.size() - done, PIPE_BUF);
    const ssize_t written = sys::write(fd, bytes.data() + done, chunk);
    if (written < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (written <= 0) break;  // a closed or failing output: nothing more can be said there
    done += static_cast<size_t>(written);
  }
  sigprocmask(SIG_SETMASK, &previous, nullptr);
  return done == bytes.size();
}

StopAwareOutput::int_type StopAwareOutput::overflow(int_type c) {
  if (!traits_type::eq_int_type(c, traits_type::eof())) {
    pending_.push_back(traits_type::to_char_type(c));
  }
  return traits_type::not_eof(c);
}

std::streamsize StopAwareOutput::xsputn(const char* text, std::streamsize count) {
  pending_.append(text, static_cast<size_t>(count));
  return count;
}

int StopAwareOutput::sync() {
  writeUnlessStopped(fd_, pending_, stopSignal_);
  pending_.clear();
  return 0;
}

}  // namespace loopbak
