#include "convert/conversion.h"

#include <cstdint>
#include <optional>

#include "convert/delivery_group.h"
#include "convert/header_rules.h"
#include "convert/message_pass.h"
#include "convert/pass_context.h"
#include "platform/directory_index.h"
#include "platform/host_path.h"

namespace loopbak {

struct Conversion::State {
  State(const Spool& spool, std::string_view gtwnme, ConversionProgress& progress,
        Diagnostics& diagnostics, size_t groupSize)
      : spool(spool),
        diagnostics(diagnostics),
        rules(gtwnme),
        group(spool, diagnostics, groupSize),
        progress(progress),
        context{&spool, &rules, &progress, &diagnostics} {}

  // The count takes every completed pass at once; should its group fail to
  // be delivered, it goes back to what was delivered.
  void showCount() {
    progress.countChanged(group.committed() + static_cast<long long>(group.inDelivery()) +
                          static_cast<long long>(group.size()));
  }

  const Spool& spool;
  Diagnostics& diagnostics;
  HeaderRules rules;
  DeliveryGroup group;
  ConversionProgress& progress;
  PassContext context;
  // Inbound names of this run, DOS form only: 8 bytes a name, no node each,
  // and left out of INMSG's case-blind listing, which need not count them.
  TakenNames dosNames;
};

Conversion::Conversion(const Spool& spool, std::string_view gtwnme, ConversionProgress& progress,
                       Diagnostics& diagnostics, size_t groupSize)
    : state_(new State(spool, gtwnme, progress, diagnostics, groupSize)) {}

Conversion::~Conversion() = default;

void Conversion::pass(const std::string& sourcePath) {
  // The scan gives OUTMSG's path and the name; any other path is taken by
  // the name after its last separator.
  const std::string& outmsg = state_->spool.outmsg().path;
  std::string_view name = sourcePath;
  if (name.starts_with(outmsg)) {
    name.remove_prefix(outmsg.size());
  } else if (size_t separator = lastSeparator(name); separator != std::string_view::npos) {
    name.remove_prefix(separator + 1);
  }
  std::optional<PendingMessage> message = MessagePass(state_->context, name).run();
  if (!message) return;
  // Under a DOS-form INMSG two outbound names that differ only in case meet
  // in one inbound file; the later waits for the next run rather than
  // replace one that this run delivered and the BBS may not have read.
  if (state_->spool.dosInmsg() && !state_->dosNames.take(message->name())) {
    state_->diagnostics.keptWithReason(sourcePath,
                                       "create " + state_->spool.inmsg().pathOf(message->name()),
                                       "another message of this run goes to that inbound file");
    return;
  }
  state_->group.add(std::move(*message));
  if (state_->group.full()) state_->group.deliver();
  state_->showCount();
}

void Conversion::passAgain(const std::string& sourcePath) {
  if (state_->diagnostics.retract(sourcePath)) pass(sourcePath);
}

void Conversion::leave(const std::string& sourcePath, std::string_view reason) {
  // Left again by a second look at the whole directory: said once.
  state_->diagnostics.retract(sourcePath);
  state_->diagnostics.keptWithReason(sourcePath, "not converted", reason);
}

void Conversion::deliverPending() {
  state_->group.deliver();
  state_->group.flushDeletions();
  state_->showCount();
}

void Conversion::finish() {
  deliverPending();
  state_->diagnostics.close(state_->spool.outmsg().path);
}

long long Conversion::processed() const { return state_->group.committed(); }

long long Conversion::deliveredAndKept() const { return state_->group.deliveredAndKept(); }

}  // namespace loopbak
