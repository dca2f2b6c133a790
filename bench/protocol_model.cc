// The same durable work as a delivery, without any line work: the floor for
// the order in which a run delivers. For each group of up to 512 files of
// FROM: copy each to a temporary name in TO, flush the file system once,
// rename each onto its name, flush TO; the group's sources are deleted on a
// few threads while the next group is copied and flushed, and FROM is
// flushed once at the end.
//
// --as-program does that work with the program's own protocol details, so
// that what a run costs beyond it is its line work: TO flushed once at the
// start, FROM and TO held open and reached by *at calls, each source held
// open under a read lease from its open until its deletion, read for the
// length its status gave, and its status looked at again before its rename, each temporary file
// made with O_EXCL and given its source's permission bits, renames that refuse to replace, and a
// deletion that looks at the name before it unlinks it.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t kGroup = 512;
constexpr int kDeleters = 4;

int flushDirectory(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return -1;
  int flushed = fsync(fd);
  close(fd);
  return flushed;
}

// What the deleters take: a source's name and, held open, its descriptor.
struct Source {
  std::string name;
  int fd = -1;
};

// Deletes sources from a few threads; joined by wait().
class Deleters {
 public:
  explicit Deleters(int fromFd) : fromFd_(fromFd) {}
  void start(std::vector<Source> sources) {
    sources_ = std::move(sources);
    next_ = 0;
    for (int t = 0; t < kDeleters; ++t) {
      threads_.emplace_back([this] {
        for (size_t i; (i = next_.fetch_add(1)) < sources_.size();) {
          const Source& s = sources_[i];
          if (s.fd < 0) {
            unlink(s.name.c_str());
            continue;
          }
          struct stat there {};
          if (fstatat(fromFd_, s.name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) {
            unlinkat(fromFd_, s.name.c_str(), 0);
          }
          close(s.fd);
        }
      });
    }
  }
  void wait() {
    for (auto& thread : threads_) thread.join();
    threads_.clear();
  }

 private:
  int fromFd_;
  std::vector<Source> sources_;
  std::atomic<size_t> next_{0};
  std::vector<std::thread> threads_;
};

char buffer[65536];

bool copyAll(int in, int out) {
  ssize_t n;
  while ((n = read(in, buffer, sizeof buffer)) > 0) {
    if (write(out, buffer, static_cast<size_t>(n)) != n) return false;
  }
  return n == 0;
}

// As the program reads: the length its status gave, and no read past it.
bool copyLength(int in, int out, off_t length) {
  for (off_t at = 0; at < length;) {
    const size_t want = static_cast<size_t>(std::min<off_t>(sizeof buffer, length - at));
    const ssize_t n = pread(in, buffer, want, at);
    if (n <= 0 || write(out, buffer, static_cast<size_t>(n)) != n) return false;
    at += n;
  }
  return true;
}

int plainModel(const std::string& from, const std::string& to,
               const std::vector<std::string>& names) {
  Deleters deleters(-1);
  bool deleting = false;
  for (size_t first = 0; first < names.size(); first += kGroup) {
    const size_t last = std::min(names.size(), first + kGroup);
    std::vector<int> copies;
    for (size_t i = first; i < last; ++i) {
      int in = open((from + "/" + names[i]).c_str(), O_RDONLY);
      int out = open((to + "/.tmp-" + names[i]).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (in < 0 || out < 0) return 3;
      if (!copyAll(in, out)) return 4;
      close(in);
      copies.push_back(out);
    }
    if (syncfs(copies.front()) != 0) return 4;
    for (size_t i = first; i < last; ++i) {
      close(copies[i - first]);
      if (rename((to + "/.tmp-" + names[i]).c_str(), (to + "/" + names[i]).c_str()) != 0) return 5;
    }
    if (flushDirectory(to) != 0) return 4;
    if (deleting) deleters.wait();
    std::vector<Source> sources;
    for (size_t i = first; i < last; ++i) sources.push_back({from + "/" + names[i], -1});
    deleters.start(std::move(sources));
    deleting = true;
  }
  if (deleting) deleters.wait();
  return flushDirectory(from) == 0 ? 0 : 4;
}

int asProgram(const std::string& from, const std::string& to,
              const std::vector<std::string>& names) {
  // Two descriptors a message, a group at a time.
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  const int fromFd = open(from.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int toFd = open(to.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fromFd < 0 || toFd < 0) return 2;
  if (fsync(toFd) != 0) return 4;
  Deleters deleters(fromFd);
  bool deleting = false;
  for (size_t first = 0; first < names.size(); first += kGroup) {
    const size_t last = std::min(names.size(), first + kGroup);
    std::vector<Source> sources;
    std::vector<int> copies;
    std::vector<mode_t> modes;
    for (size_t i = first; i < last; ++i) {
      const std::string& name = names[i];
      int in = openat(fromFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      struct stat opened {};
      if (in < 0 || fstat(in, &opened) != 0) return 3;
      fcntl(in, F_SETSIG, SIGRTMIN + 4);
      fcntl(in, F_SETLEASE, F_RDLCK);
      const std::string temporary = ".tmp-" + name;
      int out = openat(toFd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (out < 0) return 3;
      if (!copyLength(in, out, opened.st_size)) return 4;
      sources.push_back({name, in});
      copies.push_back(out);
      modes.push_back(opened.st_mode & 07777);
    }
    if (syncfs(copies.front()) != 0) return 4;
    for (size_t i = first; i < last; ++i) {
      const std::string& name = names[i];
      struct stat now {};
      if (fstatat(fromFd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return 5;
      fchmod(copies[i - first], modes[i - first]);
      close(copies[i - first]);
      if (renameat2(toFd, (".tmp-" + name).c_str(), toFd, name.c_str(), RENAME_NOREPLACE) != 0) {
        return 5;
      }
    }
    if (fsync(toFd) != 0) return 4;
    if (deleting) deleters.wait();
    deleters.start(std::move(sources));
    deleting = true;
  }
  if (deleting) deleters.wait();
  return fsync(fromFd) == 0 ? 0 : 4;
}

}  // namespace

int main(int argc, char** argv) {
  const bool detailed = argc == 4 && std::strcmp(argv[1], "--as-program") == 0;
  if (argc != 3 && !detailed) {
    std::fprintf(stderr, "usage: protocol_model [--as-program] FROM TO\n");
    return 1;
  }
  const std::string from = argv[argc - 2], to = argv[argc - 1];
  DIR* dir = opendir(from.c_str());
  if (!dir) return 2;
  std::vector<std::string> names;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
  }
  closedir(dir);
  return detailed ? asProgram(from, to, names) : plainModel(from, to, names);
}
