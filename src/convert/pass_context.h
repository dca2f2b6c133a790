// What every message pass of a run shares: the spool, the rules, where it
// reports its progress and the diagnostics, none owned by the pass.
#pragma once

#include "console/conversion_progress.h"
#include "convert/diagnostics.h"
#include "convert/header_rules.h"
#include "convert/spool.h"

namespace loopbak {

struct PassContext {
  const Spool* spool = nullptr;
  const HeaderRules* rules = nullptr;
  ConversionProgress* progress = nullptr;
  Diagnostics* diagnostics = nullptr;
};

}  // namespace loopbak
