// The pass over one outbound message: its lines rewritten into a staged
// inbound file of the same name, its progress reported to the screen.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "console/progress_screen.h"
#include "convert/diagnostics.h"
#include "convert/header_rules.h"
#include "convert/pending_message.h"

namespace loopbak {

// What a pass needs that lasts the whole run.
struct PassContext {
  std::string inmsg;  // program path, ends with a separator
  // INMSG on the host, ending with "/"; empty when it could not be found.
  std::string inmsgHost;
  bool dosInmsg = false;  // INMSG's names are matched without regard to case
  // OUTMSG on the host, ending with "/"; empty when it could not be found.
  // A source's name is the directory's own, so it needs no resolving.
  std::string outmsgHost;
  // Directories (device, inode) whose files an attachment line may copy but
  // never delete: OUTMSG, INMSG and its parcel, which hold messages.
  std::vector<std::pair<unsigned long, unsigned long>> spoolDirectories;
  // Whether INMSG's parcel is INMSG or OUTMSG itself (a link, a bind mount):
  // a copy there would be taken for a message, or replaced by one.
  bool parcelIsSpool = false;
  const HeaderRules* rules = nullptr;
  ProgressScreen* screen = nullptr;
  Diagnostics* diagnostics = nullptr;
};

// The name after the last separator of a path.
std::string_view bareName(std::string_view path);

// Converts the file at `sourcePath` (OUTMSG and a name as the directory gives
// it). Gives the message ready for delivery, or nothing when the pass failed
// (the diagnostic says why; the file stays).
std::optional<PendingMessage> runMessagePass(const std::string& sourcePath,
                                             const PassContext& context);

}  // namespace loopbak
