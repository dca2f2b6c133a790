// Line reading against the plain system reads of the same file, in MB/s,
// and the two hashes of a file's bytes: XXH3 and the one records hold.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "platform/sys.h"
#include "services/content_hash.h"
#include "services/line_file.h"

namespace {

// The least size of the sample: whole blocks are written until this is reached, so the file ends
// slightly larger and size() gives the true length.
constexpr size_t kFileSize = 64 * 1024 * 1024;

// A message-like file of CR LF lines of about 70 bytes, made once per run.
class SampleFile {
 public:
  SampleFile() {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp replaces the X characters in place, so the pattern
    // must be a writable string.
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/loopbak-bench-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    directory_ = pattern;
    path_ = directory_ + "/LINES.MSG";
    int fd = loopbak::sys::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
      std::perror("open");
      std::exit(1);
    }
    std::string block;
    // The fixed start value gives the same bytes in each run, so results of different runs stay
    // comparable.
    unsigned seed = 1;
    while (block.size() < 1024 * 1024) {
      seed = seed * 1103515245u + 12345u;
      size_t length = 60 + (seed >> 16) % 21;
      // The sum stays within 0x20 to 0x7E, so no CR or LF can fall inside a line and split it.
      for (size_t i = 0; i < length; ++i) block += static_cast<char>(' ' + (seed + i * 7) % 95);
      block += "\r\n";
    }
    for (size_t written = 0; written < kFileSize; written += block.size()) {
      if (loopbak::sys::write(fd, block.data(), block.size()) !=
          static_cast<ssize_t>(block.size())) {
        std::perror("write");
        std::exit(1);
      }
      size_ += block.size();
    }
    loopbak::sys::close(fd);
  }
  ~SampleFile() {
    // The file goes first, because rmdir removes only an empty directory.
    loopbak::sys::unlink(path_.c_str());
    rmdir(directory_.c_str());
  }

  const std::string& path() const { return path_; }
  size_t size() const { return size_; }

 private:
  std::string directory_;
  std::string path_;
  size_t size_ = 0;
};

// Benchmark functions receive only their state, so they reach the file through this pointer; main
// sets it before they run.
SampleFile* sample = nullptr;

void BM_ReadLine(benchmark::State& state) {
  // Summed over the iterations; kIsRate then divides it by the measured time, which gives lines
  // per second.
  size_t lines = 0;
  for (auto _ : state) {
    loopbak::LineFile file;
    if (!file.open(sample->path())) {
      state.SkipWithError("open failed");
      return;
    }
    std::string line;
    while (!file.atEnd() && file.readLine(line)) {
      benchmark::DoNotOptimize(line.data());
      ++lines;
    }
    file.close();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sample->size()));
  state.counters["lines"] =
      benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReadLine)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_PlainRead64KiB(benchmark::State& state) {
  // Allocated outside the timed loop, so the baseline measures opening, reading and closing only.
  auto buffer = std::make_unique<char[]>(64 * 1024);
  for (auto _ : state) {
    int fd = loopbak::sys::open(sample->path().c_str(), O_RDONLY);
    if (fd < 0) {
      state.SkipWithError("open failed");
      return;
    }
    ssize_t got;
    while ((got = loopbak::sys::read(fd, buffer.get(), 64 * 1024)) > 0) {
      benchmark::DoNotOptimize(buffer.get());
    }
    loopbak::sys::close(fd);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sample->size()));
}
BENCHMARK(BM_PlainRead64KiB)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// A hash of the whole sample, as a hold without a lease or a recovery
// takes it.
template <std::optional<uint64_t> (*kHash)(int, off_t)>
void BM_HashFile(benchmark::State& state) {
  // Opened once before the timing starts, unlike in the two reading benchmarks, whose loops
  // include open and close.
  int fd = loopbak::sys::open(sample->path().c_str(), O_RDONLY);
  if (fd < 0) {
    state.SkipWithError("open failed");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(kHash(fd, static_cast<off_t>(sample->size())));
  }
  loopbak::sys::close(fd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sample->size()));
}
BENCHMARK_TEMPLATE(BM_HashFile, loopbak::fastHashOfFile)
    ->Name("BM_HashFile/xxh3")
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);
BENCHMARK_TEMPLATE(BM_HashFile, loopbak::hashOfFile)
    ->Name("BM_HashFile/recorded")
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Checked before the sample exists, so a mistyped option ends the program without writing 64
  // MiB.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SampleFile file;
  sample = &file;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  sample = nullptr;
  return 0;
}
