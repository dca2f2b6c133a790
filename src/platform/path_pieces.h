// The pieces of a path. A program path (host or DOS form) separates its names
// with "/" or "\"; a host path only with "/", since "\" is an ordinary byte
// of a Linux name.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace loopbak {

// Whether `c` separates the names of a program path.
constexpr bool isSeparator(char c) { return c == '/' || c == '\\'; }

// Position of a program path's last separator, or npos.
size_t lastSeparator(std::string_view path);

// The name after a program path's last separator (all of it when there is
// none).
std::string_view leafName(std::string_view path);

// The name after a host path's last "/" (all of it when there is none).
std::string_view hostLeafName(std::string_view hostPath);

// A host path up to and including its last "/" (empty for a bare name).
std::string_view hostDirectoryPart(std::string_view hostPath);

// The host directory that holds a host path ("." for a bare name, "/" for a
// name at the root).
std::string parentDirectory(std::string_view hostPath);

}  // namespace loopbak
