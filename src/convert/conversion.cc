#include "convert/conversion.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "convert/delivery_group.h"
#include "convert/diagnostics.h"
#include "convert/header_rules.h"
#include "convert/message_pass.h"
#include "platform/host_path.h"
#include "platform/sys.h"

namespace loopbak {
namespace {

std::string hostDirectory(const std::string& programPath) {
  return hostPath(programPath).value_or(programPath);
}

using Identity = std::pair<unsigned long, unsigned long>;

// The device and inode of a directory, when it exists.
std::optional<Identity> identityOf(const std::string& programPath) {
  struct stat info;
  if (sys::stat(hostDirectory(programPath).c_str(), &info) != 0) return std::nullopt;
  return Identity(info.st_dev, info.st_ino);
}

// A name as DOS sees it, whatever its case: FNV-1a over the folded bytes.
uint64_t dosNameKey(std::string_view name) {
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : name) {
    hash ^= (c >= 'a' && c <= 'z') ? c - 32 : c;
    hash *= 1099511628211ull;
  }
  return hash;
}

// The names a run has delivered to, compact: a sorted sequence of their keys,
// and the newest few in a small sorted array merged into it now and then, so
// that 100,000 names take 800 KB and no node per name. The sequence grows in
// small blocks: an array would be copied whole as it grows, for a while
// holding it twice.
class NameKeys {
 public:
  // Adds a key; false when it was there already.
  bool insert(uint64_t key) {
    if (std::binary_search(keys_.begin(), keys_.end(), key)) return false;
    auto at = std::lower_bound(recent_.begin(), recent_.end(), key);
    if (at != recent_.end() && *at == key) return false;
    recent_.insert(at, key);
    if (recent_.size() >= kRecent) {
      // Merged from the back, in place: no buffer the size of the whole.
      size_t old = keys_.size(), added = recent_.size();
      keys_.resize(old + added);
      for (size_t to = old + added; added > 0;) {
        keys_[--to] =
            old > 0 && keys_[old - 1] > recent_[added - 1] ? keys_[--old] : recent_[--added];
      }
      recent_.clear();
    }
    return true;
  }

 private:
  static constexpr size_t kRecent = 512;
  std::deque<uint64_t> keys_;
  std::vector<uint64_t> recent_;
};

}  // namespace

struct Conversion::State {
  State(const ConversionSettings& settings, ProgressScreen& screen, Diagnostics& diagnostics)
      : diagnostics(diagnostics),
        rules(settings.gtwnme),
        group(settings.inmsg, settings.outmsg, hostDirectory(settings.inmsg),
              hostDirectory(settings.outmsg), diagnostics),
        screen(screen) {
    context.inmsg = settings.inmsg;
    for (auto [program, host] : {std::pair(&settings.outmsg, &context.outmsgHost),
                                 std::pair(&settings.inmsg, &context.inmsgHost)}) {
      if (std::optional<std::string> found = hostPath(*program); found && !found->empty()) {
        *host = *found;
        if (host->back() != '/') host->push_back('/');
      }
    }
    std::optional<Identity> out = identityOf(settings.outmsg);
    std::optional<Identity> in = identityOf(settings.inmsg);
    std::optional<Identity> parcel = identityOf(settings.inmsg + "parcel");
    for (const auto& identity : {out, in, parcel}) {
      if (identity) context.spoolDirectories.push_back(*identity);
    }
    context.parcelIsSpool = parcel && (parcel == in || parcel == out);
    dosInmsg = isDosForm(settings.inmsg);
    context.dosInmsg = dosInmsg;
    outmsg = settings.outmsg;
    context.rules = &rules;
    context.screen = &screen;
    context.diagnostics = &diagnostics;
  }

  // The count takes every completed pass at once; should its group fail to
  // be delivered, it goes back to what was delivered.
  void deliver() {
    processed += group.deliver();
    screen.countChanged(processed);
  }

  Diagnostics& diagnostics;
  HeaderRules rules;
  DeliveryGroup group;
  ProgressScreen& screen;
  PassContext context;
  std::string outmsg;
  bool dosInmsg = false;
  NameKeys dosNames;  // inbound names of this run, DOS form only
  long long processed = 0;
};

Conversion::Conversion(const ConversionSettings& settings, ProgressScreen& screen,
                       Diagnostics& diagnostics)
    : state_(new State(settings, screen, diagnostics)) {}

Conversion::~Conversion() = default;

void Conversion::pass(const std::string& sourcePath) {
  std::optional<PendingMessage> message = runMessagePass(sourcePath, state_->context);
  if (!message) return;
  // Under a DOS-form INMSG two outbound names that differ only in case meet
  // in one inbound file; the later waits for the next run rather than
  // replace one that this run delivered and the BBS may not have read.
  if (state_->dosInmsg && !state_->dosNames.insert(dosNameKey(bareName(message->targetPath)))) {
    state_->diagnostics.keptWithReason(sourcePath, "create " + message->targetPath,
                                       "another message of this run goes to that inbound file");
    return;
  }
  state_->group.add(std::move(*message));
  state_->screen.countChanged(state_->processed + static_cast<long long>(state_->group.size()));
  if (state_->group.full()) state_->deliver();
}

void Conversion::leave(const std::string& sourcePath, std::string_view reason) {
  state_->diagnostics.keptWithReason(sourcePath, "not converted", reason);
}

void Conversion::finish() {
  state_->deliver();
  state_->group.flushDeletions();
  state_->diagnostics.close(state_->outmsg);
}

long long Conversion::processed() const { return state_->processed; }

long long Conversion::deliveredAndKept() const { return state_->group.deliveredAndKept(); }

}  // namespace loopbak
