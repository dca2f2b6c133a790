#include "console/headless_renderer.h"
#include "console/renderer.h"
#include "console/terminal_probe.h"
#include "console/terminal_renderer.h"

namespace loopbak {

std::unique_ptr<Renderer> chooseRenderer() {
  const TerminalFacts facts = probeTerminal(1);
  if (!facts.usable) return std::make_unique<HeadlessRenderer>();
  const DisplayKind kind =
      facts.colours >= 8 && !noColourRequested() ? DisplayKind::kColour : DisplayKind::kMonochrome;
  return std::make_unique<TerminalRenderer>(facts.width, facts.height, kind);
}

}  // namespace loopbak
