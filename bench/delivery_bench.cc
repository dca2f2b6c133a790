// Times a whole run on spools of small messages against a plain copy that
// never flushes, and reports the peak memory of runs of different sizes.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Outcome {
  double seconds = 0;
  long peakKiB = 0;
  int status = -1;
};

// Runs a program with its output discarded; wall time and peak memory.
Outcome measure(const std::vector<std::string>& argv) {
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int devNull = open("/dev/null", O_RDWR);
    dup2(devNull, 0);
    dup2(devNull, 1);
    setenv("TERM", "dumb", 1);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  Outcome outcome;
  outcome.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  outcome.peakKiB = usage.ru_maxrss;
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (outcome.status != 0) {
    std::fprintf(stderr, "%s ended with status %d\n", argv[0].c_str(), outcome.status);
    std::exit(1);
  }
  return outcome;
}

// A spool with `count` messages of a few header lines, or one of `bigBytes`.
fs::path makeSpool(const fs::path& root, int count, size_t bigBytes = 0) {
  fs::remove_all(root);
  fs::create_directories(root / "outmsg");
  fs::create_directories(root / "inmsg" / "parcel");
  if (bigBytes) {
    std::ofstream out(root / "outmsg" / "BIG", std::ios::binary);
    std::string line(78, 'x');
    line += "\r\n";
    for (size_t written = 0; written < bigBytes; written += line.size()) out << line;
  }
  for (int i = 0; i < count; ++i) {
    std::string name = std::string("M").append(std::to_string(i));
    std::ofstream out(root / "outmsg" / name, std::ios::binary);
    out << "SMF-70\r\nMCB-Type: 1\r\nMCB-options: NNYNPNP\r\nTo: @USER" << i
        << "\r\nFrom: MBBS@GATE {MBBS: SYSOP}\r\n\r\nA short message body, line one.\r\n"
           "And a second line of it.\r\n";
  }
  return root;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

bool tmuxAvailable() { return std::system("command -v tmux >/dev/null 2>&1") == 0; }

// Seconds for a run inside a tmux pane of 80 by 25, less its final wait.
double terminalRun(const fs::path& root, const std::string& program) {
  std::string socket = (root / "tmux.sock").string();
  std::string command = program + " " + (root / "outmsg").string() + " " +
                        (root / "inmsg").string() + " gate; tmux -S " + socket +
                        " wait-for -S done";
  std::string start = "tmux -S " + socket + " new-session -d -x 80 -y 25 \"" + command + "\"";
  auto begin = std::chrono::steady_clock::now();
  if (std::system(start.c_str()) != 0) return -1;
  std::system(("tmux -S " + socket + " wait-for done").c_str());
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  std::system(("tmux -S " + socket + " kill-server 2>/dev/null").c_str());
  return seconds - 50 / 18.2;  // the closing wait of 50 ticks
}

}  // namespace

int main() {
  const std::string program = LOOPBAK_BINARY;
  const std::string baseline = COPY_BASELINE;
  fs::path root = fs::temp_directory_path() / ("loopbak-bench-" + std::to_string(getpid()));
  const int kMessages = 10000;

  std::vector<double> ours, plain;
  for (int round = 0; round < 3; ++round) {
    fs::path spool = makeSpool(root, kMessages);
    sync();
    ours.push_back(measure({program, (spool / "outmsg").string(), (spool / "inmsg").string(),
                            "gate"}).seconds);
    spool = makeSpool(root, kMessages);
    sync();
    plain.push_back(
        measure({baseline, (spool / "outmsg").string(), (spool / "inmsg").string()}).seconds);
  }
  double a = median(ours), b = median(plain);
  std::printf("%d messages: loopbak %.3f s, plain copy %.3f s, ratio %.2f (goal <= 1.5)\n",
              kMessages, a, b, a / b);

  long peaks[3];
  int sizes[2] = {1000, 100000};
  for (int i = 0; i < 2; ++i) {
    fs::path spool = makeSpool(root, sizes[i]);
    peaks[i] = measure({program, (spool / "outmsg").string(), (spool / "inmsg").string(),
                        "gate"}).peakKiB;
  }
  fs::path spool = makeSpool(root, 0, 200u << 20);
  peaks[2] = measure({program, (spool / "outmsg").string(), (spool / "inmsg").string(), "gate"})
                 .peakKiB;
  std::printf("peak memory: 1,000 messages %ld KiB, 100,000 messages %ld KiB, "
              "one 200 MB message %ld KiB (goal: within 10%%)\n",
              peaks[0], peaks[1], peaks[2]);

  if (tmuxAvailable()) {
    spool = makeSpool(root, kMessages);
    double terminal = terminalRun(spool, program);
    spool = makeSpool(root, kMessages);
    double headless = measure({program, (spool / "outmsg").string(),
                               (spool / "inmsg").string(), "gate"}).seconds;
    std::printf("%d messages: terminal %.3f s, headless %.3f s, ratio %.2f (goal <= 1.2)\n",
                kMessages, terminal, headless, terminal / headless);
  } else {
    std::printf("tmux not installed: terminal run not measured\n");
  }
  fs::remove_all(root);
  return 0;
}
