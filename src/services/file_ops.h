// Whole-file operations on program paths: copy with the source's time, delete.
#pragma once

#include <string>
#include <string_view>

namespace loopbak {

// Copies `source` to `destination` through a temporary name and a rename,
// durable before it gives 1; 0 on any failure, with nothing left behind and a
// file that stood at the destination unchanged.
int copyFile(std::string_view source, std::string_view destination);

// 1 when the file was deleted; 0 when it is missing, read-only or not deletable.
int deleteFile(std::string_view path);

// Whether the host file has no write permission bit.
bool isReadOnly(const std::string& hostPath);

// The system's text for an errno value.
std::string errorText(int error);

}  // namespace loopbak
