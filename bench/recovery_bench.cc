// What the start-up recovery costs a run that finds many records of pending
// deletions: 10,000 records, each naming one delivered message (a run killed
// after its commits), and 10,000 forged ones that name relative directories.
// Times finishRecordedDeletions over each set. Usage: recovery_bench [DIR]
// (a directory to work in; the current one by default).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "convert/deletion_record.h"
#include "convert/diagnostics.h"
#include "convert/recovery.h"
#include "convert/spool.h"
#include "platform/lasting_identity.h"
#include "services/content_hash.h"
#include "services/file_ops.h"

namespace {

constexpr int kRecords = 10000;

long long nowNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000000LL + t.tv_nsec;
}

void writeFile(const std::string& path, const std::string& bytes, mode_t mode = 0644) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    std::perror(path.c_str());
    std::exit(1);
  }
  close(fd);
}

// A record of one message, as a run leaves it.
loopbak::RecordedFile recorded(const std::string& directory, const std::string& name) {
  const std::string path = directory + name;
  struct stat info {};
  lstat(path.c_str(), &info);
  loopbak::RecordedFile file{directory, name, loopbak::stampOf(info)};
  int fd = open(path.c_str(), O_RDONLY);
  file.lasting = loopbak::lastingIdentityOf(fd);
  file.length = static_cast<uint64_t>(info.st_size);
  file.hash = loopbak::fastHashOfFile(fd, info.st_size).value_or(0);
  close(fd);
  return file;
}

// Times one recovery over `count` records that `make` writes.
template <typename Make>
void timeOne(const char* what, const std::string& root, Make make) {
  const std::string outmsg = root + "/outmsg/", inmsg = root + "/inmsg/";
  mkdir((root).c_str(), 0700);
  mkdir(outmsg.c_str(), 0700);
  mkdir(inmsg.c_str(), 0700);
  mkdir((inmsg + "parcel").c_str(), 0700);
  for (int i = 0; i < kRecords; ++i) make(outmsg, inmsg, i);
  const loopbak::Spool spool = loopbak::Spool::resolve(outmsg, inmsg);
  loopbak::Diagnostics diagnostics;
  const long long start = nowNs();
  const loopbak::Recovered recovered = loopbak::finishRecordedDeletions(spool, diagnostics);
  const long long took = nowNs() - start;
  std::printf("%-40s %6d records: %8.1f ms (%ld messages deleted, %zu lines)\n", what, kRecords,
              took / 1e6, recovered.messages, diagnostics.lines().size());
  // No shell: the directory's name comes from the command line.
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string base = argc > 1 ? argv[1] : ".";
  const std::string root = base + "/recovery_bench." + std::to_string(getpid());
  timeOne("records of delivered messages", root,
          [](const std::string& outmsg, const std::string& inmsg, int i) {
            const std::string name = std::string("M").append(std::to_string(i));
            writeFile(outmsg + name, std::string("delivered message ").append(name).append("\r\n"));
            const std::string record = inmsg + std::string(loopbak::kRecordPrefix) + name;
            writeFile(record, loopbak::encodeRecord({recorded(outmsg, name)}), 0600);
          });
  timeOne("forged records (relative directories)", root,
          [](const std::string&, const std::string& inmsg, int i) {
            loopbak::RecordedFile forged{"outmsg/", std::string("M").append(std::to_string(i)), {}};
            const std::string record =
                inmsg + std::string(loopbak::kRecordPrefix).append("F").append(std::to_string(i));
            writeFile(record, loopbak::encodeRecord({forged}), 0600);
          });
  return 0;
}
