/*
 * Gives the Console members empty bodies, so callers link while nothing is written to the grid or
 * sent to a renderer. Only one of this and console.cc can be linked into a program, since both
 * define the same members.
 */
#include "console/console.h"

// Placeholder until the console lands.
namespace loopbak {
Console::Console(Renderer& renderer) : renderer_(&renderer) {}
Console::Console(int columns, int rows, DisplayKind kind) : grid_(columns, rows), kind_(kind) {}
void Console::saveScreen() {}
void Console::restoreScreen() {}
void Console::hideCursor() {}
void Console::restoreCursor() {}
void Console::clearScreen(int, int) {}
void Console::drawFrame(int, int, int, int, int, int, int) {}
void Console::locate(int, int) {}
void Console::print(std::string_view) {}
void Console::printData(std::string_view) {}
void Console::printRaw(std::string_view) {}
void Console::resetColours() {}
void Console::clearToColumn(int) {}
void Console::flush() {}
void Console::finish() {}
void Console::writeChar(uint8_t) {}
std::unique_ptr<Renderer> chooseRenderer() { return nullptr; }
}  // namespace loopbak
