#include "platform/read_lease.h"

#include <fcntl.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "platform/sys.h"

namespace loopbak {
namespace {

// The state of each descriptor's lease, read and written by the signal
// handlers; descriptors above the table take no lease.
constexpr int kTracked = 1 << 16;
enum : unsigned char { kNone = 0, kLeased = 1, kBroken = 2 };
std::atomic<unsigned char> states[kTracked];

// Gives a broken lease back at once: the writer's open waits until then.
// Runs inside the signal handler, so it calls fcntl itself rather than
// through sys::: a test's hook takes locks and allocates, which a signal
// handler must not, and may run on any thread the signal lands on.
void giveBack(int fd) {
  unsigned char leased = kLeased;
  if (states[fd].compare_exchange_strong(leased, kBroken)) ::fcntl(fd, F_SETLEASE, F_UNLCK);
}

void onBreak(int, siginfo_t* info, void*) {
  const int saved = errno;
  if (info != nullptr && info->si_fd >= 0 && info->si_fd < kTracked) giveBack(info->si_fd);
  errno = saved;
}

// Where the queue of real-time signals overflowed the kernel sends SIGIO,
// which does not say which lease broke: every lease counts as broken.
void onOverflow(int) {
  const int saved = errno;
  for (int fd = 0; fd < kTracked; ++fd) {
    if (states[fd].load(std::memory_order_relaxed) == kLeased) giveBack(fd);
  }
  errno = saved;
}

int breakSignal() { return SIGRTMIN + 2; }

void installHandlers() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    action.sa_sigaction = onBreak;
    sigaction(breakSignal(), &action, nullptr);
    struct sigaction overflow {};
    sigemptyset(&overflow.sa_mask);
    overflow.sa_flags = SA_RESTART;
    overflow.sa_handler = onOverflow;
    sigaction(SIGIO, &overflow, nullptr);
  });
}

}  // namespace

LeaseOutcome takeReadLease(int fd) {
  if (fd < 0 || fd >= kTracked) return LeaseOutcome::kUnavailable;
  installHandlers();
  // Marked before it is taken: a break may come the moment it is.
  states[fd].store(kLeased);
  if (sys::setLease(fd, F_RDLCK, breakSignal()) == 0) return LeaseOutcome::kHeld;
  const int error = errno;
  states[fd].store(kNone);
  return error == EAGAIN ? LeaseOutcome::kBeingWritten : LeaseOutcome::kUnavailable;
}

bool leaseBroken(int fd) { return fd >= 0 && fd < kTracked && states[fd].load() == kBroken; }

}  // namespace loopbak
