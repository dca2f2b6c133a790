// What a kill or a power cut leaves of a run's directories, told from the
// calls the run makes through the system layer's hook.
//
// The persistence model: only what was flushed survives a power cut.
//  - The directories start durable as they are, every file's bytes too.
//  - Before an "fsync" of a directory, its entries as they stand become
//    durable; of a regular file (fsync or fdatasync, which the hook does not
//    tell apart), that file's bytes, but not its permission bits.
//  - Before a "syncfs", the entries of every directory on the file system
//    it is called on, and the bytes and permission bits of every file there.
//  - Nothing else is ever durable: a name created, renamed or removed since
//    its directory's last flush is as it was at that flush, a durable name
//    whose file's bytes were never flushed holds an empty file, and one whose
//    permission bits were never flushed keeps those it has.
// A flush counts as made before the call itself, so a cut at the flush is a
// cut just before it. A kill leaves the directories as they stand.
//
// A journalling file system (ext4) may also commit names in the order they
// were made, flushed or not, while the bytes of a new file wait for their
// own flush: the second model keeps the names as they stand at the cut and
// the bytes only as flushed.
//
// A cut at call k makes call k and every later call fail with EIO, as on a
// dead disk, so the run ends with nothing more reaching the directories; then
// `leaveWhatSurvives` turns them into the power cut's state. Files keep their
// inode, size and modification time, as after a real power cut. Their change
// time cannot be given back: a removed name brought back by a link has a
// newer one, where a real power cut loses that change with the removal. So
// that the run's records still see such a file as the run saw it, every
// surviving record that gave it the change time it had before the model
// linked it is given the new one (read and written through the records' own
// encoding). A power cut is best
// made just after the flush whose state it leaves: every later call would be
// undone anyway, and the fewest removed names have to be brought back.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/sys.h"

namespace loopbak::testing {

// A file: its device and inode.
using FileKey = std::pair<dev_t, ino_t>;

// The regular files of some directories: path -> {name -> file}, and the
// bytes of each file.
struct TreeState {
  std::map<std::string, std::map<std::string, FileKey>> entries;
  std::map<FileKey, std::string> bytes;
  std::map<FileKey, mode_t> modes;  // permission bits

  // The names and contents alone, comparable between two states of one run.
  std::string fingerprint(bool withBytes) const;
};

class PowerCutModel final : public sys::CallHook {
 public:
  // Watches the regular files of `dirs` (absolute paths); `attics` are empty
  // directories outside them, one on each of their file systems, that keep
  // the files a power cut would bring back. Installs itself.
  PowerCutModel(std::vector<std::string> dirs, const std::vector<std::string>& attics);
  PowerCutModel(std::vector<std::string> dirs, const std::string& attic)
      : PowerCutModel(std::move(dirs), std::vector<std::string>{attic}) {}
  // Uninstalls itself.
  ~PowerCutModel();
  PowerCutModel(const PowerCutModel&) = delete;
  PowerCutModel& operator=(const PowerCutModel&) = delete;

  // Where to cut: at the call with this index (from 1), or at the first call
  // after the flush with this index (0: the first call). Set before the run.
  void cutAtCall(long call) { cutCall_ = call; }
  void cutAfterFlush(long flush) { cutAfterFlush_ = flush; }
  // Or at the first call for which `when` holds, told its kind and path.
  void cutWhen(std::function<bool(sys::Call, const std::string&)> when) {
    cutWhen_ = std::move(when);
  }
  // Makes every call from another thread than the one that made the model
  // (the deletion threads) wait this long first, so that they fall behind
  // the run's later calls as on a loaded host.
  void delayOtherThreads(std::chrono::microseconds delay) { delay_ = delay; }
  // Asks for the directories as they stand before each call (kills) and the
  // durable state after each flush (power cuts), for a run without a cut.
  void record() { recording_ = true; }

  // What the run did, after it.
  long calls() const { return calls_; }
  long flushes() const { return flushes_; }
  bool cut() const { return cutDone_; }
  // Recorded: the live names before call i (index i - 1); what a power cut
  // that keeps the names would leave there, empty where that is the live
  // state itself; and the durable state after flush n (index n; index 0 the
  // start).
  const std::vector<std::string>& liveBeforeCall() const { return live_; }
  const std::vector<std::string>& namesInOrderBeforeCall() const { return inOrder_; }
  const std::vector<std::string>& durableAfterFlush() const { return durable_; }

  // Which names survive a power cut: only those flushed, or all of them as
  // they stand (the bytes are those flushed either way).
  enum class Names { kFlushed, kAsTheyStand };

  // After the run: makes the directories what survives a power cut at the
  // cut (or after the run's last call, when it made none), and empties the
  // attic. Uninstalls the hook first.
  void leaveWhatSurvives(Names names = Names::kFlushed);

  bool before(sys::Call kind, const char* path) override;
  bool beforeOn(sys::Call kind, int fd) override;
  bool beforeAt(sys::Call kind, int dirFd, const char* name) override;
  void opened(int fd, const char* path) override;
  void openedAt(int fd, int dirFd, const char* name) override;

 private:
  // One call: counts it, cuts at it or takes its flush into the durable
  // state. `fd` is the descriptor it acts on, -1 when none.
  bool seen(sys::Call kind, const std::string& path, int fd);
  TreeState scan(bool withBytes) const;
  // Keeps a hard link in the attic to the file at `path` when a power cut
  // may need it after the call that is about to remove that name.
  void keep(const std::string& path);
  // Makes a directory's entries durable, with the renames between it and
  // another watched directory.
  void flushDirectory(const std::string& dir);
  std::string pathAt(int dirFd, const char* name) const;
  // Where the attic keeps a file.
  std::string atticPath(const FileKey& file) const;
  // After a cut: the records' stamps of the files the model brought back
  // follow the change time its links gave them.
  void giveBackStatusTimes();

  std::vector<std::string> dirs_;
  std::map<dev_t, std::string> attics_;       // a file system's device -> its attic
  std::map<FileKey, std::string> dirInodes_;  // a watched directory -> its path
  std::map<std::string, dev_t> dirDevices_;   // a watched directory's file system
  TreeState durableState_;
  std::map<FileKey, bool> kept_;
  std::map<FileKey, timespec>
      changedBeforeKept_;  // a kept file's change time before the model's link
  std::string unkept_;     // the first file the attic could not keep
  std::map<int, std::string> fdPaths_;
  long cutCall_ = 0, cutAfterFlush_ = -1;
  std::function<bool(sys::Call, const std::string&)> cutWhen_;
  std::thread::id owner_ = std::this_thread::get_id();
  std::chrono::microseconds delay_{0};
  long calls_ = 0, flushes_ = 0;
  bool cutDone_ = false;
  bool recording_ = false;
  bool installed_ = false;
  std::vector<std::string> live_;
  std::vector<std::string> inOrder_;
  std::vector<std::string> durable_;
  mutable std::mutex mutex_;
};

}  // namespace loopbak::testing
