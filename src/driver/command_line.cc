/*
 * Drops empty arguments; the first element stays even when it is empty or absent, so the count
 * never falls below zero.
 */
#include "driver/command_line.h"

namespace loopbak {

std::vector<std::string> parameterWords(const std::vector<std::string>& words) {
  std::vector<std::string> result{words.empty() ? std::string() : words[0]};
  for (size_t i = 1; i < words.size(); ++i) {
    if (!words[i].empty()) result.push_back(words[i]);
  }
  return result;
}

int countParameters(const std::vector<std::string>& words) {
  return static_cast<int>(parameterWords(words).size()) - 1;
}

}  // namespace loopbak
