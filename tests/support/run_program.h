// Runs the built program as a child process and captures what it says.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace loopbak::testing {

// The path of build/loopbak.
std::string programPath();

// What a run left behind.
struct RunResult {
  int exitCode = -1;  // the exit status, or 128 + signal when killed
  std::string out;    // standard output (headless: the transcript)
  std::string err;    // standard error (diagnostics)
};

// How to run it.
struct RunOptions {
  std::vector<std::string> args;           // without the program itself
  std::map<std::string, std::string> env;  // added to a minimal environment
  std::string cwd;                         // empty: the test's own
  double timeoutSeconds = 60;
  long long fileSizeLimit = -1;  // RLIMIT_FSIZE in bytes; -1 leaves it
};

// Runs build/loopbak headless (standard output a pipe, TERM=dumb unless set).
RunResult runProgram(const RunOptions& options);

// Starts build/loopbak headless in the background, its output discarded.
int startProgram(const RunOptions& options);

// Waits for a started program; gives its exit code or 128 + signal.
int waitProgram(int pid);

// Splits text into lines at "\n".
std::vector<std::string> lines(const std::string& text);

}  // namespace loopbak::testing
