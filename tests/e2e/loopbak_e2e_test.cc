// The built program end to end: exit codes, transcripts and what it leaves on disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "console/linux_console.h"
#include "console/terminal_renderer.h"
#include "support/run_lock.h"
#include "support/run_program.h"
#include "support/scoped_temp_dir.h"
#include "support/screen_rows.h"

namespace loopbak::testing {
namespace {

const std::vector<std::string> kUsage = lines(fixture("usage.txt"));

const std::string kTitle = "L O O P B A K  v1.0   (c) 1996 the LOOPBAK team, Nov 28 1996";
const std::string kChecking = "Path check...";
const std::vector<std::string> kNormalEnd = {kTitle, "Path check... passed", "0 file(s) processed",
                                             "All files processed."};

std::string missingOut(const std::string& path) {
  return "Your OUTMSG directory " + path + " does not exist.";
}
std::string missingIn(const std::string& path) {
  return "Your INMSG  directory " + path + " does not exist.";
}

// The tree the end-to-end runs work in: out/ and in/, and the odd entries
// that a parameter may name (a file, a link, names with blanks and "%").
class CheckTree {
 public:
  CheckTree() {
    mkdir((temp / "out").c_str(), 0777);
    mkdir((temp / "in").c_str(), 0777);
    mkdir((temp / "out dir").c_str(), 0777);
    mkdir((temp / "100%x").c_str(), 0777);
    writeFile(temp / "misc/file", "not a directory");
    EXPECT_EQ(symlink("out", (temp / "link").c_str()), 0);
  }
  ScopedTempDir temp;
};

struct Case {
  const char* name;
  std::vector<std::string> args;
  int code;
  std::vector<std::string> transcript;  // ignored for the usage text
  bool withDrive = false;               // LOOPBAK_DRIVE_C is the spool
};

TEST(EndToEnd, ExitCodesAndTranscripts) {
  const Case cases[] = {
      {"no words", {}, 1, {}},
      {"one word", {"out"}, 1, {}},
      {"two words", {"out", "in"}, 1, {}},
      {"four words", {"out", "in", "gw", "more"}, 1, {}},
      {"empty arguments are no words", {"", "out", "", "in", ""}, 1, {}},
      {"commas join words", {"out,in,gw"}, 1, {}},
      {"plain", {"out", "in", "gw"}, 0, kNormalEnd},
      {"empty arguments skipped", {"out", "", "in", "gw"}, 0, kNormalEnd},
      {"trailing separators", {"out/", "in\\", "gw"}, 0, kNormalEnd},
      {"a blank inside a word", {"out dir", "in", "gw"}, 0, kNormalEnd},
      {"percent is data", {"100%x", "in", "gw"}, 0, kNormalEnd},
      {"drive paths", {"C:\\OUT\\", "c:in", "gw"}, 0, kNormalEnd, true},
      {"drive root", {"C:", "in", "gw"}, 0, kNormalEnd, true},
      {"drive without variable",
       {"C:\\OUT", "in", "gw"},
       2,
       {kTitle, kChecking, missingOut("C:\\OUT")}},
      {"lone slash is the current directory",
       {"/", "nope", "gw"},
       3,
       {kTitle, kChecking, missingIn("nope")}},
      {"lone dot", {".", "in", "gw"}, 0, kNormalEnd},
      {"doubled trailing separator",
       {"out//", "in", "gw"},
       2,
       {kTitle, kChecking, missingOut("out/")}},
      {"missing shown without its separator",
       {"out", "nope\\", "gw"},
       3,
       {kTitle, kChecking, missingIn("nope")}},
      {"a file passes", {"misc/file", "in", "gw"}, 0, kNormalEnd},
      {"an INMSG file passes and ends as a normal run", {"out", "misc/file", "gw"}, 0, kNormalEnd},
      {"both missing and equal",
       {"nope", "nope", "gw"},
       4,
       {kTitle, kChecking, missingOut("nope"), missingIn("nope"), "OUTMSG is = INMSG!"}},
      {"control bytes of a path stay glyphs on its line",
       {"x\r\nFAKE: 2 MESSAGES LOST\a\b\t\x9b", "in", "gw"},
       2,
       {kTitle, kChecking, missingOut("x??FAKE: 2 MESSAGES LOST????")}},
      {"markup in a path is data",
       {"<red>x", "in", "gw"},
       2,
       {kTitle, kChecking, missingOut("<red>x")}},
      {"equal after the separator",
       {"out", "out/", "gw"},
       4,
       {kTitle, kChecking, "OUTMSG is = INMSG!"}},
      {"two names of one directory",
       {"out", "./out", "gw"},
       4,
       {kTitle, kChecking, "OUTMSG is = INMSG!"}},
      {"a link to the same directory",
       {"link", "out", "gw"},
       4,
       {kTitle, kChecking, "OUTMSG is = INMSG!"}},
      {"drive and host name of one directory",
       {"c:\\Out", "out", "gw"},
       4,
       {kTitle, kChecking, "OUTMSG is = INMSG!"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CheckTree spool;
    RunOptions options;
    options.args = c.args;
    options.cwd = spool.temp.path();
    if (c.withDrive) options.env["LOOPBAK_DRIVE_C"] = spool.temp.path();
    RunResult result = runProgram(options);
    EXPECT_EQ(result.exitCode, c.code);
    // A failed run says why on standard error, one line per failure.
    if (c.code == 0) {
      EXPECT_EQ(result.err, "");
    } else {
      EXPECT_EQ(result.err.rfind("loopbak: ", 0), 0u) << result.err;
      EXPECT_EQ(result.err.back(), '\n');
    }
    if (c.code == 1) {
      EXPECT_EQ(lines(result.out), kUsage);
      EXPECT_EQ(result.out.back(), '\n');
    } else {
      EXPECT_EQ(lines(result.out), c.transcript);
    }
  }
}

TEST(EndToEnd, EntriesThatAreNoMessagesAreLeftAlone) {
  CheckTree spool;
  std::string out = spool.temp / "out";
  writeFile(out + "/.hidden", "dot file");
  writeFile(out + "/sub/inner.msg", "in a subdirectory");
  writeFile(spool.temp / "elsewhere.msg", "behind a link");
  ASSERT_EQ(symlink("../elsewhere.msg", (out + "/link.msg").c_str()), 0);
  ASSERT_EQ(mkfifo((out + "/fifo").c_str(), 0666), 0);
  // Read as a path this name is "sub" and "inner.msg": it must not be taken
  // for, or be delivered over, another message.
  writeFile(out + "/sub\\inner.msg", "a name with a backslash");
  RunOptions options;
  options.args = {"out", "in", "gw"};
  options.cwd = spool.temp.path();
  options.timeoutSeconds = 20;  // opening the FIFO would hang the run
  RunResult result = runProgram(options);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(lines(result.out), kNormalEnd);
  EXPECT_EQ(listDir(out),
            (std::vector<std::string>{".hidden", "fifo", "link.msg", "sub", "sub\\inner.msg"}));
  EXPECT_EQ(readFile(out + "/sub\\inner.msg"), "a name with a backslash");
  EXPECT_EQ(readFile(out + "/sub/inner.msg"), "in a subdirectory");
  EXPECT_EQ(readFile(spool.temp / "elsewhere.msg"), "behind a link");
  EXPECT_EQ(listDir(spool.temp / "in"), std::vector<std::string>{});
  // The one message among them that stays gets its diagnostic.
  EXPECT_EQ(result.err,
            "loopbak: out/sub\\inner.msg: not converted: a \"\\\" in the name would "
            "read as a separator\n");
}

TEST(EndToEnd, OutmsgThatIsTheParcelOfInmsgIsRefused) {
  // Each attached file would be copied into OUTMSG under its message's name,
  // replace the message there and be taken for a message itself.
  CheckTree spool;
  std::string parcel = spool.temp / "in/parcel";
  std::string message =
      "MCB-Type: 1\r\nTo: @U1\r\nAttachment-name: " + (spool.temp / "F1") + "\r\nbody\r\n";
  writeFile(parcel + "/M1", message);
  writeFile(spool.temp / "F1", "the attached file");
  RunOptions options;
  options.args = {"in/parcel/", "in", "gw"};
  options.cwd = spool.temp.path();
  RunResult result = runProgram(options);
  EXPECT_EQ(result.exitCode, 4);
  EXPECT_EQ(lines(result.out), (std::vector<std::string>{kTitle, kChecking, "OUTMSG is = INMSG!"}));
  EXPECT_EQ(readFile(parcel + "/M1"), message);
  EXPECT_EQ(readFile(spool.temp / "F1"), "the attached file");
  EXPECT_EQ(listDir(spool.temp / "in"), std::vector<std::string>{"parcel"});
}

// Starts the program with its standard output on `out` and its errors into
// `errFile`, or on `out` as well when that is empty (as cron gathers both).
pid_t spawnWithOutput(const std::vector<std::string>& args, const std::string& cwd, int out,
                      const std::string& errFile) {
  pid_t pid = fork();
  if (pid == 0) {
    int err = errFile.empty() ? out : open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    dup2(out, 1);
    dup2(err, 2);
    if (chdir(cwd.c_str()) != 0) _exit(127);
    std::vector<std::string> argv{programPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    char term[] = "TERM=dumb";
    char* env[] = {term, nullptr};
    execve(a[0], a.data(), env);
    _exit(127);
  }
  return pid;
}

// Starts the program with its output and errors in one file; gives its pid.
pid_t spawnProgram(const std::vector<std::string>& args, const std::string& cwd,
                   const std::string& outFile) {
  int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  pid_t pid = spawnWithOutput(args, cwd, out, "");
  close(out);
  return pid;
}

// The exit code once the child ends within `seconds`, -1 while it runs on.
int exitWithin(pid_t pid, double seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  do {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < until);
  return -1;
}

// Sends `signal` and gives the exit code; a child still running after five
// seconds is killed and reaped, and gives -1.
int stopChild(pid_t pid, int signal) {
  kill(pid, signal);
  int code = exitWithin(pid, 5);
  if (code == -1) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  return code;
}

TEST(EndToEnd, SecondRunWaitsForTheLocksAndStopsOnASignal) {
  CheckTree spool;
  std::optional<testing::RunLock> held(spool.temp / "in");
  ASSERT_TRUE(held->held());

  pid_t waiting = spawnProgram({"out", "in", "gw"}, spool.temp.path(), spool.temp / "log1");
  EXPECT_EQ(exitWithin(waiting, 0.5), -1) << "the run must wait while another holds INMSG";
  held.reset();
  EXPECT_EQ(exitWithin(waiting, 10), 0);

  held.emplace(spool.temp / "in");
  ASSERT_TRUE(held->held());
  pid_t stopped = spawnProgram({"out", "in", "gw"}, spool.temp.path(), spool.temp / "log2");
  EXPECT_EQ(exitWithin(stopped, 0.5), -1);
  kill(stopped, SIGTERM);
  EXPECT_EQ(exitWithin(stopped, 10), 128 + SIGTERM);
}

TEST(EndToEnd, WaitForAnotherRunsLockEndsAtTheSysopsLimit) {
  CheckTree spool;
  writeFile(spool.temp / "out/M1", "To: @U1\r\n\r\nbody\r\n");
  // The other run is this test process, holding INMSG's lock throughout.
  testing::RunLock held(spool.temp / "in");
  ASSERT_TRUE(held.held());
  RunOptions options;
  options.args = {"out", "in", "gw"};
  options.cwd = spool.temp.path();
  options.env = {{"LOOPBAK_LOCK_WAIT", "1"}};
  options.timeoutSeconds = 20;
  auto start = std::chrono::steady_clock::now();
  RunResult result = runProgram(options);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_GE(took, 1.0);
  EXPECT_LT(took, 10.0);
  EXPECT_EQ(result.err,
            "loopbak: in/: lock: another run held it for more than 1 s (nothing converted)\n");
  EXPECT_EQ(lines(result.out),
            (std::vector<std::string>{kTitle, "Path check... passed", "0 file(s) processed"}));
  EXPECT_EQ(listDir(spool.temp / "out"), (std::vector<std::string>{"M1"}));
  EXPECT_TRUE(listDir(spool.temp / "in").empty());

  // A value that is no number of seconds is named, and the default holds.
  held.release();
  options.env = {{"LOOPBAK_LOCK_WAIT", "1m\x9b"}};
  result = runProgram(options);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.err, "loopbak: LOOPBAK_LOCK_WAIT=1m\\x9b: not a number of seconds, 240 used\n");
  EXPECT_EQ(listDir(spool.temp / "in"), (std::vector<std::string>{"M1"}));
}

// A pipe already full: whatever writes to its end blocks until it is drained.
struct FullPipe {
  FullPipe() {
    if (pipe(fds) != 0) return;
    fcntl(fds[1], F_SETPIPE_SZ, 4096);
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    const std::string block(4096, 'x');
    while (write(fds[1], block.data(), block.size()) > 0) {
    }
    while (write(fds[1], "x", 1) > 0) {
    }
    fcntl(fds[1], F_SETFL, 0);
  }
  ~FullPipe() {
    close(fds[0]);
    close(fds[1]);
  }
  int fds[2] = {-1, -1};
};

// Whether another process can take INMSG's lock within `seconds`.
bool lockFreedWithin(const std::string& directory, double seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  bool freed = false;
  while (!freed && std::chrono::steady_clock::now() < until) {
    freed = testing::runLockFree(directory);
    if (!freed) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return freed;
}

TEST(EndToEnd, FullOutputPipeHoldsNoLockAndAStopEndsTheRun) {
  // The attached file is missing: a diagnostic waits to go out after the transcript.
  const std::pair<int, bool> cases[] = {{SIGTERM, false}, {SIGINT, true}, {SIGHUP, true}};
  for (auto [signal, errorsOnThePipe] : cases) {
    SCOPED_TRACE(signal);
    CheckTree spool;
    writeFile(spool.temp / "out/M1", "To: @U1\r\nAttachment-name: /none\r\n\r\nbody\r\n");
    FullPipe out;
    pid_t pid = spawnWithOutput({"out", "in", "gw"}, spool.temp.path(), out.fds[1],
                                errorsOnThePipe ? "" : spool.temp / "err");
    // The run converts, then blocks on its transcript: the next run may go on meanwhile.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!exists(spool.temp / "in/M1") && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(exists(spool.temp / "in/M1"));
    EXPECT_TRUE(lockFreedWithin(spool.temp / "in", 3)) << "the locks stay while output blocks";
    EXPECT_EQ(exitWithin(pid, 0.3), -1) << "the transcript cannot go out";
    EXPECT_EQ(stopChild(pid, signal), 128 + signal);
    EXPECT_EQ(listDir(spool.temp / "in"), std::vector<std::string>{"M1"});
  }
}

TEST(EndToEnd, StopBeforeTheOutputNeverWaitsForAFullPipe) {
  CheckTree spool;
  testing::RunLock held(spool.temp / "in");
  ASSERT_TRUE(held.held());
  FullPipe out;
  pid_t pid =
      spawnWithOutput({"out", "in", "gw"}, spool.temp.path(), out.fds[1], spool.temp / "err");
  EXPECT_EQ(exitWithin(pid, 0.3), -1);  // waiting for the lock
  EXPECT_EQ(stopChild(pid, SIGTERM), 128 + SIGTERM);
}

// Runs a shell command and gives its output.
std::string shell(const std::string& command) {
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    pclose(pipe);
  }
  return output;
}

std::string shellQuoted(const std::string& text) { return "'" + text + "'"; }

// The column (from 1) of byte `position` of a UTF-8 line.
int columnOf(const std::string& line, size_t position) {
  int column = 1;
  for (size_t i = 0; i < position && i < line.size(); ++i) {
    if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80) ++column;
  }
  return column;
}

// A tmux server of the test's own, on a socket in a temporary directory.
// Its panes run their commands with /bin/sh and no configuration file: a
// build daemon's user may have no SHELL and nologin as its login shell.
class Tmux {
 public:
  explicit Tmux(const std::string& dir) : socket_(dir + "/tmux.sock") {}
  ~Tmux() { run("kill-server"); }
  std::string run(const std::string& arguments) {
    return shell("SHELL=/bin/sh tmux -f /dev/null -S " + shellQuoted(socket_) + " " + arguments +
                 " 2>/dev/null");
  }
  std::vector<std::string> screen() { return lines(run("capture-pane -p -t loopbak")); }
  // Waits up to `seconds` for the screen to hold `text`; gives the screen.
  std::vector<std::string> waitFor(const std::string& text, double seconds) {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::vector<std::string> rows;
    do {
      rows = screen();
      for (const std::string& row : rows) {
        if (row.find(text) != std::string::npos) return rows;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < until);
    return rows;
  }

 private:
  std::string socket_;
};

bool tmuxInstalled() { return system("command -v tmux >/dev/null 2>&1") == 0; }

std::string joined(const std::vector<std::string>& rows) {
  std::string text;
  for (const std::string& row : rows) text += row + "\n";
  return text;
}

// Starts a shell in an 80x25 tmux pane that prints a marker, then runs the
// program with `args` under the `env` settings, then says its exit code.
void startInTmux(Tmux& tmux, const CheckTree& spool, const std::string& pidFile,
                 const std::vector<std::string>& args = {"out", "in", "gw"},
                 const std::string& env = "LANG=C.UTF-8") {
  std::string command = std::string("echo $$ > ").append(shellQuoted(pidFile));
  command.append("; exec ").append(programPath());
  for (const std::string& arg : args) command.append(" ").append(shellQuoted(arg));
  // The scripts hold quotes and any bytes of the arguments; hand them over through files.
  writeFile(spool.temp / "program.sh", command + "\n");
  writeFile(spool.temp / "script.sh",
            "printf 'MARKER-BEFORE-LOOPBAK\\n'; sh program.sh; echo EXIT=$?; sleep 60\n");
  tmux.run("new-session -d -s loopbak -x 80 -y 25 -c " + shellQuoted(spool.temp.path()) +
           " \"env " + env + " sh script.sh\"");
}

TEST(EndToEnd, RealTerminalShowsTheWorkingScreenAndGivesTheUsersBack) {
  if (!tmuxInstalled()) GTEST_SKIP() << "tmux is not installed";
  CheckTree spool;
  for (const char* name : {"M1", "M2"}) {
    writeFile(spool.temp / ("out/" + std::string(name)), "MCB-Type: 1\r\nTo: @U1\r\nbody\r\n");
  }
  Tmux tmux(spool.temp.path());
  startInTmux(tmux, spool, spool.temp / "pid");

  std::vector<std::string> rows = tmux.waitFor("All files processed.", 20);
  ASSERT_GE(rows.size(), 9u) << joined(rows);
  EXPECT_EQ(rows[0].rfind("\u250C", 0), 0u) << joined(rows);
  EXPECT_NE(rows[2].find("\u2518"), std::string::npos) << joined(rows);
  size_t title = rows[1].find(kTitle);
  ASSERT_NE(title, std::string::npos) << joined(rows);
  EXPECT_EQ(columnOf(rows[1], title), 10);
  EXPECT_EQ(rows[4], "Path check... passed");
  EXPECT_EQ(rows[6], "2 file(s) processed");
  EXPECT_EQ(rows[8], "All files processed.") << "the rest of row 9 is blank";
  EXPECT_EQ(joined(rows).find("MARKER-BEFORE-LOOPBAK"), std::string::npos)
      << "the working screen covers the user's";

  rows = tmux.waitFor("EXIT=", 20);
  std::string after = joined(rows);
  EXPECT_NE(after.find("MARKER-BEFORE-LOOPBAK"), std::string::npos) << after;
  EXPECT_NE(after.find("EXIT=0"), std::string::npos) << after;
  EXPECT_EQ(after.find("All files processed."), std::string::npos) << after;
  EXPECT_EQ(listDir(spool.temp / "in"), (std::vector<std::string>{"M1", "M2"}));
}

TEST(EndToEnd, SignalDuringTheClosingWaitRestoresTheTerminal) {
  if (!tmuxInstalled()) GTEST_SKIP() << "tmux is not installed";
  CheckTree spool;
  Tmux tmux(spool.temp.path());
  startInTmux(tmux, spool, spool.temp / "pid");
  std::vector<std::string> rows = tmux.waitFor("All files processed.", 20);
  pid_t pid = std::stoi(readFile(spool.temp / "pid"));
  ASSERT_GT(pid, 0);
  kill(pid, SIGTERM);
  rows = tmux.waitFor("EXIT=", 10);
  std::string after = joined(rows);
  EXPECT_NE(after.find("EXIT=143"), std::string::npos) << after;
  EXPECT_NE(after.find("MARKER-BEFORE-LOOPBAK"), std::string::npos) << after;
}

// How tmux shows a cell. Colours in the terminal's order (0 black, 1 red, 2 green, 3 yellow,
// 4 blue; 8-15 the bright ones; -1 the default).
struct CellStyle {
  int foreground = -1;
  int background = -1;
  bool bold = false;
  bool blink = false;
  bool lineDrawing = false;  // in the terminal's line-drawing character set
};

struct StyledCell {
  std::string text;  // one UTF-8 character
  CellStyle style;
};

// Applies one SGR sequence's parameters to `style`.
void applySgr(const std::string& parameters, CellStyle& style) {
  std::vector<int> numbers;
  size_t start = 0;
  do {
    size_t end = parameters.find_first_of(";:", start);
    std::string field = parameters.substr(start, end - start);
    numbers.push_back(field.empty() ? 0 : std::stoi(field));
    start = end == std::string::npos ? end : end + 1;
  } while (start != std::string::npos);
  for (size_t i = 0; i < numbers.size(); ++i) {
    const int n = numbers[i];
    if (n == 0) {
      style = CellStyle{-1, -1, false, false, style.lineDrawing};
    } else if (n == 1) {
      style.bold = true;
    } else if (n == 22) {
      style.bold = false;
    } else if (n == 5) {
      style.blink = true;
    } else if (n == 25) {
      style.blink = false;
    } else if (n >= 30 && n <= 37) {
      style.foreground = n - 30;
    } else if (n >= 90 && n <= 97) {
      style.foreground = n - 90 + 8;
    } else if (n >= 40 && n <= 47) {
      style.background = n - 40;
    } else if (n >= 100 && n <= 107) {
      style.background = n - 100 + 8;
    } else if (n == 39) {
      style.foreground = -1;
    } else if (n == 49) {
      style.background = -1;
    } else if ((n == 38 || n == 48) && i + 1 < numbers.size()) {
      // 38;5;N for a palette colour; 38;2;R;G;B counts as a colour beyond the 16.
      int colour = numbers[i + 1] == 5 && i + 2 < numbers.size() ? numbers[i + 2] : 256;
      (n == 38 ? style.foreground : style.background) = colour;
      i += numbers[i + 1] == 5 ? 2 : 4;
    }
  }
}

// The pane as `capture-pane -p -e` gives it: rows of styled cells.
std::vector<std::vector<StyledCell>> styledScreen(const std::string& capture) {
  std::vector<std::vector<StyledCell>> rows(1);
  CellStyle style;
  for (size_t i = 0; i < capture.size();) {
    const unsigned char c = static_cast<unsigned char>(capture[i]);
    if (c == '\n') {
      rows.emplace_back();
      ++i;
    } else if (c == 0x0E || c == 0x0F) {  // shift out to the line-drawing set and back
      style.lineDrawing = c == 0x0E;
      ++i;
    } else if (c == 0x1B && i + 1 < capture.size() && capture[i + 1] == '[') {
      size_t final = capture.find_first_not_of("0123456789;:", i + 2);
      if (final == std::string::npos) break;
      if (capture[final] == 'm') applySgr(capture.substr(i + 2, final - i - 2), style);
      i = final + 1;
    } else {
      size_t end = i + 1;
      while (end < capture.size() && (static_cast<unsigned char>(capture[end]) & 0xC0) == 0x80) {
        ++end;
      }
      rows.back().push_back({capture.substr(i, end - i), style});
      i = end;
    }
  }
  return rows;
}

// The cell at (column, row), both from 1; a blank default cell past the end.
StyledCell cellAt(const std::vector<std::vector<StyledCell>>& rows, int column, int row) {
  if (row < 1 || static_cast<size_t>(row) > rows.size()) return {" ", {}};
  const std::vector<StyledCell>& cells = rows[row - 1];
  if (column < 1 || static_cast<size_t>(column) > cells.size()) return {" ", {}};
  return cells[column - 1];
}

bool startsWith(const std::string& text, const std::string& start) {
  return text.rfind(start, 0) == 0;
}

using StyledRows = std::vector<std::vector<StyledCell>>;

// The display kind and the colour count decide how yellow on blue and green come out.
void expectColourScreen(const StyledRows& rows, bool sixteenColours) {
  for (auto [column, row, what] : {std::tuple{1, 1, "frame corner"}, {10, 2, "title"}}) {
    SCOPED_TRACE(what);
    const CellStyle style = cellAt(rows, column, row).style;
    EXPECT_EQ(style.background, 4) << "blue";
    if (sixteenColours) {
      EXPECT_EQ(style.foreground, 11) << "the terminal's bright yellow";
    } else {
      EXPECT_EQ(style.foreground, 3) << "yellow";
      EXPECT_TRUE(style.bold) << "bright through bold";
    }
  }
  const CellStyle passed = cellAt(rows, 15, 5).style;
  EXPECT_EQ(passed.foreground, 2) << "\"passed\" in green";
  EXPECT_EQ(passed.background, 4);
  EXPECT_FALSE(passed.bold) << "plain green is not bright";
}

struct TerminalCase {
  const char* name;
  std::string env;  // locale, terminal type and NO_COLOR for `env`
  std::vector<std::string> args;
  const char* lastText;  // shown during the closing wait
  int code;
  bool interrupt;                                // SIGINT during the closing wait
  std::function<void(const StyledRows&)> check;  // what the working screen must show
};

TEST(EndToEnd, TerminalModeStylesCellsAndRestoresTheTerminal) {
  if (!tmuxInstalled()) GTEST_SKIP() << "tmux is not installed";
  const std::string utf8 = "-u NO_COLOR LANG=C.UTF-8 LC_ALL=C.UTF-8 TERM=";
  // A name with a byte above 127 and an escape that would clear the screen if it got out.
  const std::string oddName = "caf\xe9\x1b[2Jx";
  const TerminalCase cases[] = {
      {"16 or more colours",
       utf8 + "tmux-256color",
       {"out", "in", "gw"},
       "All files processed.",
       0,
       false,
       [](const StyledRows& rows) { expectColourScreen(rows, true); }},
      {"8 colours",
       utf8 + "xterm",
       {"out", "in", "gw"},
       "All files processed.",
       0,
       false,
       [](const StyledRows& rows) { expectColourScreen(rows, false); }},
      {"NO_COLOR",
       utf8 + "tmux-256color NO_COLOR=1",
       {"out", "in", "gw"},
       "All files processed.",
       0,
       false,
       [](const StyledRows& rows) {
         for (const auto& row : rows) {
           for (const StyledCell& cell : row) {
             ASSERT_EQ(cell.style.foreground, -1)
                 << "monochrome: " << rowText(row, &StyledCell::text);
             ASSERT_EQ(cell.style.background, -1)
                 << "monochrome: " << rowText(row, &StyledCell::text);
           }
         }
         EXPECT_TRUE(cellAt(rows, 10, 2).style.bold) << "the yellow title keeps its intensity";
       }},
      {"INMSG missing, UTF-8 locale",
       utf8 + "tmux-256color",
       {"out", oddName, "gw"},
       "does not exist.",
       3,
       false,
       [](const StyledRows& rows) {
         EXPECT_EQ(cellAt(rows, 1, 1).text, "\u250C");
         EXPECT_FALSE(cellAt(rows, 1, 1).style.lineDrawing);
         EXPECT_TRUE(startsWith(rowText(rows[8], &StyledCell::text),
                                " Your INMSG  directory caf\u0398\u2190[2Jx does not exist."))
             << "the bytes as their code page 437 glyphs: " << rowText(rows[8], &StyledCell::text);
         EXPECT_EQ(cellAt(rows, 2, 9).style.foreground, 9) << "bright red";
       }},
      {"OUTMSG missing, C locale",
       "-u NO_COLOR LANG=C LC_ALL=C TERM=tmux-256color",
       {oddName, "in", "gw"},
       "does not exist.",
       2,
       false,
       [](const StyledRows& rows) {
         EXPECT_EQ(rowText(rows[0], &StyledCell::text), "l" + std::string(78, 'q') + "k");
         EXPECT_EQ(rowText(rows[2], &StyledCell::text), "m" + std::string(78, 'q') + "j");
         EXPECT_EQ(cellAt(rows, 1, 2).text + cellAt(rows, 80, 2).text, "xx");
         for (auto [column, row] : {std::pair{1, 1}, {40, 1}, {80, 1}, {1, 2}, {80, 2}, {80, 3}}) {
           EXPECT_TRUE(cellAt(rows, column, row).style.lineDrawing) << column << "," << row;
         }
         EXPECT_FALSE(cellAt(rows, 10, 2).style.lineDrawing) << "the title is text";
         EXPECT_TRUE(startsWith(rowText(rows[6], &StyledCell::text),
                                " Your OUTMSG directory caf??[2Jx does not exist."))
             << "bytes without a character here show as \"?\": "
             << rowText(rows[6], &StyledCell::text);
       }},
      {"SIGINT during the closing wait",
       utf8 + "tmux-256color",
       {"out", "in", "gw"},
       "All files processed.",
       130,
       true,
       [](const StyledRows&) {}},
  };
  // The runs go side by side, each with its own spool and tmux server.
  struct Running {
    CheckTree spool;
    std::unique_ptr<Tmux> tmux;
  };
  std::vector<Running> runs(std::size(cases));
  for (size_t i = 0; i < runs.size(); ++i) {
    runs[i].tmux = std::make_unique<Tmux>(runs[i].spool.temp.path());
    startInTmux(*runs[i].tmux, runs[i].spool, runs[i].spool.temp / "pid", cases[i].args,
                cases[i].env);
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    const TerminalCase& c = cases[i];
    SCOPED_TRACE(c.name);
    Tmux& tmux = *runs[i].tmux;
    std::string shown = joined(tmux.waitFor(c.lastText, 20));
    StyledRows rows = styledScreen(tmux.run("capture-pane -p -e -t loopbak"));
    EXPECT_EQ(tmux.run("display -p -t loopbak '#{alternate_on} #{cursor_flag}'"), "1 0\n")
        << "alternate screen on, cursor hidden";
    ASSERT_GE(rows.size(), 9u) << shown;
    EXPECT_NE(rowText(rows[1], &StyledCell::text).find(kTitle), std::string::npos) << shown;
    EXPECT_EQ(rowText(rows[4], &StyledCell::text).rfind(kChecking, 0), 0u) << shown;
    EXPECT_EQ(shown.find("MARKER-BEFORE-LOOPBAK"), std::string::npos) << shown;
    c.check(rows);
    if (c.interrupt) kill(std::stoi(readFile(runs[i].spool.temp / "pid")), SIGINT);
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    const TerminalCase& c = cases[i];
    SCOPED_TRACE(c.name);
    Tmux& tmux = *runs[i].tmux;
    std::string after = joined(tmux.waitFor("EXIT=", 20));
    EXPECT_EQ(tmux.run("display -p -t loopbak '#{alternate_on} #{cursor_flag}'"), "0 1\n")
        << "alternate screen off, cursor shown";
    EXPECT_EQ(after.rfind("MARKER-BEFORE-LOOPBAK\n", 0), 0u) << "the user's screen is back\n"
                                                             << after;
    EXPECT_NE(after.find("EXIT=" + std::to_string(c.code) + "\n"), std::string::npos) << after;
    EXPECT_EQ(after.find(kChecking), std::string::npos) << after;
  }
}

// The Linux console (TERM=linux) has no alternate screen: whatever ends the
// run, the working screen must not stay above the prompt in its colours.
TEST(EndToEnd, TerminalWithoutAnAlternateScreenIsLeftClean) {
  if (!tmuxInstalled()) GTEST_SKIP() << "tmux is not installed";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* lastText;
    int code;
    bool interrupt;
    std::string said;  // on standard error, once the screen is clean
  } cases[] = {
      {"normal end", {"out", "in", "gw"}, "All files processed.", 0, false, ""},
      {"SIGINT during the closing wait",
       {"out", "in", "gw"},
       "All files processed.",
       130,
       true,
       ""},
      {"failed check",
       {"out", "nope", "gw"},
       "does not exist.",
       3,
       false,
       "loopbak: INMSG directory nope does not exist\n"},
  };
  struct Running {
    CheckTree spool;
    std::unique_ptr<Tmux> tmux;
  };
  std::vector<Running> runs(std::size(cases));
  for (size_t i = 0; i < runs.size(); ++i) {
    writeFile(runs[i].spool.temp / "out/M1", "MCB-Type: 1\r\nTo: @U1\r\nbody\r\n");
    runs[i].tmux = std::make_unique<Tmux>(runs[i].spool.temp.path());
    startInTmux(*runs[i].tmux, runs[i].spool, runs[i].spool.temp / "pid", cases[i].args,
                "-u NO_COLOR LANG=C.UTF-8 LC_ALL=C.UTF-8 TERM=linux");
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    Tmux& tmux = *runs[i].tmux;
    std::string shown = joined(tmux.waitFor(cases[i].lastText, 20));
    StyledRows rows = styledScreen(tmux.run("capture-pane -p -e -t loopbak"));
    EXPECT_EQ(tmux.run("display -p -t loopbak '#{alternate_on}'"), "0\n") << "none to enter";
    ASSERT_GE(rows.size(), 2u) << shown;
    EXPECT_NE(rowText(rows[1], &StyledCell::text).find(kTitle), std::string::npos) << shown;
    EXPECT_EQ(cellAt(rows, 10, 2).style.background, 4) << "the working screen in its colours";
    if (cases[i].interrupt) kill(std::stoi(readFile(runs[i].spool.temp / "pid")), SIGINT);
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    Tmux& tmux = *runs[i].tmux;
    std::string after = joined(tmux.waitFor("EXIT=", 20));
    // Cleared as "clear" leaves a screen: what follows starts at the top.
    const std::string expected = cases[i].said + "EXIT=" + std::to_string(cases[i].code) + "\n";
    EXPECT_EQ(after.rfind(expected, 0), 0u) << after;
    const auto shellRows = std::count(expected.begin(), expected.end(), '\n');
    EXPECT_EQ(tmux.run("display -p -t loopbak '#{cursor_flag} #{cursor_x},#{cursor_y}'"),
              "1 0," + std::to_string(shellRows) + "\n")
        << "cursor shown, on the row after the shell's lines";
    for (const auto& row : styledScreen(tmux.run("capture-pane -p -e -t loopbak"))) {
      for (const StyledCell& cell : row) {
        ASSERT_EQ(cell.style.foreground, -1) << rowText(row, &StyledCell::text);
        ASSERT_EQ(cell.style.background, -1) << rowText(row, &StyledCell::text);
        ASSERT_FALSE(cell.style.bold) << rowText(row, &StyledCell::text);
      }
    }
  }
}

// On the Linux console the user's screen is read back from /dev/vcsaN and
// painted again; a terminal replays what that paints.
TEST(EndToEnd, ConsoleContentsArePaintedBackWithTheirColoursAndCursor) {
  if (!tmuxInstalled()) GTEST_SKIP() << "tmux is not installed";
  ScopedTempDir temp;
  ConsoleContents contents;
  contents.rows = 25;
  contents.columns = 80;
  contents.cursorColumn = 2;
  contents.cursorRow = 3;
  contents.characters.assign(80 * 25, U' ');
  contents.attributes.assign(80 * 25, 0x07);
  const std::u32string prompt = U"user@host:~$ ls été";
  std::copy(prompt.begin(), prompt.end(), contents.characters.begin() + 80);
  contents.characters[160] = U'R';
  contents.attributes[160] = 0x4F;  // bright white on red
  writeFile(temp / "output", repaintBytes(contents, true));

  Tmux tmux(temp.path());
  tmux.run("new-session -d -s loopbak -x 80 -y 25 -c " + shellQuoted(temp.path()) +
           " \"printf 'EARLIER OUTPUT\\n'; cat output; sleep 60\"");
  tmux.waitFor("user@host", 10);
  StyledRows rows = styledScreen(tmux.run("capture-pane -p -e -t loopbak"));
  ASSERT_GE(rows.size(), 3u);
  EXPECT_EQ(rowText(rows[0], &StyledCell::text), "") << "painted over whatever was there";
  EXPECT_EQ(rowText(rows[1], &StyledCell::text), "user@host:~$ ls été");
  EXPECT_EQ(cellAt(rows, 1, 3).text, "R");
  EXPECT_EQ(cellAt(rows, 1, 3).style.foreground, 7);
  EXPECT_TRUE(cellAt(rows, 1, 3).style.bold) << "bright through bold";
  EXPECT_EQ(cellAt(rows, 1, 3).style.background, 1);
  EXPECT_EQ(tmux.run("display -p -t loopbak '#{cursor_x},#{cursor_y}'"), "2,3\n");
}

// No screen of the program blinks, so the renderer draws the blink bit itself: its output on
// a terminal of its own is replayed in tmux.
TEST(EndToEnd, TerminalRendererShowsTheBlinkBitAsBlinking) {
  if (!tmuxInstalled()) GTEST_SKIP() << "tmux is not installed";
  ScopedTempDir temp;
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  struct winsize size {};
  size.ws_col = 80;
  size.ws_row = 25;
  ioctl(master, TIOCSWINSZ, &size);
  const std::string slave = ptsname(master);
  pid_t child = fork();
  if (child == 0) {
    setsid();
    int terminal = open(slave.c_str(), O_RDWR);
    dup2(terminal, 0);
    dup2(terminal, 1);
    setenv("TERM", "tmux-256color", 1);
    setenv("LC_ALL", "C.UTF-8", 1);
    TerminalRenderer renderer(80, 25, DisplayKind::kColour);
    renderer.saveScreen();
    Grid grid;
    grid.at(1, 1) = Cell{'Z', 0x9E};  // blinking yellow on blue
    grid.at(2, 1) = Cell{'Q', 0x1E};
    renderer.flush(grid, Position{});
    _exit(0);
  }
  ASSERT_GT(child, 0);
  std::string output;
  char buffer[4096];
  ssize_t n;
  while ((n = read(master, buffer, sizeof buffer)) > 0) output.append(buffer, n);
  close(master);
  waitpid(child, nullptr, 0);
  writeFile(temp / "output", output);

  Tmux tmux(temp.path());
  tmux.run("new-session -d -s loopbak -x 80 -y 25 -c " + shellQuoted(temp.path()) +
           " \"cat output; sleep 60\"");
  tmux.waitFor("ZQ", 10);
  StyledRows rows = styledScreen(tmux.run("capture-pane -p -e -t loopbak"));
  ASSERT_EQ(cellAt(rows, 1, 1).text + cellAt(rows, 2, 1).text, "ZQ");
  EXPECT_TRUE(cellAt(rows, 1, 1).style.blink);
  EXPECT_EQ(cellAt(rows, 1, 1).style.foreground, 11);
  EXPECT_FALSE(cellAt(rows, 2, 1).style.blink);
  EXPECT_EQ(cellAt(rows, 2, 1).style.foreground, 11);
}

}  // namespace
}  // namespace loopbak::testing
