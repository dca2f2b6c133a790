#include "convert/message_pass.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <string_view>

#include "convert/attachment.h"
#include "platform/host_path.h"
#include "platform/sys.h"
#include "services/held_file.h"
#include "services/line_file.h"
#include "services/time_stamp.h"

namespace loopbak {

std::string_view bareName(std::string_view path) {
  size_t separator = lastSeparator(path);
  return separator == std::string_view::npos ? path : path.substr(separator + 1);
}

std::optional<PendingMessage> runMessagePass(const std::string& sourcePath,
                                             const PassContext& context) {
  ProgressScreen& screen = *context.screen;
  Diagnostics& diagnostics = *context.diagnostics;
  std::string fileName(bareName(sourcePath));
  std::string targetPath = context.inmsg + fileName;

  screen.fileStarted(sourcePath);

  PendingMessage message;
  message.sourcePath = sourcePath;
  message.targetPath = targetPath;
  // Resolving the letter case of a name the directory gave would cost a
  // look at the directory's listing per message, and could only find it.
  std::optional<std::string> sourceHost =
      context.outmsgHost.empty() ? hostPath(sourcePath) : context.outmsgHost + fileName;
  // INMSG was resolved once for the run; only the name is matched.
  std::optional<std::string> targetHost =
      context.inmsgHost.empty()
          ? hostPath(targetPath)
          : context.inmsgHost +
                (context.dosInmsg ? matchName(context.inmsgHost, fileName) : fileName);
  if (!sourceHost || !targetHost) {
    diagnostics.keptWithError(sourcePath, "open", ENOENT);
    return std::nullopt;
  }
  message.sourceHost = *sourceHost;

  LineFile input;
  if (Status opened = input.open(message.sourceHost); !opened) {
    diagnostics.keptWithError(sourcePath, "open", opened.error());
    return std::nullopt;
  }
  // A writer that holds a lock is not done: its message waits for a run
  // that finds it free.
  if (!lockShared(input.descriptor())) {
    diagnostics.keptWithReason(sourcePath, "open", kLockedReason);
    return std::nullopt;
  }
  if (Status created = message.inbound.create(*targetHost); !created) {
    diagnostics.keptWithError(sourcePath, "create " + targetPath, created.error());
    return std::nullopt;
  }
  message.inbound.append("NDN: Y\r\n");

  // The date and the stamp come from the status that gave the length to read:
  // one taken later could already include a writer's growth, which then
  // passes the checks unseen and is deleted undelivered.
  const struct stat& info = input.openedStatus();
  message.sourceStamp = stampOf(info);
  auto makeDateLine = [&] {
    return "Date: " + dateText(packDate(info.st_mtime)) + " at " +
           timeText(packTime(info.st_mtime));
  };

  bool inLongLine = false;  // the pieces of an over-long line pass unchanged
  // The header ends at the first empty line. An attachment line below it is
  // text a user wrote: honoured, it would move and delete any file the run
  // may touch, so it passes unchanged.
  bool inBody = false;
  // A bare CR ends a line, so a header field a user filled in can carry a
  // line of its own; only a line that follows CR LF is a header line that
  // may name an attachment.
  bool afterBareCr = false;
  const std::array<bool, 256>& ruleStarts = context.rules->firstBytes();
  std::string line;
  while (!input.atEnd()) {
    // Whole lines that no rule can match go out as they stand, a run at once;
    // they leave the header as it was, and they end in CR LF.
    if (!inLongLine) {
      size_t plainLines = 0;
      std::string_view plain = input.takePlainLines(ruleStarts, &plainLines);
      if (plainLines > 0) {
        screen.linesRead(static_cast<long long>(plainLines));
        afterBareCr = false;
        if (!message.inbound.append(plain)) break;
        continue;
      }
    }
    bool complete = true;
    if (Status read = input.readLine(line, &complete); !read) {
      diagnostics.keptWithError(sourcePath, "read", read.error());
      return std::nullopt;
    }
    screen.linesRead(1);

    if (complete && !inLongLine) {
      bool empty = line.empty();
      if (context.rules->rewriteLine(line, makeDateLine) == LineRule::kAttachment && !inBody) {
        if (afterBareCr) {
          diagnostics.deliveredWithNote(
              sourcePath, "attachment " + line.substr(kAttachmentPrefix.size()) + " not moved",
              "the line follows a bare CR inside another line");
        } else if (!relocateAttachment(line, message, context, fileName)) {
          return std::nullopt;
        }
      }
      inBody = inBody || empty;
    }
    message.inbound.append(line);
    if (complete) message.inbound.append("\r\n");
    inLongLine = !complete;
    afterBareCr = input.lineEnd() == LineEnd::kCr;
    if (!message.inbound.status()) break;
  }
  screen.passEnded();
  if (!input.failure()) {
    diagnostics.keptWithError(sourcePath, "read", input.failure().error());
    return std::nullopt;
  }
  message.sourceHold = HeldFile(input.takeDescriptor());
  if (Status written = message.inbound.flushBuffer(); !written) {
    diagnostics.keptWithError(sourcePath, std::string(written.step()) + " " + targetPath,
                              written.error());
    return std::nullopt;
  }
  return message;
}

}  // namespace loopbak
