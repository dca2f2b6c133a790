// Moving a message's attached file into INMSG's parcel directory, or writing
// the notice that tells the recipient it could not be moved.
#pragma once

#include <string>
#include <string_view>

#include "convert/pass_context.h"
#include "convert/pending_message.h"

namespace loopbak {

// The reasons given for a file that another program holds locked, or has
// open for writing.
inline constexpr std::string_view kLockedReason = "another program holds a lock on it";
inline constexpr std::string_view kBeingWrittenReason = "another program is writing it";

// Why a source that could not be held waits for the next run; empty when it
// failed otherwise.
std::string_view waitReason(const Status& held);

// The line that follows the notice in place of the attachment line.
inline constexpr std::string_view kMessageMarker = "--------- MESSAGE ---------";

// The 16 notice lines, each followed by CR LF.
std::string attachmentNotice(std::string_view attachmentPath, std::string_view sourcePath);

// Handles one "Attachment-name: " line of `message`. The first such line has
// its file staged as INMSG's parcel copy under the message's name and becomes
// "Attachment: NAME"; when that fails, or for every later such line, the
// notice is appended to the inbound file and the line becomes the marker; a
// failed first attachment also keeps the message in OUTMSG.
// A file that lies in one of the spool's own directories is copied but never
// deleted: it is a message, or a message's copy. False when the file is
// locked by another process: the whole message then waits for the next run
// (the diagnostic is added).
bool relocateAttachment(std::string& line, PendingMessage& message, const PassContext& context);

}  // namespace loopbak
