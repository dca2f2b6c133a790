#include "services/staged_file.h"

// Placeholder until delivery lands.
namespace loopbak {
StagedFile::~StagedFile() = default;
StagedFile::StagedFile(StagedFile&&) noexcept = default;
StagedFile& StagedFile::operator=(StagedFile&&) noexcept = default;
bool StagedFile::create(const std::string&) { return false; }
bool StagedFile::append(std::string_view) { return false; }
bool StagedFile::flushBuffer() { return false; }
bool StagedFile::setTime(const struct timespec&) { return false; }
bool StagedFile::sync() { return false; }
bool StagedFile::publish() { return false; }
void StagedFile::discard() {}
bool StagedFile::fail(const char*) { return false; }
int makeDurable(const std::vector<int>&, const std::vector<std::string>&) { return 0; }
int syncDirectory(const std::string&) { return 0; }
void removeLeftovers(const std::string&) {}
}  // namespace loopbak
