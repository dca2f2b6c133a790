// What a writer's open waits while a run holds a read lease on the file: the
// kernel tells the run, the run gives the lease back, and only then does the
// open return. Times a writer's open O_WRONLY, in another process, of a file
// that this process has leased, against the same open of a file no one has
// leased. Usage: lease_wait_bench [--rounds N] [DIR]
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "platform/read_lease.h"

namespace {

long long nowNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000000LL + t.tv_nsec;
}

bool readAll(int fd, void* data, size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    ssize_t n = read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool writeAll(int fd, const void* data, size_t size) {
  return write(fd, data, size) == static_cast<ssize_t>(size);
}

// The writer: on each byte from `go`, opens `path` for writing, closes it and
// sends the nanoseconds the open took, or -1 when it failed.
[[noreturn]] void writer(const std::string& path, int go, int done) {
  char byte;
  while (readAll(go, &byte, 1)) {
    long long start = nowNs();
    int fd = open(path.c_str(), O_WRONLY);
    long long took = nowNs() - start;
    if (fd < 0) {
      took = -1;
    } else {
      close(fd);
    }
    if (!writeAll(done, &took, sizeof took)) break;
  }
  _exit(0);
}

struct Summary {
  std::vector<long long> waits;
  int failures = 0;
  int notBroken = 0;  // leased rounds whose lease the run never saw broken
  int notLeased = 0;  // leased rounds that took no lease
};

void print(const char* what, Summary s) {
  std::sort(s.waits.begin(), s.waits.end());
  auto at = [&](double q) {
    return s.waits.empty() ? 0.0 : s.waits[static_cast<size_t>(q * (s.waits.size() - 1))] / 1e3;
  };
  std::printf("| %-28s | %6zu | %9.1f | %9.1f | %9.1f | %9.1f |\n", what, s.waits.size(), at(0.5),
              at(0.9), at(0.99), at(1.0));
  if (s.failures || s.notBroken || s.notLeased) {
    std::printf("  %s: %d opens failed, %d leases not seen broken, %d rounds without a lease\n",
                what, s.failures, s.notBroken, s.notLeased);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 2000;
  std::string dir;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (argv[i][0] != '-' && dir.empty()) {
      dir = argv[i];
    } else {
      std::fprintf(stderr, "usage: lease_wait_bench [--rounds N] [DIR]\n");
      return 2;
    }
  }
  if (dir.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    dir = tmp && *tmp ? tmp : "/tmp";
  }
  std::string path = dir + "/lease-wait-" + std::to_string(getpid());
  int made = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (made < 0 || !writeAll(made, "SMF-70\r\n", 8) || close(made) != 0) {
    std::perror(path.c_str());
    return 1;
  }
  int go[2], done[2];
  if (pipe(go) != 0 || pipe(done) != 0) return 1;
  pid_t pid = fork();
  if (pid == 0) {
    close(go[1]);
    close(done[0]);
    writer(path, go[0], done[1]);
  }
  close(go[0]);
  close(done[1]);

  // One round: hold the file open read-only, leased or not, while the writer
  // opens it.
  auto round = [&](bool lease, Summary& s) {
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return false;
    if (lease && loopbak::takeReadLease(fd) != loopbak::LeaseOutcome::kHeld) ++s.notLeased;
    long long took = 0;
    if (!writeAll(go[1], "x", 1) || !readAll(done[0], &took, sizeof took)) return false;
    if (took < 0) {
      ++s.failures;
    } else {
      s.waits.push_back(took);
    }
    if (lease && !loopbak::leaseBroken(fd)) ++s.notBroken;
    close(fd);
    return true;
  };
  Summary leased, plain;
  // Interleaved, so that both see the same machine.
  for (int i = 0; i < rounds; ++i) {
    if (!round(true, leased) || !round(false, plain)) {
      std::fprintf(stderr, "the writer stopped\n");
      return 1;
    }
  }
  close(go[1]);
  waitpid(pid, nullptr, 0);
  unlink(path.c_str());

  std::printf("A writer's open O_WRONLY, in microseconds, %d rounds, in %s\n", rounds, dir.c_str());
  std::printf("| %-28s | %6s | %9s | %9s | %9s | %9s |\n", "the file is", "opens", "median", "90%",
              "99%", "max");
  std::printf("|%s|%s|%s|%s|%s|%s|\n", std::string(30, '-').c_str(), std::string(8, '-').c_str(),
              std::string(11, '-').c_str(), std::string(11, '-').c_str(),
              std::string(11, '-').c_str(), std::string(11, '-').c_str());
  print("leased by the run", leased);
  print("open read-only, no lease", plain);
  return leased.failures || leased.notBroken || leased.notLeased ? 1 : 0;
}
