#include "services/file_ops.h"

#include <cstring>

// Placeholder until the file operations land.
namespace loopbak {
int copyFile(std::string_view, std::string_view) { return 0; }
int deleteFile(std::string_view) { return 0; }
bool isReadOnly(const std::string&) { return false; }
std::string errorText(int error) { return std::strerror(error); }
}  // namespace loopbak
