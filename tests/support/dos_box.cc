/*
 * Gives each look a DOSBox process of its own and reads the answers back from the host side of
 * drive D:. The constructor lays out one directory with the link for C:, the scratch directory for
 * D:, a home and the configuration, and the destructor removes it. dir() and copyAll() clear their
 * old result, hand one DOS command to run(), then parse the listing or read the copies. run()
 * starts the program and polls until it ends or the deadline passes.
 */
#include "support/dos_box.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/scoped_temp_dir.h"

namespace loopbak::testing {
namespace {

// No screen, no sound, as fast as the host allows.
constexpr const char* kConfiguration =
    "[sdl]\noutput=surface\n"
    "[cpu]\ncycles=max\n"
    "[mixer]\nnosound=true\n"
    "[speaker]\npcspeaker=false\n";

// Where the program is, found as a shell finds it; empty when nowhere.
std::string dosboxProgram() {
  const char* path = getenv("PATH");
  // The fixed directories come last, so a dosbox found through PATH wins, and they are searched
  // even when PATH is unset.
  std::string dirs = std::string(path != nullptr ? path : "") + ":/usr/bin:/usr/games";
  std::stringstream pieces(dirs);
  std::string dir;
  while (std::getline(pieces, dir, ':')) {
    // An unset PATH leaves an empty piece before the first colon; used as it is, it would look for
    // "/dosbox" in the root.
    if (dir.empty()) continue;
    const std::string candidate = dir + "/dosbox";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

std::string trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// One entry line of DIR: the name in columns 1-8, the extension in 10-12,
// then "<DIR>" or the size with thousands separators.
std::optional<DosEntry> entryOf(const std::string& line) {
  // Thirteen characters keep every substr below in range and leave at least one for the size or
  // "<DIR>".
  if (line.size() < 13 || line[0] == ' ' || line.rfind("Directory of", 0) == 0) {
    return std::nullopt;
  }
  DosEntry entry;
  const std::string name = trimmed(line.substr(0, 8));
  const std::string extension = trimmed(line.substr(9, 3));
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  // "LOOPBA~1 LOC" becomes "LOOPBA~1.LOC", while a blank extension adds no dot, as in "MSG1".
  entry.name = extension.empty() ? name : name + "." + extension;
  const std::string rest = line.substr(12);
  if (rest.find("<DIR>") != std::string::npos) {
    entry.directory = true;
    return entry;
  }
  std::string digits;
  // Only the first word after the name is the size, so "12,345 01-02" gives 12345; a character
  // other than a digit or comma means the line is no entry.
  for (char c : trimmed(rest).substr(0, trimmed(rest).find(' '))) {
    if (c >= '0' && c <= '9')
      digits.push_back(c);
    else if (c != ',')
      return std::nullopt;
  }
  // std::stoll throws on an empty string, so a line without digits must leave here.
  if (digits.empty()) return std::nullopt;
  entry.size = std::stoll(digits);
  return entry;
}

}  // namespace

std::optional<std::string> DosBox::unavailable() {
  if (dosboxProgram().empty()) {
    return "no dosbox installed (Debian's package dosbox; tests/tools/ensure-deps tests "
           "installs it as root)";
  }
  return std::nullopt;
}

// Throws when the directory cannot be made, so a constructed fixture has all its paths in place.
DosBox::DosBox(const std::string& driveC) {
  // DOSBox overflows a buffer on a mount path of some 250 bytes, so each
  // drive is a link in a short directory of its own, whatever TMPDIR is.
  char pattern[] = "/tmp/dosbox-XXXXXX";
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  top_ = pattern;
  driveD_ = top_ + "/d";
  std::filesystem::create_directories(top_ + "/home");
  std::filesystem::create_directories(driveD_);
  // The target must be absolute, since a relative one would be resolved from the link's own
  // directory instead of the current one.
  std::filesystem::create_directory_symlink(std::filesystem::absolute(driveC), top_ + "/c");
  writeFile(top_ + "/dosbox.conf", kConfiguration);
}

// The error code keeps the destructor from throwing. remove_all deletes the link for C: without
// following it, so the host directory stays.
DosBox::~DosBox() {
  std::error_code ignored;
  std::filesystem::remove_all(top_, ignored);
}

bool DosBox::run(const std::vector<std::string>& commands, int seconds) {
  const std::string program = dosboxProgram();
  // DOSBox runs at most some ten -c commands (the rest are lost and it
  // never ends), so the commands go into a batch file on D: that ends it.
  std::string batch = "@echo off\r\n";
  for (const std::string& command : commands) batch += command + "\r\n";
  batch += "exit\r\n";
  writeFile(driveD_ + "/STEPS.BAT", batch);
  // The order matters: both drives are mounted before "c:" makes C: current, and the batch file is
  // then named with its drive.
  const std::vector<std::string> argv{program,
                                      "-conf",
                                      top_ + "/dosbox.conf",
                                      "-c",
                                      "mount c " + top_ + "/c",
                                      "-c",
                                      "mount d " + driveD_,
                                      "-c",
                                      "c:",
                                      "-c",
                                      "d:\\steps.bat"};
  // This replaces the inherited environment, so the caller's display, sound and home settings do
  // not reach DOSBox.
  const std::vector<std::string> env{"SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=dummy",
                                     "HOME=" + top_ + "/home", "PATH=/usr/bin:/bin",
                                     "LANG=C.UTF-8"};
  const std::string said = top_ + "/dosbox.out";
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    int out = open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int none = open("/dev/null", O_RDONLY);
    if (out < 0 || none < 0) _exit(127);
    dup2(none, 0);
    dup2(out, 1);
    dup2(out, 2);
    // The pointers refer to the strings in argv and env, which outlive the call; execve needs a
    // null after the last one.
    std::vector<char*> a, e;
    for (const std::string& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    for (const std::string& s : env) e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
    execve(a[0], a.data(), e.data());
    // Reached only when execve fails. _exit leaves without running the exit handlers or flushing
    // the buffers that fork copied from the test.
    _exit(127);
  }
  // A guard against a DOSBox that hangs, not a measure of speed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int status = 0;
  // With WNOHANG, waitpid returns 0 as long as the child runs, so the loop can check the deadline
  // between naps.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);  // DOSBox does not end on SIGTERM
      // Reaps the killed child, so no zombie remains and its output is complete before it is read.
      waitpid(pid, &status, 0);
      lastOutput_ =
          "dosbox did not end within " + std::to_string(seconds) + " s:\n" + readFile(said);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The message shows the raw wait status, not the exit code: an exit with 127 appears as 32512.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    lastOutput_ = "dosbox failed (status " + std::to_string(status) + "):\n" + readFile(said);
    return false;
  }
  return true;
}

std::vector<DosEntry> DosBox::dir(const std::string& dosPath) {
  std::error_code ignored;
  // Without this, a run that wrote no listing would leave the previous one to be read as its own.
  std::filesystem::remove(driveD_ + "/LIST.TXT", ignored);
  std::vector<DosEntry> entries;
  if (!run({"dir c:\\" + dosPath + " > d:\\list.txt"})) return entries;
  lastOutput_ = readFile(driveD_ + "/LIST.TXT");
  std::stringstream listing(lastOutput_);
  std::string line;
  while (std::getline(listing, line)) {
    // DOS ends lines with CR LF and getline removes only the LF.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (std::optional<DosEntry> entry = entryOf(line)) entries.push_back(*entry);
  }
  return entries;
}

std::map<std::string, std::string> DosBox::copyAll(const std::string& dosPath) {
  const std::string import = driveD_ + "/IMPORT";
  std::error_code ignored;
  // Starts from an empty directory, so copies from an earlier call cannot appear in this result.
  std::filesystem::remove_all(import, ignored);
  std::filesystem::create_directories(import);
  std::map<std::string, std::string> copied;
  if (!run({"copy c:\\" + dosPath + "\\*.* d:\\import"})) return copied;
  for (const std::string& name : listDir(import)) copied[name] = readFile(import + "/" + name);
  return copied;
}

}  // namespace loopbak::testing
