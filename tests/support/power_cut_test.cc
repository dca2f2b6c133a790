/*
 * Runs file operations through the sys:: calls while a PowerCutModel watches a directory, then
 * checks which names and bytes are left. Each test builds a Watched directory first and the model
 * second, so "old" is already in place when watching starts. The table test goes through orders of
 * writing, flushing and renaming. The later ones keep the live names, or make calls fail from a
 * chosen point on.
 */
#include "support/power_cut.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <map>
#include <string>

#include "platform/sys.h"
#include "support/scoped_temp_dir.h"

namespace loopbak::testing {
namespace {

// A watched directory that holds "old" (bytes "o") and an attic beside it.
class Watched {
 public:
  Watched() {
    mkdir((temp_ / "dir").c_str(), 0777);
    mkdir((temp_ / "attic").c_str(), 0777);
    writeFile(path("old"), "o");
    // Remembered so that a test can tell the original file from another one of the same name.
    oldInode_ = inode("old");
  }
  std::string dir() const { return temp_ / "dir"; }
  std::string attic() const { return temp_ / "attic"; }
  std::string path(const std::string& name) const { return temp_ / ("dir/" + name); }
  ino_t inode(const std::string& name) const {
    struct stat info {};
    // Gives 0 when nothing has that name.
    return lstat(path(name).c_str(), &info) == 0 ? info.st_ino : 0;
  }
  ino_t oldInode() const { return oldInode_; }
  // The directory's files and their bytes.
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> files;
    for (const std::string& name : listDir(dir())) files[name] = readFile(path(name));
    return files;
  }

 private:
  ScopedTempDir temp_;
  ino_t oldInode_ = 0;
};

// The run's side: a new file "new" holding "n", its descriptor left open.
int writeNew(const Watched& w) {
  // The caller must close the descriptor; until then it can choose whether to flush the bytes.
  int fd = sys::open(w.path("new").c_str(), O_CREAT | O_WRONLY, 0644);
  EXPECT_EQ(sys::write(fd, "n", 1), 1);
  return fd;
}

// Gives what the flush of the directory gave.
int flushDir(const Watched& w) {
  // An fsync of the directory's own descriptor covers its names, not the bytes of the files in it.
  int fd = sys::open(w.dir().c_str(), O_RDONLY | O_DIRECTORY);
  int flushed = sys::fsync(fd);
  sys::close(fd);
  return flushed;
}

TEST(PowerCut, OnlyWhatWasFlushedSurvives) {
  using Files = std::map<std::string, std::string>;
  struct Case {
    const char* what;
    std::function<void(const Watched&)> run;
    Files survives;
  };
  const Case cases[] = {
      {"a name never flushed is gone",
       [](const Watched& w) { sys::close(writeNew(w)); },
       {{"old", "o"}}},
      {"a flushed name whose bytes were not holds nothing",
       [](const Watched& w) {
         sys::close(writeNew(w));
         EXPECT_EQ(flushDir(w), 0);
       },
       {{"new", ""}, {"old", "o"}}},
      {"a flushed name and flushed bytes",
       [](const Watched& w) {
         int fd = writeNew(w);
         // The bytes and the name need a flush each: this one covers "n", flushDir covers the name
         // "new".
         EXPECT_EQ(sys::fdatasync(fd), 0);
         sys::close(fd);
         EXPECT_EQ(flushDir(w), 0);
       },
       {{"new", "n"}, {"old", "o"}}},
      {"bytes flushed after the name keep the name's flush",
       [](const Watched& w) {
         int fd = writeNew(w);
         EXPECT_EQ(flushDir(w), 0);
         EXPECT_EQ(sys::write(fd, "m", 1), 1);
         // One flush covers both writes, the "n" from before the directory's flush and the "m"
         // after it, hence "nm".
         EXPECT_EQ(sys::fdatasync(fd), 0);
         sys::close(fd);
       },
       {{"new", "nm"}, {"old", "o"}}},
      {"a flush of the file system keeps everything as it stands",
       [](const Watched& w) {
         int fd = writeNew(w);
         EXPECT_EQ(sys::unlink(w.path("old").c_str()), 0);
         // The deletion of "old" comes before this flush and lasts. The rename to "late" comes
         // after it and is undone, so only "new" with "n" is left.
         EXPECT_EQ(sys::syncfs(fd), 0);
         sys::close(fd);
         EXPECT_EQ(sys::rename(w.path("new").c_str(), w.path("late").c_str()), 0);
       },
       {{"new", "n"}}},
      {"a deletion never flushed is undone",
       [](const Watched& w) { EXPECT_EQ(sys::unlink(w.path("old").c_str()), 0); },
       {{"old", "o"}}},
      {"a rename never flushed is undone",
       [](const Watched& w) {
         EXPECT_EQ(sys::rename(w.path("old").c_str(), w.path("moved").c_str()), 0);
       },
       {{"old", "o"}}},
      {"a replacing rename flushed keeps the new file under the name",
       [](const Watched& w) {
         int fd = writeNew(w);
         // Flushed before the rename, so that the name "old" ends up on a file that already holds
         // "n" durably.
         EXPECT_EQ(sys::fdatasync(fd), 0);
         sys::close(fd);
         EXPECT_EQ(sys::rename(w.path("new").c_str(), w.path("old").c_str()), 0);
         EXPECT_EQ(flushDir(w), 0);
       },
       {{"old", "n"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a fresh directory and model. The model is declared second, so it is destroyed
    // while the directory still exists.
    Watched w;
    PowerCutModel model({w.dir()}, w.attic());
    c.run(w);
    model.leaveWhatSurvives();
    EXPECT_EQ(w.files(), c.survives);
    // What comes back is the file itself, not a copy of it.
    if (c.survives.count("old") != 0 && c.survives.at("old") == "o") {
      EXPECT_EQ(w.inode("old"), w.oldInode());
    }
    EXPECT_TRUE(listDir(w.attic()).empty());
  }
}

TEST(PowerCut, NamesAsTheyStandKeepOnlyTheFlushedBytes) {
  Watched w;
  PowerCutModel model({w.dir()}, w.attic());
  int fd = writeNew(w);
  int flushed = sys::open(w.path("flushed").c_str(), O_CREAT | O_WRONLY, 0644);
  EXPECT_EQ(sys::write(flushed, "f", 1), 1);
  EXPECT_EQ(sys::fdatasync(flushed), 0);
  EXPECT_EQ(sys::unlink(w.path("old").c_str()), 0);
  sys::close(fd);
  sys::close(flushed);
  // The live names stay, so the unflushed deletion of "old" holds and "new" remains. Bytes still
  // need their own flush: "flushed" keeps its "f", while "new" loses its "n".
  model.leaveWhatSurvives(PowerCutModel::Names::kAsTheyStand);
  EXPECT_EQ(w.files(), (std::map<std::string, std::string>{{"flushed", "f"}, {"new", ""}}));
  EXPECT_TRUE(listDir(w.attic()).empty());
}

TEST(PowerCut, ACutFailsItsCallAndEveryLaterOne) {
  Watched w;
  PowerCutModel model({w.dir()}, w.attic());
  // Calls count from 1: the open is call 1 and succeeds, the read is call 2 and is cut.
  model.cutAtCall(2);
  int fd = sys::open(w.path("old").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  char byte;
  EXPECT_EQ(sys::read(fd, &byte, 1), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(sys::unlink(w.path("old").c_str()), -1);
  EXPECT_EQ(errno, EIO);
  ::close(fd);
  EXPECT_TRUE(model.cut());
  // Open, read and unlink make three. Failed calls count too, while the plain ::close does not go
  // through sys::.
  EXPECT_EQ(model.calls(), 3);
  // The unlink that was cut left the file alone.
  EXPECT_TRUE(exists(w.path("old")));
}

TEST(PowerCut, ACutWhenACallIsSeen) {
  Watched w;
  PowerCutModel model({w.dir()}, w.attic());
  model.cutWhen([&](sys::Call kind, const std::string& path) {
    return kind == sys::Call::kUnlink && path == w.path("old");
  });
  // The kind matches but the path does not, so the call goes through and fails with the ordinary
  // ENOENT.
  EXPECT_EQ(sys::unlink(w.path("absent").c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(model.cut());
  EXPECT_EQ(sys::unlink(w.path("old").c_str()), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_TRUE(model.cut());
  EXPECT_TRUE(exists(w.path("old")));
}

TEST(PowerCut, ACutAfterAFlushLeavesWhatItAndTheFlushesBeforeItMadeDurable) {
  Watched w;
  PowerCutModel model({w.dir()}, w.attic());
  // The first flush still succeeds; the calls after it fail.
  model.cutAfterFlush(1);
  model.record();
  sys::close(writeNew(w));
  EXPECT_EQ(flushDir(w), 0);  // "new" durable, empty; its close is cut
  EXPECT_EQ(sys::unlink(w.path("old").c_str()), -1);
  EXPECT_EQ(errno, EIO);
  model.leaveWhatSurvives();
  EXPECT_EQ(w.files(), (std::map<std::string, std::string>{{"new", ""}, {"old", "o"}}));
  EXPECT_EQ(model.flushes(), 1);
  // The start, then the flush.
  ASSERT_EQ(model.durableAfterFlush().size(), 2u);
  // The flush added "new" to what is durable, so the two states differ.
  EXPECT_NE(model.durableAfterFlush()[0], model.durableAfterFlush()[1]);
  EXPECT_EQ(model.liveBeforeCall().size(), static_cast<size_t>(model.calls()));
  // Keeping the names differs from a kill only once "new" holds bytes that
  // were never flushed: from its close on.
  const auto& names = model.namesInOrderBeforeCall();
  ASSERT_EQ(names.size(), static_cast<size_t>(model.calls()));
  // Index 0 is the state before "new" is opened, 1 before its write and 2 before its close, when
  // "n" is written but not flushed.
  EXPECT_EQ(names[0], "");
  EXPECT_EQ(names[1], "");
  EXPECT_NE(names[2], "");
}

}  // namespace
}  // namespace loopbak::testing
