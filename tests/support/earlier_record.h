// Records of pending deletions as runs before today's wrote them, for the
// tests that a run still follows them: format 1 (no lasting identities) and
// format 2, both checked with the older hash (ContentHash).
#pragma once

#include <string>
#include <vector>

#include "convert/deletion_record.h"

namespace loopbak::testing {

// The bytes of a record of `format` (1 or 2) naming `files`. Each file's
// `hash` is written as it stands, so it must be the older hash of its first
// `length` bytes (hashOfFile), as those runs took it.
std::string earlierRecord(const std::vector<RecordedFile>& files, int format);

}  // namespace loopbak::testing
