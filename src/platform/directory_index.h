// The names of host directories, read once per run and folded to one case, so
// that matching a name without regard to case costs no directory read. An
// inotify watch keeps each listing current, whoever creates or deletes names.
#pragma once

#include <string>
#include <string_view>

namespace loopbak {

// Whether two names are equal when ASCII letters are taken without case;
// bytes above 127 have no case rule and must match exactly.
bool equalIgnoringCase(std::string_view a, std::string_view b);

// The first entry of `directory` whose name equals `name` without regard to
// case, or an empty string when there is none (or the directory cannot be
// read). Checks the entry it returns, so a listing never names a gone file.
std::string entryIgnoringCase(const std::string& directory, std::string_view name);

// Drops every listing and watch, as at the start of a run.
void forgetDirectoryListings();

}  // namespace loopbak
