// The pass over one outbound message: its lines rewritten into a staged
// inbound file of the same name, its progress reported as it goes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "convert/pass_context.h"
#include "convert/pending_message.h"
#include "services/line_file.h"

namespace loopbak {

// One pass, run once: open, then the lines, then the finish. A step that
// fails has added its diagnostic, and the file stays in OUTMSG.
class MessagePass {
 public:
  // The pass over OUTMSG's entry `name`, as the directory gives it.
  MessagePass(const PassContext& context, std::string_view name);

  // Gives the message ready for delivery, or nothing when the pass failed.
  std::optional<PendingMessage> run();

 private:
  // Opens and locks the source and creates the staged inbound file.
  bool open();
  // Rewrites every line into the staged file.
  bool lines();
  // Takes one line through the rules; false when its attachment makes the
  // whole message wait.
  bool rewrite(std::string& line);
  // Checks the read, holds the source and writes out what is buffered.
  bool finish();
  // Adds the diagnostic of a failed step and fails the pass.
  bool kept(std::string_view what, const Status& failure);
  // The outbound and the inbound file as the run names them, for diagnostics.
  std::string sourcePath() const;
  std::string targetPath() const;

  const PassContext& context_;
  std::string name_;
  PendingMessage message_;
  LineFile input_;
  // The pieces of an over-long line pass unchanged.
  bool inLongLine_ = false;
  // The header ends at the first empty line. An attachment line below it is
  // text a user wrote: honoured, it would move and delete any file the run
  // may touch, so it passes unchanged.
  bool inBody_ = false;
  // A bare CR ends a line, so a header field a user filled in can carry a
  // line of its own; only a line that follows CR LF is a header line that
  // may name an attachment.
  bool afterBareCr_ = false;
};

}  // namespace loopbak
