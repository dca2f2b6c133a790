// Program paths in either of two forms: host paths, used as given, and DOS
// paths ("C:\MAIL\OUTMSG"), whose drive letter stands for the directory in
// LOOPBAK_DRIVE_<letter> and whose names match without regard to case.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/path_pieces.h"

namespace loopbak {

// Whether the path starts with a letter and ":".
bool isDosForm(std::string_view path);

// The separator the program adds to this path: "\" in DOS form, else "/".
char separatorFor(std::string_view path);

// The host directory of drive `letter`, when its variable names an existing
// directory.
std::optional<std::string> driveDirectory(char letter);

// The entry of host directory `directory` that `name` stands for under a
// drive: the exact name when it exists, else the first entry differing only
// in case, else the name as written.
std::string matchName(const std::string& directory, std::string_view name);

// The host path that a program path names. For a DOS path each existing name
// is matched regardless of case; a name that matches nothing stays as written
// (so a file can be created there). nullopt when the drive is not valid.
std::optional<std::string> hostPath(std::string_view path);

// Whether drive text `drive` ("C:", "c", or empty for the current location)
// names a usable place: an existing current directory, or a valid drive.
bool driveValid(std::string_view drive);

// Why the drive of a DOS-form path is not valid, for the sysop: "drive C: is
// not mapped (LOOPBAK_DRIVE_C is not set)", or names no directory. Empty for
// a host path and for a valid drive.
std::string driveProblem(std::string_view path);

// Whether the path names an existing entry of any kind (a file passes as well
// as a directory). Empty, "/", "\" and "." after the drive prefix test the
// drive itself; any other path ending in a separator names nothing.
bool pathExists(std::string_view path);

// Host path `path` made absolute: a relative one (or an empty one) follows
// the current directory, so that a later run in another directory finds it
// again. Nothing when the current directory cannot be had.
std::optional<std::string> absoluteHostPath(const std::string& path);

}  // namespace loopbak
