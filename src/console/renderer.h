// What shows the grid to the user: a terminal, or a transcript at the end.
// The console picks one at start and talks only to this interface.
#pragma once

#include <memory>

#include "console/grid.h"
#include "platform/stop_aware_output.h"

namespace loopbak {

// Whether the display shows colours or only intensities.
enum class DisplayKind { kColour, kMonochrome };

// A back end of the console.
class Renderer {
 public:
  virtual ~Renderer() = default;
  // The display's kind and size, known from start.
  virtual DisplayKind kind() const = 0;
  virtual int columns() const = 0;
  virtual int rows() const = 0;
  // Where the user's cursor stood when the program started.
  virtual Position startCursor() const = 0;
  // Saves the user's screen (the terminal's alternate screen).
  virtual void saveScreen() = 0;
  // Puts the user's screen back.
  virtual void restoreScreen() = 0;
  // Shows or hides the cursor.
  virtual void setCursorVisible(bool visible) = 0;
  // The grid changed; the renderer may coalesce and draw later.
  virtual void changed(const Grid& grid, Position cursor) = 0;
  // Draws whatever is pending now (before a wait and at the end).
  virtual void flush(const Grid& grid, Position cursor) = 0;
  // Sounds the bell.
  virtual void bell() = 0;
  // Whether waits are meant to be felt (a person is watching).
  virtual bool waits() const = 0;
  // The run ends: the last grid is final (the headless transcript goes out).
  virtual void finish(const Grid& grid) = 0;
};

// Terminal mode when standard output is a terminal ncurses knows, otherwise
// headless; `stopSignal` ends the headless transcript's wait for a full output.
std::unique_ptr<Renderer> chooseRenderer(const StopQuery& stopSignal = nullptr);

}  // namespace loopbak
