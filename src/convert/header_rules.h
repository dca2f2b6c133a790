// The rules that turn the header lines of an outbound message into those of
// an arriving one. Every line of a message, body lines included, is tested.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "services/line_starts.h"

namespace loopbak {

// What rewriteLine found.
enum class LineRule {
  kUnchanged,   // no rule matched; the line passes as it is
  kRewritten,   // the line was replaced
  kAttachment,  // an "Attachment-name: " line: the caller relocates the file
};

// The first part of every "Attachment-name: " line.
inline constexpr std::string_view kAttachmentPrefix = "Attachment-name: ";

// The rules of one run: they depend on the gateway name alone.
class HeaderRules {
 public:
  // `gtwnme` in capitals.
  explicit HeaderRules(std::string_view gtwnme);

  // Applies the rules in order to `line`. `dateLine` gives the "Date: " line
  // of the message; it is asked only for an "SMF-70" line.
  LineRule rewriteLine(std::string& line, const std::function<std::string()>& dateLine) const;

  // The texts that some rule's line is or begins with: a line that begins
  // with none of them passes every rule unchanged.
  const LineStarts& lineStarts() const { return lineStarts_; }

 private:
  std::string fromPrefix_;  // "From: MBBS@" + gtwnme + " {MBBS: "
  LineStarts lineStarts_;
};

}  // namespace loopbak
