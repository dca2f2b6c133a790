// Texts are byte strings (std::string) of any length. The program's own
// literals may hold references that `expand` resolves; every text taken from
// outside (parameters once taken in, lines, names found on disk) is data and
// is used as it stands. No operation here expands its operands.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace loopbak {

// What the references of a literal stand for.
struct ExpandContext {
  // Parameter words: [0] is the program's path, [1].. the arguments.
  std::vector<std::string> words;
  // The loop value: absent before the scan's first step.
  std::optional<std::string> loopValue;
  // Environment entries "NAME=value", in the process's order.
  std::vector<std::string> environment;
};

// Builds a context from the process's arguments and environment; an empty
// argument is no word, argv[0] is always word 0.
ExpandContext processContext(int argc, const char* const* argv, const char* const* envp);

// Resolves %0..%9, %%x, %NAME% and, when `escapes` is on, the ~ escapes. A zero
// byte in the source ends it, as does a ~0 escape.
std::string expand(std::string_view source, bool escapes, const ExpandContext& context);

// The value of environment entry `name` (bit 5 ignored on both sides, a trailing
// "=" dropped), nullopt when no entry matches.
std::optional<std::string_view> environmentValue(std::string_view name,
                                                 const std::vector<std::string>& environment);

// The text with a to z turned into A to Z; every other byte unchanged.
std::string upper(std::string_view text);

// The first character of a text: its bytes (a well-formed UTF-8 sequence, else
// a single byte) and whether a terminal may take it for a C1 control
// (U+0080 to U+009F as UTF-8, or a lone byte 0x80 to 0x9F).
struct LeadCharacter {
  size_t length = 0;
  bool c1 = false;
};
LeadCharacter leadCharacter(std::string_view text);

// The text with its control bytes (0 to 31, 127 and C1 controls) written as
// "\xHH", so a name from outside can be shown on a terminal without acting on
// it; valid UTF-8 text stays as it is.
std::string visibleText(std::string_view text);

}  // namespace loopbak
