#include "support/scoped_temp_dir.h"

#include "convert/work_directory.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace loopbak::testing {

namespace {

// Tests bind sockets (a log listener, tmux's server) under their directory,
// and a socket's path has room for 107 bytes. Under a TMPDIR so long that a
// socket's name would not fit, the directory goes under /tmp.
constexpr size_t kSocketNameRoom = sizeof("/outmsg/tmux.sock");

std::string temporaryBase() {
  const char* base = getenv("TMPDIR");
  std::string dir = base && *base ? base : "/tmp";
  if (dir.size() + sizeof("/loopbak-test-XXXXXX") + kSocketNameRoom >
      sizeof(sockaddr_un{}.sun_path)) {
    dir = "/tmp";
  }
  return dir;
}

}  // namespace

ScopedTempDir::ScopedTempDir() {
  std::string pattern = temporaryBase() + "/loopbak-test-XXXXXX";
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScopedTempDir::~ScopedTempDir() {
  std::error_code ignored;
  // Read-only entries would stop a plain removal when not root.
  for (auto& entry : std::filesystem::recursive_directory_iterator(path_, ignored)) {
    // Done before the iterator moves on, so a directory closed to its owner can be entered on the
    // next step.
    std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
  }
  std::filesystem::remove_all(path_, ignored);
}

std::string ScopedTempDir::operator/(std::string_view name) const {
  return path_ + "/" + std::string(name);
}

ScopedCurrentDirectory::ScopedCurrentDirectory(const std::string& path) {
  char buffer[PATH_MAX];
  if (!getcwd(buffer, sizeof buffer)) throw std::runtime_error("getcwd failed");
  // Saved before the change, as the destructor needs it to go back.
  previous_ = buffer;
  if (chdir(path.c_str()) != 0) throw std::runtime_error("cannot enter " + path);
}

ScopedCurrentDirectory::~ScopedCurrentDirectory() {
  // A destructor should not throw, and going on would leave later tests in the wrong directory.
  if (chdir(previous_.c_str()) != 0) std::abort();
}

void writeFile(const std::string& path, std::string_view bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A failed open shows here too, since it leaves the stream in a failed state.
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool exists(const std::string& path) {
  struct stat info;
  // A dangling link counts as existing.
  return lstat(path.c_str(), &info) == 0;
}

std::vector<std::string> listDir(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(path.c_str())) {
    while (dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      // A run's work directory stays by design; what a test looks for is the rest.
      if (name != "." && name != ".." && name != kWorkDirectoryName) names.push_back(name);
    }
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string patternBytes(size_t size) {
  std::string text;
  // The i / 251 term stops a repeat every 256 bytes: byte 0 is 0, but byte 256 is 1792 + 1, which
  // is 1 after truncation.
  for (size_t i = 0; i < size; ++i) text.push_back(static_cast<char>(i * 7 + i / 251));
  return text;
}

std::string fixture(const std::string& name) {
  return readFile(std::string(LOOPBAK_SOURCE_DIR) + "/tests/fixtures/" + name);
}

}  // namespace loopbak::testing
