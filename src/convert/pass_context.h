// What every message pass of a run shares: the spool, the rules, the screen
// and the diagnostics, all owned by the conversion.
#pragma once

#include "console/progress_screen.h"
#include "convert/diagnostics.h"
#include "convert/header_rules.h"
#include "convert/spool.h"

namespace loopbak {

struct PassContext {
  const Spool* spool = nullptr;
  const HeaderRules* rules = nullptr;
  ProgressScreen* screen = nullptr;
  Diagnostics* diagnostics = nullptr;
};

}  // namespace loopbak
