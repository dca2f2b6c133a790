// The built program end to end: exit codes, transcripts and what it leaves on disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "e2e/screen_text.h"
#include "support/run_program.h"
#include "support/scoped_temp_dir.h"

namespace loopbak::testing {
namespace {

const std::vector<std::string> kUsage = {
    "LOOPBAK v1.0 - a routine for MBBS to make MHS working without a network",
    "Written by the LOOPBAK team in 1996, free for any sysop to use & share.",
    "",
    "syntax:",
    "",
    " LOOPBAK outmsg inmsg gtwnme",
    "",
    " outmsg  -  the path for your OUTMSG directory",
    " inmsg   -  the path for your INMSG  directory",
    " gtwnme  -  the gateway name for your BBS",
    "",
    "Errorlevel codes upon exit:",
    "",
    "0  -  no error, normal exit",
    "1  -  parameter count missmatch (3 parameters needed)",
    "2  -  specified OUTMSG directory (1st parameter) does not exist",
    "3  -  specified INMSG  directory (2nd parameter) does not exist",
    "4  -  OUTMSG directory = INMSG direcotry",
};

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

// A spool tree: out/ and in/ with the odd entries a spool may hold.
class Spool {
 public:
  Spool() {
    mkdir((temp / "out").c_str(), 0777);
    mkdir((temp / "in").c_str(), 0777);
    mkdir((temp / "out dir").c_str(), 0777);
    mkdir((temp / "100%x").c_str(), 0777);
    writeFile(temp / "misc/file", "not a directory");
    symlink("out", (temp / "link").c_str());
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
      {"both missing and equal",
       {"nope", "nope", "gw"},
       4,
       {kTitle, kChecking, missingOut("nope"), missingIn("nope"), "OUTMSG is = INMSG!"}},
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
    Spool spool;
    RunOptions options;
    options.args = c.args;
    options.cwd = spool.temp.path();
    if (c.withDrive) options.env["LOOPBAK_DRIVE_C"] = spool.temp.path();
    RunResult result = runProgram(options);
    EXPECT_EQ(result.exitCode, c.code);
    EXPECT_EQ(result.err, "");
    if (c.code == 1) {
      EXPECT_EQ(lines(result.out), kUsage);
      EXPECT_EQ(result.out.back(), '\n');
    } else {
      EXPECT_EQ(lines(result.out), c.transcript);
    }
  }
}

TEST(EndToEnd, EntriesThatAreNoMessagesAreLeftAlone) {
  Spool spool;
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
  EXPECT_EQ(result.err, "loopbak: out/sub\\inner.msg: not converted: a \"\\\" in the name would "
                        "read as a separator\n");
}

TEST(EndToEnd, OutmsgThatIsTheParcelOfInmsgIsRefused) {
  // Each attached file would be copied into OUTMSG under its message's name,
  // replace the message there and be taken for a message itself.
  Spool spool;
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

// Starts the program with output to files; gives its pid.
pid_t spawnProgram(const std::vector<std::string>& args, const std::string& cwd,
                   const std::string& outFile) {
  pid_t pid = fork();
  if (pid == 0) {
    int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    dup2(out, 1);
    dup2(out, 2);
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

TEST(EndToEnd, SecondRunWaitsForTheLocksAndStopsOnASignal) {
  Spool spool;
  int held = open((spool.temp / "in").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);

  pid_t waiting = spawnProgram({"out", "in", "gw"}, spool.temp.path(), spool.temp / "log1");
  EXPECT_EQ(exitWithin(waiting, 0.5), -1) << "the run must wait while another holds INMSG";
  flock(held, LOCK_UN);
  EXPECT_EQ(exitWithin(waiting, 10), 0);

  ASSERT_EQ(flock(held, LOCK_EX), 0);
  pid_t stopped = spawnProgram({"out", "in", "gw"}, spool.temp.path(), spool.temp / "log2");
  EXPECT_EQ(exitWithin(stopped, 0.5), -1);
  kill(stopped, SIGTERM);
  EXPECT_EQ(exitWithin(stopped, 10), 128 + SIGTERM);
  close(held);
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
class Tmux {
 public:
  explicit Tmux(const std::string& dir) : socket_(dir + "/tmux.sock") {}
  ~Tmux() { run("kill-server"); }
  std::string run(const std::string& arguments) {
    return shell("tmux -S " + shellQuoted(socket_) + " " + arguments + " 2>/dev/null");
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
// program on the spool, then says its exit code.
void startInTmux(Tmux& tmux, const Spool& spool, const std::string& pidFile) {
  std::string script =
      "printf 'MARKER-BEFORE-LOOPBAK\\n'; sh -c " +
      shellQuoted("echo $$ > " + pidFile + "; exec " + programPath() + " out in gw") +
      "; echo EXIT=$?; sleep 60";
  // The script holds single quotes; hand it over through a file.
  writeFile(spool.temp / "script.sh", script + "\n");
  tmux.run("new-session -d -s loopbak -x 80 -y 25 -c " + shellQuoted(spool.temp.path()) +
           " \"env LANG=C.UTF-8 sh script.sh\"");
}

TEST(EndToEnd, RealTerminalShowsTheWorkingScreenAndGivesTheUsersBack) {
  if (!tmuxInstalled()) GTEST_SKIP() << "tmux is not installed";
  Spool spool;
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
  Spool spool;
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

}  // namespace
}  // namespace loopbak::testing
