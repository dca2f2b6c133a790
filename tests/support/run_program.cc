/*
 * Forks and executes the program with a controlled environment, then collects its exit code and,
 * for runProgram, its output. Both ways of starting share spawn and differ in where the output
 * goes. A program begun with startProgram has to be handed to waitProgram, which reaps it.
 */
#include "support/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <stdexcept>

namespace loopbak::testing {

std::string programPath() { return LOOPBAK_BINARY; }

namespace {

// Forks and runs the program with its output on these descriptors.
pid_t spawn(const RunOptions& options, int out, int err) {
  std::vector<std::string> argv{programPath()};
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  std::map<std::string, std::string> env{
      {"PATH", "/usr/bin:/bin"}, {"TERM", "dumb"}, {"LANG", "C.UTF-8"}};
  if (const char* tz = getenv("TZ")) env["TZ"] = tz;
  // Applied last, so a test's own values replace the defaults and the inherited TZ.
  for (auto& [k, v] : options.env) env[k] = v;
  std::vector<std::string> envStrings;
  for (auto& [k, v] : env) envStrings.push_back(k + "=" + v);

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(out, 1);
    dup2(err, 2);
    int devNull = open("/dev/null", O_RDONLY);
    dup2(devNull, 0);
    // A child that fails in its setup ends with 127, as it does when execve fails.
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(127);
    if (options.fileSizeLimit >= 0) {
      // The soft and hard limits are equal, so an unprivileged program cannot raise its limit
      // again.
      const rlimit limit{static_cast<rlim_t>(options.fileSizeLimit),
                         static_cast<rlim_t>(options.fileSizeLimit)};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(127);
    }
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : envStrings) e.push_back(s.data());
    e.push_back(nullptr);
    execve(a[0], a.data(), e.data());
    _exit(127);
  }
  return pid;
}

}  // namespace

int startProgram(const RunOptions& options) {
  int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  pid_t pid = spawn(options, devNull, devNull);
  close(devNull);
  return pid;
}

int waitProgram(int pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  // A program killed by SIGKILL, signal 9, gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

RunResult runProgram(const RunOptions& options) {
  int outPipe[2], errPipe[2];
  // Close-on-exec drops the original pipe ends in the program; the copies made by dup2 stay open
  // as its output.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  pid_t pid = spawn(options, outPipe[1], errPipe[1]);
  // While the parent held a write end, its reads would never reach end of file and the loop would
  // run until the timeout.
  close(outPipe[1]);
  close(errPipe[1]);
  RunResult result;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  int open = 2;
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  while (open > 0) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    double elapsed = (now.tv_sec - start.tv_sec) + (now.tv_nsec - start.tv_nsec) / 1e9;
    if (elapsed > options.timeoutSeconds) {
      // The loop ends without reading further, and the exit code becomes 137.
      kill(pid, SIGKILL);
      break;
    }
    // Waits at most 200 ms, so the timeout is checked even when the program is silent. Watching
    // both pipes keeps it from blocking on a full one.
    if (poll(fds, 2, 200) <= 0) continue;
    for (auto& p : fds) {
      if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP))) continue;
      char buffer[65536];
      ssize_t n = read(p.fd, buffer, sizeof buffer);
      if (n <= 0) {
        close(p.fd);
        // poll skips negative descriptors, and the cleanup after the loop does not close this one
        // again.
        p.fd = -1;
        --open;
      } else {
        (p.fd == outPipe[0] ? result.out : result.err).append(buffer, n);
      }
    }
  }
  for (auto& p : fds)
    if (p.fd >= 0) close(p.fd);
  result.exitCode = waitProgram(pid);
  return result;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without "\n" still counts, while a final "\n" adds no empty line: "a\n\nb\n"
    // gives "a", "" and "b".
    if (end == std::string::npos) end = text.size();
    result.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return result;
}

}  // namespace loopbak::testing
