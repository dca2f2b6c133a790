/*
 * Splits paths by searching for the last separator; the views returned point into the caller's
 * text, and only parentDirectory makes a copy.
 */
#include "platform/path_pieces.h"

namespace loopbak {

size_t lastSeparator(std::string_view path) { return path.find_last_of("/\\"); }

std::string_view leafName(std::string_view path) {
  size_t separator = lastSeparator(path);
  return separator == std::string_view::npos ? path : path.substr(separator + 1);
}

std::string_view hostLeafName(std::string_view hostPath) {
  size_t slash = hostPath.rfind('/');
  return slash == std::string_view::npos ? hostPath : hostPath.substr(slash + 1);
}

std::string_view hostDirectoryPart(std::string_view hostPath) {
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the result is empty.
  return hostPath.substr(0, hostPath.rfind('/') + 1);
}

std::string parentDirectory(std::string_view hostPath) {
  size_t slash = hostPath.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(hostPath.substr(0, slash));
}

}  // namespace loopbak
