// Times whole runs against their floors in one go and prints one table: small
// spools against a plain copy that never flushes, big messages against a copy
// with one fdatasync, an attachment against a copy of it, drive-form runs
// against the same run in host form, terminal against headless, and the peak
// memory of runs of different sizes. Every time is the median of several
// rounds, each on a fresh spool after a `sync`.
//
//   delivery_bench [--quick] [--full] [--rounds N] [--only TEXT]
//
// --quick measures one case of each row with three rounds; --full adds the
// 100,000-message run and the 1 GiB line, which take minutes; --only TEXT
// measures only the rows whose name holds TEXT.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Outcome {
  double seconds = 0;
  long peakKiB = 0;
};

// Runs a program with its output discarded, under extra environment
// variables ("NAME=value"); wall time and peak memory.
Outcome measure(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int devNull = open("/dev/null", O_RDWR);
    dup2(devNull, 0);
    dup2(devNull, 1);
    setenv("TERM", "dumb", 1);
    for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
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
  outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  outcome.peakKiB = usage.ru_maxrss;
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (code != 0) {
    std::fprintf(stderr, "%s ended with status %d\n", argv[0].c_str(), code);
    std::exit(1);
  }
  return outcome;
}

// What goes into one spool.
struct SpoolShape {
  int messages = 0;        // small messages
  int linesEach = 20;      // lines of each small message
  size_t bigBytes = 0;     // one big message of this size, when not 0
  size_t lineBytes = 60;   // its line length, CR LF included
  size_t attachBytes = 0;  // one small message with an attachment of this size
  fs::path attachDir;      // where the attached file lies; root/files when empty
};

const char kHeader[] =
    "SMF-70\r\nMCB-Type: 1\r\nMCB-options: NNYNPNP\r\nFrom: MBBS@GATE {MBBS: SYSOP}\r\n";

// Makes root/outmsg, root/inmsg/parcel and (for attachments) root/files.
void makeSpool(const fs::path& root, const SpoolShape& shape) {
  fs::remove_all(root);
  fs::create_directories(root / "outmsg");
  fs::create_directories(root / "inmsg" / "parcel");
  std::string body;
  for (int line = 5; line < shape.linesEach; ++line) body += "A line of the body of a message.\r\n";
  for (int i = 0; i < shape.messages; ++i) {
    std::ofstream out(root / "outmsg" / (std::string("M").append(std::to_string(i))),
                      std::ios::binary);
    if (shape.linesEach == 1) {
      out << "To: @USER" << i << "\r\n";
    } else if (shape.linesEach < 5) {
      out << "SMF-70\r\nTo: @USER" << i << "\r\n";
      for (int line = 2; line < shape.linesEach; ++line) out << "Body.\r\n";
    } else {
      out << kHeader << "To: @USER" << i << "\r\n" << body;
    }
  }
  if (shape.bigBytes) {
    std::ofstream out(root / "outmsg" / "BIG", std::ios::binary);
    out << kHeader << "To: @USER\r\n\r\n";
    if (shape.lineBytes > (1u << 20)) {
      // One line longer than any buffer, written a piece at a time.
      std::string piece(1u << 20, 'x');
      for (size_t written = 0; written + 2 < shape.bigBytes; written += piece.size()) {
        out.write(piece.data(), std::min(piece.size(), shape.bigBytes - 2 - written));
      }
      out << "\r\n";
    } else {
      std::string line(shape.lineBytes - 2, 'x');
      line += "\r\n";
      std::string chunk;
      while (chunk.size() < (1u << 20)) chunk += line;
      size_t written = 0;
      for (; written + chunk.size() <= shape.bigBytes; written += chunk.size()) out << chunk;
      for (; written < shape.bigBytes; written += line.size()) out << line;
    }
  }
  if (shape.attachBytes) {
    const fs::path files = shape.attachDir.empty() ? root / "files" : shape.attachDir;
    fs::remove_all(files);
    fs::create_directories(files);
    {
      std::ofstream out(files / "REPORT.TXT", std::ios::binary);
      std::string chunk(1u << 20, 'a');
      for (size_t written = 0; written < shape.attachBytes; written += chunk.size()) out << chunk;
    }
    std::ofstream out(root / "outmsg" / "ATT", std::ios::binary);
    out << kHeader << "To: @USER\r\nAttachment-name: " << (files / "REPORT.TXT").string()
        << "\r\n\r\nSee the report.\r\n";
  }
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::string withCommas(long n) {
  std::string digits = std::to_string(n), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

struct Row {
  std::string work;
  double ours, floor;
  std::string unit;  // "s" or "KiB"
  double goal;
};

std::vector<Row> rows;
std::string only;  // measure only the rows whose name holds this text

bool wanted(const std::string& work) { return work.find(only) != std::string::npos; }

void printRow(const Row& row) {
  double ratio = row.ours / row.floor;
  bool pass = ratio <= row.goal + 1e-9;
  if (row.unit == "s") {
    std::printf("| %-50s | %9.3f s | %9.3f s | %5.2fx | <= %.2fx | %s |\n", row.work.c_str(),
                row.ours, row.floor, ratio, row.goal, pass ? "pass" : "FAIL");
  } else {
    std::printf("| %-50s | %7.0f KiB | %7.0f KiB | %5.2fx | <= %.2fx | %s |\n", row.work.c_str(),
                row.ours, row.floor, ratio, row.goal, pass ? "pass" : "FAIL");
  }
  std::fflush(stdout);
}

void addRow(Row row) {
  printRow(row);
  rows.push_back(std::move(row));
}

bool tmuxAvailable() { return std::system("command -v tmux >/dev/null 2>&1") == 0; }

// Seconds for a run inside a tmux pane of 80 by 25, less its closing wait.
double terminalRun(const fs::path& root, const std::string& program) {
  std::string socket = (root / "tmux.sock").string();
  std::string command = program + " " + (root / "outmsg").string() + " " +
                        (root / "inmsg").string() + " gate; tmux -S " + socket +
                        " wait-for -S done";
  std::string start = "tmux -S " + socket + " new-session -d -x 80 -y 25 \"" + command + "\"";
  auto begin = std::chrono::steady_clock::now();
  if (std::system(start.c_str()) != 0) return -1;
  if (std::system(("tmux -S " + socket + " wait-for done").c_str()) != 0) return -1;
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  if (std::system(("tmux -S " + socket + " kill-server 2>/dev/null").c_str()) != 0) {
    // The server ends by itself with its last pane.
  }
  return seconds - 50 / 18.2;  // the closing wait of 50 ticks
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false, full = false;
  int rounds = 5;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      quick = true;
      rounds = 3;
    } else if (std::strcmp(argv[i], "--full") == 0) {
      full = true;
    } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
      only = argv[++i];
    } else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: delivery_bench [--quick] [--full] [--rounds N] [--only TEXT]\n");
      return 2;
    }
  }
  const std::string program = LOOPBAK_BINARY;
  const std::string baseline = COPY_BASELINE;
  const std::string model = PROTOCOL_MODEL;
  const fs::path root = fs::temp_directory_path() / ("loopbak-bench-" + std::to_string(getpid()));
  const std::string out = (root / "outmsg").string(), in = (root / "inmsg").string();
  const std::vector<std::string> drive = {"LOOPBAK_DRIVE_C=" + root.string()};
  const std::vector<std::string> ourRun = {program, out, in, "gate"};
  const std::vector<std::string> dosRun = {program, "C:\\OUTMSG", "C:\\INMSG", "gate"};

  // Median seconds of `rounds` runs of `argv`, each on a fresh spool.
  auto timed = [&](const SpoolShape& shape, const std::vector<std::string>& run,
                   const std::vector<std::string>& env = {}) {
    std::vector<double> seconds;
    for (int round = 0; round < rounds; ++round) {
      makeSpool(root, shape);
      sync();
      seconds.push_back(measure(run, env).seconds);
    }
    return median(seconds);
  };
  auto peak = [&](const SpoolShape& shape) {
    makeSpool(root, shape);
    sync();
    return static_cast<double>(measure(ourRun).peakKiB);
  };

  std::printf("| %-50s | %11s | %11s | %6s | %8s | %4s |\n", "work", "loopbak", "floor", "ratio",
              "goal", "");
  std::printf("|%s|%s|%s|%s|%s|%s|\n", std::string(52, '-').c_str(), std::string(13, '-').c_str(),
              std::string(13, '-').c_str(), std::string(8, '-').c_str(),
              std::string(10, '-').c_str(), std::string(6, '-').c_str());

  // Measures a row when it is wanted: our side first, then its floor.
  auto row = [&](const std::string& work, const char* unit, double goal,
                 const std::function<double()>& ours, const std::function<double()>& floor) {
    if (!wanted(work)) return;
    double a = ours();
    addRow({work, a, floor(), unit, goal});
  };

  // Small messages against the copy that never flushes, and against the
  // same durable work as a run without its line work, deletions overlapped.
  std::vector<std::pair<int, int>> small = {{10000, 20}};
  if (!quick) small.insert(small.end(), {{10000, 1}, {10000, 3}});
  if (full) small.push_back({100000, 20});
  for (auto [count, lines] : small) {
    SpoolShape shape;
    shape.messages = count;
    shape.linesEach = lines;
    const std::string name = withCommas(count) + " messages of " + std::to_string(lines) + " line" +
                             (lines == 1 ? "" : "s");
    row(
        name + " / copy", "s", count >= 100000 ? 0.70 : 0.65, [&] { return timed(shape, ourRun); },
        [&] {
          return timed(shape, {baseline, out, in});
        });
    if (lines == 20 && count == 10000) {
      row(
          name + " / overlapped protocol model", "s", 1.15, [&] { return timed(shape, ourRun); },
          [&] {
            return timed(shape, {model, out, in});
          });
    }
  }

  // A run with nothing to do against a program that does nothing.
  {
    SpoolShape idle;
    row(
        "idle run / true", "s", 1.5, [&] { return timed(idle, ourRun); },
        [&] { return timed(idle, {"/bin/true"}); });
  }

  // One big message against a copy with one fdatasync.
  std::vector<size_t> lineSizes = {60};
  if (!quick) lineSizes.insert(lineSizes.end(), {20, 1000, 100000});
  for (size_t lineBytes : lineSizes) {
    SpoolShape shape;
    shape.bigBytes = 200u << 20;
    shape.lineBytes = lineBytes;
    row(
        "200 MB message, " + withCommas(lineBytes) + " B lines / fdatasync copy", "s", 0.9,
        [&] { return timed(shape, ourRun); },
        [&] {
          return timed(shape, {baseline, "--fdatasync", out, in});
        });
  }

  // One big attachment against a copy of the attached file alone: on
  // INMSG's file system it is moved by a link; from another one it is copied.
  {
    SpoolShape shape;
    shape.attachBytes = 200u << 20;
    row(
        "200 MB attachment on INMSG's file system / copy of it", "s", 0.05,
        [&] { return timed(shape, ourRun); },
        [&] {
          return timed(shape,
                       {baseline, (root / "files").string(), (root / "inmsg" / "parcel").string()});
        });
    struct stat here {
    }, there{};
    const fs::path other = "/dev/shm/loopbak-bench-" + std::to_string(getpid());
    if (stat(fs::temp_directory_path().c_str(), &here) == 0 && stat("/dev/shm", &there) == 0 &&
        here.st_dev != there.st_dev) {
      shape.attachDir = other;
      row(
          "200 MB attachment from another file system / copy of it", "s", 1.1,
          [&] { return timed(shape, ourRun); },
          [&] {
            return timed(shape, {baseline, other.string(), (root / "inmsg" / "parcel").string()});
          });
      fs::remove_all(other);
    } else {
      std::printf("no second file system at /dev/shm: the copy across them not measured\n");
    }
  }

  // Drive-form runs against the same run in host form.
  std::vector<int> dosCounts = {10000};
  if (!quick) dosCounts.push_back(40000);
  for (int count : dosCounts) {
    SpoolShape shape;
    shape.messages = count;
    row(
        withCommas(count) + " messages, C:\\ form / host form", "s", 1.1,
        [&] { return timed(shape, dosRun, drive); }, [&] { return timed(shape, ourRun); });
  }

  // Terminal mode against headless, less the closing wait.
  SpoolShape tenThousand;
  tenThousand.messages = 10000;
  if (tmuxAvailable()) {
    row(
        "10,000 messages, terminal / headless", "s", 1.1,
        [&] {
          std::vector<double> terminal;
          for (int round = 0; round < rounds; ++round) {
            makeSpool(root, tenThousand);
            sync();
            terminal.push_back(terminalRun(root, program));
          }
          return median(terminal);
        },
        [&] { return timed(tenThousand, ourRun); });
  } else {
    std::printf("tmux is not installed: terminal mode not measured\n");
  }

  // Peak memory: every run against the smallest.
  SpoolShape base;
  base.messages = 1000;
  double basePeak = 0;
  auto baseline1000 = [&] {
    if (basePeak == 0) basePeak = peak(base);
    return basePeak;
  };
  SpoolShape many;
  many.messages = quick ? 20000 : 100000;
  row(
      withCommas(many.messages) + " messages / 1,000, peak memory", "KiB", 1.1,
      [&] { return peak(many); }, baseline1000);
  SpoolShape big;
  big.bigBytes = 200u << 20;
  row(
      "200 MB message / 1,000 messages, peak memory", "KiB", 1.1, [&] { return peak(big); },
      baseline1000);
  if (full) {
    SpoolShape huge;
    huge.bigBytes = 1u << 30;
    huge.lineBytes = 1u << 30;
    row(
        "1 GiB line / 1,000 messages, peak memory", "KiB", 1.1, [&] { return peak(huge); },
        baseline1000);
  }
  SpoolShape manyDos = many;
  row(
      withCommas(many.messages) + " messages in C:\\ form / 1,000, peak memory", "KiB", 1.1,
      [&] {
        makeSpool(root, manyDos);
        sync();
        return static_cast<double>(measure(dosRun, drive).peakKiB);
      },
      baseline1000);

  fs::remove_all(root);
  int failures = 0;
  for (const Row& row : rows) failures += row.ours / row.floor > row.goal + 1e-9;
  std::printf("%zu rows, %d over their goal\n", rows.size(), failures);
  return 0;
}
