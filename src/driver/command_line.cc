#include "driver/command_line.h"

namespace loopbak {

std::vector<std::string> commandWords(int argc, const char* const* argv) {
  std::vector<std::string> words;
  words.emplace_back(argc > 0 && argv[0] != nullptr ? argv[0] : "");
  for (int i = 1; i < argc; ++i) {
    if (argv[i] != nullptr && argv[i][0] != '\0') words.emplace_back(argv[i]);
  }
  return words;
}

int countParameters(const std::vector<std::string>& words) {
  return words.empty() ? 1 : static_cast<int>(words.size());
}

}  // namespace loopbak
