#include "convert/header_rules.h"

namespace loopbak {
namespace {

bool startsWith(std::string_view line, std::string_view prefix) {
  return line.size() >= prefix.size() && line.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

HeaderRules::HeaderRules(std::string_view gtwnme)
    : fromPrefix_("From: MBBS@" + std::string(gtwnme) + " {MBBS: ") {}

LineRule HeaderRules::rewriteLine(std::string& line,
                                  const std::function<std::string()>& dateLine) const {
  if (line == "SMF-70") {
    line = dateLine();
    return LineRule::kRewritten;
  }
  if (line == "MCB-Type: 1") {
    line = "Type: 1";
    return LineRule::kRewritten;
  }
  if (line == "MCB-options: NNYNPNP") {
    line = "RRN: N";
    return LineRule::kRewritten;
  }
  if (line == "MCB-options: NYYNPNP") {
    line = "RRN: Y";
    return LineRule::kRewritten;
  }
  if (startsWith(line, kAttachmentPrefix)) return LineRule::kAttachment;
  if (startsWith(line, "To: @")) {
    line = "To: {MBBS: " + line.substr(5) + "}";
    return LineRule::kRewritten;
  }
  if (startsWith(line, fromPrefix_)) {
    // The last character is dropped unseen: in what the BBS writes it is the
    // "}" that closes the bracket of the prefix.
    std::string rest = line.size() > fromPrefix_.size() + 1
                           ? line.substr(fromPrefix_.size(), line.size() - fromPrefix_.size() - 1)
                           : std::string();
    line = (rest.find('@') != std::string::npos ? "From: " : "From: @") + rest;
    return LineRule::kRewritten;
  }
  return LineRule::kUnchanged;
}

}  // namespace loopbak
