#include "platform/directory_watch.h"

#include <sys/inotify.h>

#include "platform/sys.h"

namespace loopbak {

DirectoryWatch::DirectoryWatch(const std::string& directory) {
  fd_ = sys::inotifyInit();
  if (fd_ < 0) return;
  // A close after writing ends a writer's message; a move in is a writer
  // that wrote under another name. A create alone is a message still growing.
  if (sys::inotifyAddWatch(fd_, directory.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_ONLYDIR) < 0) {
    sys::close(fd_);
    fd_ = -1;
  }
}

DirectoryWatch::~DirectoryWatch() {
  if (fd_ >= 0) sys::close(fd_);
}

void DirectoryWatch::collect() {
  if (fd_ < 0) return;
  alignas(inotify_event) char buffer[16384];
  for (;;) {
    ssize_t got = sys::readEvents(fd_, buffer, sizeof buffer);
    if (got <= 0) return;  // EAGAIN: nothing more queued
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if ((event->mask & IN_Q_OVERFLOW) != 0) {
        overflow_ = true;
      } else if (event->len > 0 && event->name[0] != '.' && (event->mask & IN_ISDIR) == 0) {
        if (names_.size() < kLimit) {
          names_.insert(event->name);
        } else if (names_.count(event->name) == 0) {
          overflow_ = true;
        }
      }
    }
  }
}

bool DirectoryWatch::take(std::string* name) {
  if (names_.empty()) return false;
  *name = std::move(names_.extract(names_.begin()).value());
  return true;
}

bool DirectoryWatch::takeOverflow() {
  bool was = overflow_;
  overflow_ = false;
  return was;
}

}  // namespace loopbak
