// Whole-file operations on program paths: copy with the source's time, delete.
#pragma once

#include <string>
#include <string_view>

#include "services/staged_file.h"

namespace loopbak {

// Copies `source` to `destination` through a temporary name and a rename,
// durable before it gives 1. 0 on any failure, with nothing left behind, a
// file that stood at the destination unchanged and the source untouched.
int copyFile(std::string_view source, std::string_view destination);

// Copies the host file `source` into `staged`, created for host path
// `destination`, with the source's modification time; not yet published.
// False with the reason in `staged` (or errno for the source) on failure.
bool stageCopy(const std::string& source, const std::string& destination, StagedFile& staged);

// 1 when the file was deleted; 0 when it is missing, read-only, not a
// regular file or cannot be deleted.
int deleteFile(std::string_view path);

// deleteFile for a path already resolved to the host.
int deleteHostFile(const std::string& hostPath);

// Whether the mode has no write permission bit.
inline bool isReadOnlyMode(unsigned mode) { return (mode & 0222) == 0; }

// The system's text for an errno value.
std::string errorText(int error);

}  // namespace loopbak
