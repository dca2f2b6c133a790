#include "services/line_file.h"

// Placeholder until the line files land.
namespace loopbak {
LineFile::~LineFile() = default;
int LineFile::open(std::string_view, std::string_view) { return 0; }
int LineFile::atEnd() { return 1; }
int LineFile::readLine(std::string& target, bool*) { target.clear(); return 0; }
long LineFile::write(WriteMode, std::string_view, size_t) { return 0; }
void LineFile::close() {}
bool LineFile::fill() { return false; }
void closeAll() {}
int fileExists(std::string_view) { return 0; }
}  // namespace loopbak
