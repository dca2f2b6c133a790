// Times whole runs against their floors and prints one table. Each row
// alternates its two sides, A B A B, every run on a fresh directory made
// after a `sync`, and gives the median of the per-round ratios with their
// range: small spools against the overlapped protocol model (with and
// without the program's own protocol details), big messages and attachments
// against a copy that ends in one fdatasync, drive-form runs against the
// same run in host form, terminal against headless, the time per message of
// large spools against 10,000 messages, and the peak memory of runs of
// different sizes.
//
//   delivery_bench [--quick] [--full] [--rounds N] [--only TEXT] [--before PROGRAM]
//                  [--program PROGRAM]
//
// --quick measures one case of each row with three rounds; --full adds the
// 100,000- and 300,000-message runs and the 1 GiB line, which take minutes;
// --only TEXT measures only the rows whose name holds TEXT; --before PROGRAM
// adds rows that hold this build against another build of loopbak;
// --program PROGRAM measures that build of loopbak in place of this one.
#include <fcntl.h>
#include <sched.h>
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
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Outcome {
  double seconds = 0;
  long peakKiB = 0;
};

// Runs a program with its output discarded, under extra environment
// variables ("NAME=value"); wall time and peak memory. With `oneCpu` all its
// threads run on one CPU: the kernel keeps a process's resident size in
// per-CPU counters and reads their approximate sum whenever it notes the
// peak (at each unmap and heap trim), so the peak of a run whose threads
// spread over many CPUs grows with how often it frees memory, by hundreds
// of KiB, while on one CPU it is the size the run really reached.
Outcome measure(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                bool oneCpu = false) {
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    if (oneCpu) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(sched_getcpu(), &one);
      sched_setaffinity(0, sizeof one, &one);
    }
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
  bool textLines = false;  // its lines open with English words, some with a rule's first bytes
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
      // Text lines open with words that share the rules' first bytes, and
      // some with their first two (To, At, From).
      const char* const words[] = {"The ", "To ", "At ", "A ", "From ", "So ", "Many ", "It "};
      for (size_t i = 0; chunk.size() < (1u << 20); ++i) {
        if (!shape.textLines) {
          chunk += line;
          continue;
        }
        const std::string_view word = words[i % std::size(words)];
        chunk.append(word).append(line, word.size());
      }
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
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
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
  double ours, floor;             // medians of each side
  double ratio, lowest, highest;  // of the per-round ratios
  std::string unit;               // "s", "us" (per message) or "KiB"
  double goal;                    // 0: none, the row is read for its figures
};

std::vector<Row> rows;
std::string only;  // measure only the rows whose name holds this text

bool wanted(const std::string& work) { return work.find(only) != std::string::npos; }

bool passes(const Row& row) { return row.goal == 0 || row.ratio <= row.goal + 1e-9; }

void printRow(const Row& row) {
  char goal[16] = "-";
  if (row.goal != 0) std::snprintf(goal, sizeof goal, "<= %.2fx", row.goal);
  char range[32];
  std::snprintf(range, sizeof range, "%.2f-%.2f", row.lowest, row.highest);
  if (row.unit == "KiB") {
    std::printf("| %-60s | %8.0f KiB | %8.0f KiB | %5.2fx | %-11s | %-8s | %s |\n",
                row.work.c_str(), row.ours, row.floor, row.ratio, range, goal,
                passes(row) ? "pass" : "FAIL");
  } else {
    const bool micro = row.unit == "us";
    std::printf("| %-60s | %9.3f %s | %9.3f %s | %5.2fx | %-11s | %-8s | %s |\n", row.work.c_str(),
                row.ours, micro ? "us" : "s ", row.floor, micro ? "us" : "s ", row.ratio, range,
                goal, passes(row) ? "pass" : "FAIL");
  }
  std::fflush(stdout);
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

// One side of a row: what its spool holds and how it is measured, given the
// fresh directory of its run.
struct Side {
  SpoolShape shape;
  std::function<double(const fs::path& root)> run;
};

// Where the runs' directories go; each run gets one of its own.
fs::path benchRoot;
fs::path otherFileSystem;  // for attachments from another one; empty when none
long runsMade = 0;

// Makes a fresh spool for one run, flushes everything, measures the run and
// removes its directories again.
double measureOnce(const Side& side) {
  const fs::path root = benchRoot / ("run-" + std::to_string(++runsMade));
  SpoolShape shape = side.shape;
  if (shape.attachBytes != 0 && !shape.attachDir.empty()) {
    shape.attachDir = shape.attachDir / root.filename();
  }
  makeSpool(root, shape);
  sync();
  const double value = side.run(root);
  fs::remove_all(root);
  if (!shape.attachDir.empty()) fs::remove_all(shape.attachDir);
  return value;
}

int rounds = 5;

// Measures a row when it is wanted: A B A B, the ratio taken per round.
void row(const std::string& work, const char* unit, double goal, const Side& a, const Side& b,
         int times = 0) {
  if (!wanted(work)) return;
  std::vector<double> ours, floors, ratios;
  for (int round = 0; round < (times ? times : rounds); ++round) {
    ours.push_back(measureOnce(a));
    floors.push_back(measureOnce(b));
    ratios.push_back(ours.back() / floors.back());
  }
  Row r{work,
        median(ours),
        median(floors),
        median(ratios),
        *std::min_element(ratios.begin(), ratios.end()),
        *std::max_element(ratios.begin(), ratios.end()),
        unit,
        goal};
  printRow(r);
  rows.push_back(std::move(r));
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false, full = false;
  std::string before;
  std::string program = LOOPBAK_BINARY;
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
    } else if (std::strcmp(argv[i], "--before") == 0 && i + 1 < argc) {
      before = argv[++i];
    } else if (std::strcmp(argv[i], "--program") == 0 && i + 1 < argc) {
      program = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: delivery_bench [--quick] [--full] [--rounds N] [--only TEXT] "
                   "[--before PROGRAM] [--program PROGRAM]\n");
      return 2;
    }
  }
  const std::string baseline = COPY_BASELINE;
  const std::string model = PROTOCOL_MODEL;
  benchRoot = fs::temp_directory_path() / ("loopbak-bench-" + std::to_string(getpid()));
  fs::create_directories(benchRoot);

  // How a side runs, given its directory.
  auto loopbak = [](const std::string& binary) {
    return [binary](const fs::path& root) {
      return measure({binary, (root / "outmsg").string(), (root / "inmsg").string(), "gate"})
          .seconds;
    };
  };
  auto inDriveForm = [&](const fs::path& root) {
    return measure({program, "C:\\OUTMSG", "C:\\INMSG", "gate"},
                   {"LOOPBAK_DRIVE_C=" + root.string()})
        .seconds;
  };
  auto modelRun = [&](std::vector<std::string> options) {
    return [&, options](const fs::path& root) {
      std::vector<std::string> argv = {model};
      argv.insert(argv.end(), options.begin(), options.end());
      argv.push_back((root / "outmsg").string());
      argv.push_back((root / "inmsg").string());
      return measure(argv).seconds;
    };
  };
  // A copy that ends each file with one fdatasync, from `from` (a directory
  // of the spool, or the attachment's) into INMSG.
  auto durableCopy = [&](std::function<fs::path(const fs::path&)> from) {
    return [&, from](const fs::path& root) {
      return measure({baseline, "--fdatasync", from(root).string(), (root / "inmsg").string()})
          .seconds;
    };
  };
  auto perMessage = [](std::function<double(const fs::path&)> run, int messages) {
    return [run, messages](const fs::path& root) { return run(root) / messages * 1e6; };
  };

  std::printf("| %-60s | %12s | %12s | %6s | %-11s | %-8s | %4s |\n", "work", "loopbak (A)",
              "floor (B)", "ratio", "range", "goal", "");
  std::printf("|%s|%s|%s|%s|%s|%s|%s|\n", std::string(62, '-').c_str(),
              std::string(14, '-').c_str(), std::string(14, '-').c_str(),
              std::string(8, '-').c_str(), std::string(13, '-').c_str(),
              std::string(10, '-').c_str(), std::string(6, '-').c_str());

  // Small messages against the same durable work as a run without its line
  // work, deletions overlapped; and against that work done with the
  // program's own protocol details, which leaves the line work's share.
  std::vector<std::pair<int, int>> small = {{10000, 20}};
  if (!quick) small.insert(small.end(), {{10000, 1}, {10000, 3}});
  if (full) small.push_back({100000, 20});
  for (auto [count, lines] : small) {
    SpoolShape shape;
    shape.messages = count;
    shape.linesEach = lines;
    const std::string name = withCommas(count) + " messages of " + std::to_string(lines) + " line" +
                             (lines == 1 ? "" : "s");
    const int times = count >= 100000 ? 3 : 0;
    row(name + " / overlapped protocol model", "s", 0.90, {shape, loopbak(program)},
        {shape, modelRun({})}, times);
    if (lines == 20) {
      row(name + " / the model with the program's details", "s", 0, {shape, loopbak(program)},
          {shape, modelRun({"--as-program"})}, times);
    }
  }

  // A run with nothing to do against a program that does nothing.
  {
    SpoolShape idle;
    row("idle run / true", "s", 1.5, {idle, loopbak(program)},
        {idle, [](const fs::path&) { return measure({"/bin/true"}).seconds; }});
  }

  // One big message against a copy with one fdatasync.
  std::vector<size_t> lineSizes = {60};
  if (!quick) lineSizes.insert(lineSizes.end(), {20, 1000, 100000});
  for (size_t lineBytes : lineSizes) {
    SpoolShape shape;
    shape.bigBytes = 200u << 20;
    shape.lineBytes = lineBytes;
    row("200 MB message, " + withCommas(lineBytes) + " B lines / fdatasync copy", "s", 0.9,
        {shape, loopbak(program)},
        {shape, durableCopy([](const fs::path& root) { return root / "outmsg"; })});
  }

  {
    SpoolShape shape;
    shape.bigBytes = 200u << 20;
    shape.textLines = true;
    row("200 MB message, 60 B text lines / fdatasync copy", "s", 0.9, {shape, loopbak(program)},
        {shape, durableCopy([](const fs::path& root) { return root / "outmsg"; })});
  }

  // One big attachment against a durable copy of the attached file alone: on
  // INMSG's file system it is moved by a link; from another one it is copied.
  {
    SpoolShape shape;
    shape.attachBytes = 200u << 20;
    row("200 MB attachment on INMSG's file system / fdatasync copy", "s", 0.05,
        {shape, loopbak(program)},
        {shape, durableCopy([](const fs::path& root) { return root / "files"; })});
    struct stat here {
    }, there{};
    if (stat(benchRoot.c_str(), &here) == 0 && stat("/dev/shm", &there) == 0 &&
        here.st_dev != there.st_dev) {
      otherFileSystem = "/dev/shm/loopbak-bench-" + std::to_string(getpid());
      shape.attachDir = otherFileSystem;
      row("200 MB attachment from another file system / fdatasync copy", "s", 1.1,
          {shape, loopbak(program)}, {shape, durableCopy([](const fs::path& root) {
                                        return otherFileSystem / root.filename();
                                      })});
      fs::remove_all(otherFileSystem);
    } else {
      std::printf("no second file system at /dev/shm: the copy across them not measured\n");
    }
  }

  // Drive-form runs against the same run in host form.
  std::vector<int> dosCounts = {10000};
  if (!quick) dosCounts.push_back(40000);
  if (full) dosCounts.push_back(100000);
  for (int count : dosCounts) {
    SpoolShape shape;
    shape.messages = count;
    row(withCommas(count) + " messages, C:\\ form / host form", "s", 1.1, {shape, inDriveForm},
        {shape, loopbak(program)}, count > 10000 ? 3 : 0);
  }

  // The time per message of large spools against 10,000 messages.
  if (full) {
    SpoolShape base;
    base.messages = 10000;
    for (int count : {100000, 300000}) {
      SpoolShape shape;
      shape.messages = count;
      row(withCommas(count) + " messages / 10,000, time per message", "us", 1.1,
          {shape, perMessage(loopbak(program), count)},
          {base, perMessage(loopbak(program), base.messages)}, 3);
    }
    // The same for the overlapped model: how much of the growth is the file
    // system's own.
    for (int count : {100000, 300000}) {
      SpoolShape shape;
      shape.messages = count;
      row(withCommas(count) + " messages / 10,000, time per message, the model", "us", 0,
          {shape, perMessage(modelRun({}), count)}, {base, perMessage(modelRun({}), base.messages)},
          3);
    }
  }

  // Terminal mode against headless, less the closing wait.
  SpoolShape tenThousand;
  tenThousand.messages = 10000;
  if (tmuxAvailable()) {
    row("10,000 messages, terminal / headless", "s", 1.1,
        {tenThousand, [&](const fs::path& root) { return terminalRun(root, program); }},
        {tenThousand, loopbak(program)});
  } else {
    std::printf("tmux is not installed: terminal mode not measured\n");
  }

  // This build against another one, on the same work.
  if (!before.empty()) {
    SpoolShape shape;
    shape.messages = 10000;
    row("10,000 messages of 20 lines, this build / --before", "s", 0, {shape, loopbak(program)},
        {shape, loopbak(before)});
    SpoolShape big;
    big.bigBytes = 200u << 20;
    row("200 MB message, 60 B lines, this build / --before", "s", 0, {big, loopbak(program)},
        {big, loopbak(before)});
  }

  // Peak memory: every run against the smallest.
  auto peakOf = [](const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    return [argv, env](const fs::path& root) {
      std::vector<std::string> args = argv;
      std::vector<std::string> vars = env;
      for (std::string& a : args) {
        if (a == "OUT") a = (root / "outmsg").string();
        if (a == "IN") a = (root / "inmsg").string();
      }
      for (std::string& v : vars) v += root.string();
      return static_cast<double>(measure(args, vars, true).peakKiB);
    };
  };
  const auto hostPeak = peakOf({program, "OUT", "IN", "gate"}, {});
  const auto dosPeak = peakOf({program, "C:\\OUTMSG", "C:\\INMSG", "gate"}, {"LOOPBAK_DRIVE_C="});
  SpoolShape base;
  base.messages = 1000;
  SpoolShape many;
  many.messages = quick ? 20000 : 100000;
  row(withCommas(many.messages) + " messages / 1,000, peak memory", "KiB", 1.1, {many, hostPeak},
      {base, hostPeak}, 1);
  // A run holds up to four groups at once (gathered, flushed, published,
  // deleted), which 1,000 messages never fill: against 10,000, whether what
  // it holds stays bounded once they are full.
  SpoolShape filled;
  filled.messages = 10000;
  row(withCommas(many.messages) + " messages / 10,000, peak memory", "KiB", 1.1, {many, hostPeak},
      {filled, hostPeak}, 1);
  SpoolShape big;
  big.bigBytes = 200u << 20;
  row("200 MB message / 1,000 messages, peak memory", "KiB", 1.1, {big, hostPeak}, {base, hostPeak},
      1);
  if (full) {
    SpoolShape huge;
    huge.bigBytes = 1u << 30;
    huge.lineBytes = 1u << 30;
    row("1 GiB line / 1,000 messages, peak memory", "KiB", 1.1, {huge, hostPeak}, {base, hostPeak},
        1);
  }
  row(withCommas(many.messages) + " messages in C:\\ form / 1,000, peak memory", "KiB", 1.1,
      {many, dosPeak}, {base, hostPeak}, 1);

  fs::remove_all(benchRoot);
  int failures = 0;
  for (const Row& r : rows) failures += !passes(r);
  std::printf("%zu rows, %d over their goal; ratios are medians of %d rounds, A B A B\n",
              rows.size(), failures, rounds);
  return 0;
}
