#include "convert/conversion.h"

#include <optional>

#include "convert/delivery_group.h"
#include "convert/diagnostics.h"
#include "convert/header_rules.h"
#include "convert/message_pass.h"
#include "platform/host_path.h"
#include "services/time_stamp.h"

namespace loopbak {
namespace {

std::string hostDirectory(const std::string& programPath) {
  return hostPath(programPath).value_or(programPath);
}

}  // namespace

struct Conversion::State {
  State(const ConversionSettings& settings, Console& console)
      : rules(settings.gtwnme),
        group(hostDirectory(settings.inmsg), hostDirectory(settings.outmsg), diagnostics),
        console(console) {
    context.inmsg = settings.inmsg;
    context.rules = &rules;
    context.console = &console;
    context.diagnostics = &diagnostics;
  }

  void deliver() {
    long long delivered = group.deliver();
    if (delivered == 0) return;
    processed += delivered;
    console.locate(1, 7);
    console.printData(numberText(processed));
    console.print(" file(s) processed");
    console.printRaw("\r\n");
    console.resetColours();
  }

  Diagnostics diagnostics;
  HeaderRules rules;
  DeliveryGroup group;
  Console& console;
  PassContext context;
  long long processed = 0;
};

Conversion::Conversion(const ConversionSettings& settings, Console& console)
    : state_(new State(settings, console)) {}

Conversion::~Conversion() = default;

void Conversion::pass(const std::string& sourcePath) {
  std::optional<PendingMessage> message = runMessagePass(sourcePath, state_->context);
  if (!message) return;
  state_->group.add(std::move(*message));
  if (state_->group.full()) state_->deliver();
}

void Conversion::finish() { state_->deliver(); }

long long Conversion::processed() const { return state_->processed; }

long long Conversion::kept() const { return state_->diagnostics.kept(); }

const std::vector<std::string>& Conversion::diagnostics() const {
  return state_->diagnostics.lines();
}

}  // namespace loopbak
