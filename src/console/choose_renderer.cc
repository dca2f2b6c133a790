/*
 * Picks the console's renderer from a probe of descriptor 1 and from NO_COLOR: a terminal renderer
 * when the probe finds it usable, otherwise a headless one, which alone receives the stop query.
 */
#include <cstdlib>

#include "console/headless_renderer.h"
#include "console/renderer.h"
#include "console/terminal_probe.h"
#include "console/terminal_renderer.h"

namespace loopbak {
namespace {

// Whether NO_COLOR asks for no colours (set and not empty).
bool noColourRequested() {
  const char* value = std::getenv("NO_COLOR");
  return value != nullptr && value[0] != '\0';
}

}  // namespace

std::unique_ptr<Renderer> chooseRenderer(const StopQuery& stopSignal) {
  const bool noColour = noColourRequested();
  const TerminalFacts facts = probeTerminal(1);
  if (!facts.usable) {
    return std::make_unique<HeadlessRenderer>(
        noColour ? DisplayKind::kMonochrome : DisplayKind::kColour, stopSignal);
  }
  // Colour needs at least 8 terminal colours; NO_COLOR overrides even that.
  const DisplayKind kind =
      facts.colours >= 8 && !noColour ? DisplayKind::kColour : DisplayKind::kMonochrome;
  return std::make_unique<TerminalRenderer>(facts.width, facts.height, kind);
}

}  // namespace loopbak
