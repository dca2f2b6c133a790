#include "convert/conversion.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <vector>

#include "convert/delivery_group.h"
#include "convert/diagnostics.h"
#include "convert/header_rules.h"
#include "convert/message_pass.h"
#include "platform/folded_hashes.h"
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

// A host directory as a prefix of its entries' paths, ending with "/"; empty
// when the program path names no host directory.
std::string hostPrefix(const std::string& programPath) {
  std::optional<std::string> host = hostPath(programPath);
  if (!host || host->empty()) return {};
  if (host->back() != '/') host->push_back('/');
  return *host;
}

// Counts a DOS name; false when one that differs only in case came before.
bool firstOfItsName(FoldedHashes& names, std::string_view name) {
  const uint64_t hash = foldedHash(name);
  if (names.count(hash) > 0) return false;
  names.add(hash);
  return true;
}

}  // namespace

struct Conversion::State {
  State(const ConversionSettings& settings, ProgressScreen& screen, Diagnostics& diagnostics)
      : diagnostics(diagnostics),
        rules(settings.gtwnme),
        group(settings.inmsg, settings.outmsg, hostDirectory(settings.inmsg),
              hostDirectory(settings.outmsg), diagnostics),
        screen(screen) {
    context.inmsg = settings.inmsg;
    context.outmsgHost = hostPrefix(settings.outmsg);
    context.inmsgHost = hostPrefix(settings.inmsg);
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
  // Inbound names of this run, DOS form only: 8 bytes a name, no node each.
  FoldedHashes dosNames;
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
  if (state_->dosInmsg && !firstOfItsName(state_->dosNames, bareName(message->targetPath))) {
    state_->diagnostics.keptWithReason(sourcePath, "create " + message->targetPath,
                                       "another message of this run goes to that inbound file");
    return;
  }
  state_->group.add(std::move(*message));
  state_->screen.countChanged(state_->processed + static_cast<long long>(state_->group.size()));
  if (state_->group.full()) state_->deliver();
}

void Conversion::passAgain(const std::string& sourcePath) {
  if (state_->diagnostics.retract(sourcePath)) pass(sourcePath);
}

void Conversion::leave(const std::string& sourcePath, std::string_view reason) {
  state_->diagnostics.keptWithReason(sourcePath, "not converted", reason);
}

void Conversion::deliverPending() {
  state_->deliver();
  state_->group.flushDeletions();
}

void Conversion::finish() {
  deliverPending();
  state_->diagnostics.close(state_->outmsg);
}

long long Conversion::processed() const { return state_->processed; }

long long Conversion::deliveredAndKept() const { return state_->group.deliveredAndKept(); }

}  // namespace loopbak
