#include "platform/host_path.h"

// Placeholder until the drive mapping lands.
namespace loopbak {
bool isDosForm(std::string_view) { return false; }
char separatorFor(std::string_view) { return '/'; }
std::optional<std::string> driveDirectory(char) { return std::nullopt; }
std::optional<std::string> hostPath(std::string_view path) { return std::string(path); }
size_t lastSeparator(std::string_view path) { return path.find_last_of("/\\"); }
}  // namespace loopbak
