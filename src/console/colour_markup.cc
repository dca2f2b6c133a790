// Console::print: the program's literals with colour tags such as "<bright red>".
#include <algorithm>
#include <array>
#include <string>

#include "console/console.h"
#include "platform/ascii_case.h"

namespace loopbak {
namespace {

// What a tag does to the colour fields.
enum class Effect {
  kForeground,  // foreground = P[colour]
  kBlink,
  kBold,
  kHighlight,
  kNormal,
  kReverse,
  kUnderline,
};

// colour counts only for kForeground; the other effects ignore it.
struct Tag {
  std::string_view name;
  Effect effect;
  int colour = 0;
};

// Ascending byte order, so that the lookup can halve.
constexpr std::array<Tag, 22> kTags = {{
    {"black", Effect::kForeground, 0},
    {"blink", Effect::kBlink},
    {"blue", Effect::kForeground, 1},
    {"bold", Effect::kBold},
    {"bright blue", Effect::kForeground, 9},
    {"bright cyan", Effect::kForeground, 11},
    {"bright green", Effect::kForeground, 10},
    {"bright magenta", Effect::kForeground, 13},
    {"bright red", Effect::kForeground, 12},
    {"bright white", Effect::kForeground, 15},
    {"brown", Effect::kForeground, 6},
    {"cyan", Effect::kForeground, 3},
    {"gray", Effect::kForeground, 8},
    {"green", Effect::kForeground, 2},
    {"highlight", Effect::kHighlight},
    {"magenta", Effect::kForeground, 5},
    {"normal", Effect::kNormal},
    {"red", Effect::kForeground, 4},
    {"reverse", Effect::kReverse},
    {"underline", Effect::kUnderline},
    {"white", Effect::kForeground, 7},
    {"yellow", Effect::kForeground, 14},
}};

// The build fails when a new tag is out of order, since lower_bound could then miss names.
static_assert(std::is_sorted(kTags.begin(), kTags.end(),
                             [](const Tag& a, const Tag& b) { return a.name < b.name; }));

const Tag* findTag(std::string_view name) {
  auto it = std::lower_bound(kTags.begin(), kTags.end(), name,
                             [](const Tag& tag, std::string_view key) { return tag.name < key; });
  // lower_bound gives the first name not below the key, so equality must still be checked: "blu"
  // lands on "blue" and yields nullptr.
  return it != kTags.end() && it->name == name ? &*it : nullptr;
}

// The colour a tag puts into effect for each colour number.
std::array<int, 16> paletteFor(DisplayKind kind) {
  std::array<int, 16> palette{};
  for (int n = 0; n < 16; ++n) {
    if (kind == DisplayKind::kColour || n == 0) {
      palette[n] = n;
    } else {
      // Monochrome keeps 0, 7 and 15: "red" (4) becomes 7, "bright red" (12) becomes 15.
      palette[n] = n <= 8 ? 7 : 15;
    }
  }
  return palette;
}

void apply(const Tag& tag, const std::array<int, 16>& p, Console& console) {
  switch (tag.effect) {
    case Effect::kForeground:
      console.setForeground(p[tag.colour]);
      break;
    case Effect::kBlink:
      console.setBlink(128);
      break;
    case Effect::kBold:
      // Sets the bright bit of the current colour: 4 becomes 12, and 12 stays 12.
      console.setForeground(console.foreground() | 8);
      break;
    case Effect::kHighlight:
      console.setForeground(p[15]);
      console.setBackground(p[0]);
      break;
    case Effect::kNormal:
      console.setForeground(console.defaultForeground());
      console.setBackground(console.defaultBackground());
      console.setBlink(0);
      break;
    case Effect::kReverse:
      // White on black would turn into white on white, so the text goes black; the note lets later
      // print calls do the same.
      if (console.foreground() == p[7] && console.background() == p[0]) {
        console.setForeground(p[0]);
        console.setReverseNote(true);
      }
      // Must come before the background changes: a later "normal" tag then returns to the
      // background from before the reverse.
      console.setDefaultBackground(console.background());
      console.setBackground(p[7]);
      break;
    case Effect::kUnderline:
      if (console.kind() == DisplayKind::kMonochrome) {
        // Set directly, since the monochrome palette would turn 1 into 7.
        console.setForeground(1);
        console.setBackground(1);
      }
      break;
  }
}

}  // namespace

// Walks the text once: a known tag changes the colour fields through apply, other bytes go to
// output, and changed() follows once at the end. "<red>Hi ~<x>" sets colour 4 on a colour display
// and prints "Hi <x>".
void Console::print(std::string_view literal) {
  const std::array<int, 16> palette = paletteFor(kind_);
  // After a reverse tag, a foreground set back to white would vanish on the white background, so
  // it becomes black.
  if (reverseNote_ && foreground_ == palette[7]) foreground_ = palette[0];

  // The scan stops at a zero byte as at the end of the text.
  std::string_view text = literal.substr(0, literal.find('\0'));

  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '~') {
      // Only a tilde right before "<" is an escape; "~~<" prints "~<".
      if (i + 1 < text.size() && text[i + 1] == '<') {
        output('<');
        i += 2;
      } else {
        output('~');
        i += 1;
      }
      continue;
    }
    if (c == '<') {
      size_t close = text.find('>', i + 1);
      if (close != std::string_view::npos) {
        // Case does not matter, but spaces do: "<RED>" is a tag, "< red>" is not.
        if (const Tag* tag = findTag(lowerAscii(text.substr(i + 1, close - i - 1)))) {
          apply(*tag, palette, *this);
          i = close + 1;
          continue;
        }
      }
      // Not a tag: "<" and the byte after it are plain text.
      output('<');
      // This byte is not examined, so "<<red>" prints as it stands and sets no colour. The cast
      // keeps bytes above 127 from turning negative.
      if (i + 1 < text.size()) output(static_cast<uint8_t>(text[i + 1]));
      i += 2;
      continue;
    }
    output(static_cast<uint8_t>(c));
    ++i;
  }
  changed();
}

}  // namespace loopbak
