// Time stamps and DOS text for test fixtures.
#pragma once

#include <ctime>
#include <initializer_list>
#include <string>
#include <string_view>

namespace loopbak::testing {

// The time_t of a wall-clock time in the process's local zone.
time_t localTime(int year, int month, int day, int hour, int minute, int second);

// Sets a file's modification (and access) time; false when it cannot.
bool setModified(const std::string& path, time_t when);

// A file's modification time, 0 when it cannot be read.
time_t modifiedTime(const std::string& path);

// The lines, each followed by CR LF.
std::string crlf(std::initializer_list<std::string_view> lines);

// The notice that stands in a message for an attached file that could not be
// moved, and the marker line after it, as CR LF text.
std::string attachmentNotice(std::string_view attached, std::string_view source);

}  // namespace loopbak::testing
