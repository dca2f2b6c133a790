// The words of the command line.
#pragma once

#include <string>
#include <vector>

namespace loopbak {

// The program's path followed by the parameter words: the shell has split
// the words already, and an empty argument is no word.
std::vector<std::string> parameterWords(const std::vector<std::string>& words);

// The parameters a run needs: OUTMSG, INMSG and GTWNME.
inline constexpr int kParameterCount = 3;

// The number of parameter words, the program's path not counted.
int countParameters(const std::vector<std::string>& words);

}  // namespace loopbak
