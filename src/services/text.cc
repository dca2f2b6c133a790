#include "services/text.h"

// Placeholder until the text services land.
namespace loopbak {
ExpandContext processContext(int, const char* const*, const char* const*) { return {}; }
std::string expand(std::string_view source, bool, const ExpandContext&) { return std::string(source); }
std::string mid(std::string_view, long, long) { return {}; }
int compare(std::string_view, std::string_view) { return 0; }
bool contains(std::string_view, std::string_view) { return false; }
size_t find(std::string_view, std::string_view) { return 0; }
std::string upper(std::string_view text) { return std::string(text); }
void append(std::string& target, std::string_view text) { target.append(text); }
size_t length(std::string_view text) { return text.size(); }
}  // namespace loopbak
