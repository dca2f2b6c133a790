// The same durable work as a delivery, without any line work: the floor for
// the order in which a run delivers. For each group of up to 512 files of
// FROM: copy each to a temporary name in TO, flush the file system once,
// rename each onto its name, flush TO; the group's sources are deleted on a
// few threads while the next group is copied and flushed, and FROM is
// flushed once at the end.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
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

// Deletes `names` from a few threads; joined by wait().
class Deleters {
 public:
  void start(std::vector<std::string> names) {
    names_ = std::move(names);
    next_ = 0;
    for (int t = 0; t < kDeleters; ++t) {
      threads_.emplace_back([this] {
        for (size_t i; (i = next_.fetch_add(1)) < names_.size();) unlink(names_[i].c_str());
      });
    }
  }
  void wait() {
    for (auto& thread : threads_) thread.join();
    threads_.clear();
  }

 private:
  std::vector<std::string> names_;
  std::atomic<size_t> next_{0};
  std::vector<std::thread> threads_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: protocol_model FROM TO\n");
    return 1;
  }
  const std::string from = argv[1], to = argv[2];
  DIR* dir = opendir(from.c_str());
  if (!dir) return 2;
  std::vector<std::string> names;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
  }
  closedir(dir);
  static char buffer[65536];
  Deleters deleters;
  bool deleting = false;
  for (size_t first = 0; first < names.size(); first += kGroup) {
    const size_t last = std::min(names.size(), first + kGroup);
    std::vector<int> copies;
    for (size_t i = first; i < last; ++i) {
      int in = open((from + "/" + names[i]).c_str(), O_RDONLY);
      int out = open((to + "/.tmp-" + names[i]).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (in < 0 || out < 0) return 3;
      ssize_t n;
      while ((n = read(in, buffer, sizeof buffer)) > 0) {
        if (write(out, buffer, n) != n) return 4;
      }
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
    std::vector<std::string> sources;
    for (size_t i = first; i < last; ++i) sources.push_back(from + "/" + names[i]);
    deleters.start(std::move(sources));
    deleting = true;
  }
  if (deleting) deleters.wait();
  return flushDirectory(from) == 0 ? 0 : 4;
}
