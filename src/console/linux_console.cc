#include "console/linux_console.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>

#include "console/cp437.h"
#include "platform/sys.h"

namespace loopbak {
namespace {

// The major device number of the virtual consoles, and their last number.
constexpr unsigned kConsoleMajor = 4;
constexpr unsigned kLastConsole = 63;

// More than any console holds (255 by 255 cells, four bytes each): a file
// that is larger is not one.
constexpr size_t kMostBytes = 4 + 255 * 255 * 4;

unsigned consoleNumber(int fd) {
  struct stat info {};
  if (sys::fstat(fd, &info) != 0 || !S_ISCHR(info.st_mode)) return 0;
  if (major(info.st_rdev) != kConsoleMajor) return 0;
  const unsigned number = minor(info.st_rdev);
  return number >= 1 && number <= kLastConsole ? number : 0;
}

// The whole of a small file; nullopt when it cannot be read.
std::optional<std::string> readSmallFile(const std::string& path) {
  int fd = sys::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  char buffer[16384];
  for (;;) {
    ssize_t got = sys::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || bytes.size() + static_cast<size_t>(got) > kMostBytes) {
      sys::close(fd);
      if (got == 0) return bytes;
      return std::nullopt;
    }
    bytes.append(buffer, static_cast<size_t>(got));
  }
}

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// A character that the terminal shows as it is: no control character and no
// code point that UTF-8 cannot carry.
char32_t shownCharacter(char32_t c, bool utf8) {
  if (c == 0) return U' ';
  if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return U' ';
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return U'?';
  if (!utf8 && c >= 0x80) return U'?';
  return c;
}

// The console's colour numbers are VGA's (1 blue, 4 red); its sequences take ANSI's.
constexpr char kAnsiDigit[8] = {'0', '4', '2', '6', '1', '5', '3', '7'};

// The sequence that sets a VGA attribute: bright foreground through bold, as
// the console shows bold, and a bright background through blink, as it
// shows blink.
std::string attributeSequence(uint8_t attribute) {
  std::string sequence = "\x1b[0";
  if ((attribute & 0x08) != 0) sequence += ";1";
  if ((attribute & 0x80) != 0) sequence += ";5";
  sequence += ";3";
  sequence += kAnsiDigit[attribute & 0x07];
  sequence += ";4";
  sequence += kAnsiDigit[(attribute >> 4) & 0x07];
  sequence += 'm';
  return sequence;
}

}  // namespace

bool isLinuxConsole(int fd) { return consoleNumber(fd) != 0; }

std::optional<ConsoleContents> parseConsoleContents(std::string_view vcsa, std::string_view vcsu) {
  if (vcsa.size() < 4) return std::nullopt;
  ConsoleContents contents;
  contents.rows = static_cast<uint8_t>(vcsa[0]);
  contents.columns = static_cast<uint8_t>(vcsa[1]);
  contents.cursorColumn = static_cast<uint8_t>(vcsa[2]);
  contents.cursorRow = static_cast<uint8_t>(vcsa[3]);
  const size_t cells = static_cast<size_t>(contents.rows) * static_cast<size_t>(contents.columns);
  if (cells == 0 || vcsa.size() != 4 + 2 * cells) return std::nullopt;
  if (!vcsu.empty() && vcsu.size() != 4 * cells) return std::nullopt;
  if (contents.cursorColumn >= contents.columns || contents.cursorRow >= contents.rows) {
    return std::nullopt;
  }
  contents.characters.reserve(cells);
  contents.attributes.reserve(cells);
  for (size_t i = 0; i < cells; ++i) {
    contents.attributes.push_back(static_cast<uint8_t>(vcsa[4 + 2 * i + 1]));
    if (vcsu.empty()) {
      contents.characters.push_back(cp437ToUnicode(static_cast<uint8_t>(vcsa[4 + 2 * i])));
    } else {
      char32_t c;
      std::memcpy(&c, vcsu.data() + 4 * i, sizeof c);
      contents.characters.push_back(c);
    }
  }
  return contents;
}

std::optional<ConsoleContents> readConsoleContents(int fd) {
  const unsigned number = consoleNumber(fd);
  if (number == 0) return std::nullopt;
  std::optional<std::string> vcsa = readSmallFile("/dev/vcsa" + std::to_string(number));
  if (!vcsa) return std::nullopt;
  // Older kernels have no /dev/vcsuN; the glyphs then stand for their characters.
  std::optional<std::string> vcsu = readSmallFile("/dev/vcsu" + std::to_string(number));
  return parseConsoleContents(*vcsa, vcsu ? *vcsu : std::string());
}

std::string repaintBytes(const ConsoleContents& contents, bool utf8) {
  std::string out = "\x1b[0m";
  for (int row = 0; row < contents.rows; ++row) {
    out += "\x1b[" + std::to_string(row + 1) + ";1H";
    int shown = -1;
    for (int column = 0; column < contents.columns; ++column) {
      const size_t i = static_cast<size_t>(row) * static_cast<size_t>(contents.columns) +
                       static_cast<size_t>(column);
      if (contents.attributes[i] != shown) {
        shown = contents.attributes[i];
        out += attributeSequence(contents.attributes[i]);
      }
      appendUtf8(out, shownCharacter(contents.characters[i], utf8));
    }
  }
  out += "\x1b[0m\x1b[" + std::to_string(contents.cursorRow + 1) + ";" +
         std::to_string(contents.cursorColumn + 1) + "H";
  return out;
}

}  // namespace loopbak
