// A temporary directory for one test, removed with everything in it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace loopbak::testing {

// Creates a fresh directory under TMPDIR (under /tmp when TMPDIR is too long
// for a socket in it); removes it on destruction.
class ScopedTempDir {
 public:
  ScopedTempDir();
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  // The directory's absolute path, without a trailing separator.
  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string operator/(std::string_view name) const;

 private:
  std::string path_;
};

// Makes a directory the current one for a scope, then goes back.
class ScopedCurrentDirectory {
 public:
  explicit ScopedCurrentDirectory(const std::string& path);
  ~ScopedCurrentDirectory();
  ScopedCurrentDirectory(const ScopedCurrentDirectory&) = delete;
  ScopedCurrentDirectory& operator=(const ScopedCurrentDirectory&) = delete;

 private:
  std::string previous_;
};

// Writes `bytes` to the file at `path`, creating directories as needed.
void writeFile(const std::string& path, std::string_view bytes);
// The whole content of the file; empty when it cannot be read.
std::string readFile(const std::string& path);
// The content of a file under tests/fixtures of the source tree.
std::string fixture(const std::string& name);
// Whether something exists at the path (links not followed).
bool exists(const std::string& path);
// `size` bytes of a pattern with a long period (some 64,000 bytes), so that
// a piece written twice or out of order shows.
std::string patternBytes(size_t size);
// The names in a directory, sorted, without "." and ".." and a run's work
// directory.
std::vector<std::string> listDir(const std::string& path);

}  // namespace loopbak::testing
