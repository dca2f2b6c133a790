#include "convert/header_rules.h"

namespace loopbak {
namespace {

// What a rule does with a line it matches.
enum class Action {
  kDate,        // the whole line: replaced by the message's "Date: " line
  kReplace,     // the whole line: replaced by `replacement`
  kAttachment,  // a prefix: the caller relocates the file
  kTo,          // a prefix: the address goes into braces
  kFrom,        // the gateway's "From: " prefix: the address is unwrapped
};

struct Rule {
  Action action;
  std::string_view text;  // empty for kFrom, whose prefix depends on the gateway
  std::string_view replacement;
};

// The rules in the order they are tried.
constexpr Rule kRules[] = {
    {Action::kDate, "SMF-70", {}},
    {Action::kReplace, "MCB-Type: 1", "Type: 1"},
    {Action::kReplace, "MCB-options: NNYNPNP", "RRN: N"},
    {Action::kReplace, "MCB-options: NYYNPNP", "RRN: Y"},
    {Action::kAttachment, kAttachmentPrefix, {}},
    {Action::kTo, "To: @", {}},
    {Action::kFrom, {}, {}},
};

bool startsWith(std::string_view line, std::string_view prefix) {
  return line.size() >= prefix.size() && line.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

HeaderRules::HeaderRules(std::string_view gtwnme)
    : fromPrefix_("From: MBBS@" + std::string(gtwnme) + " {MBBS: ") {
  for (const Rule& rule : kRules) {
    std::string_view text = rule.action == Action::kFrom ? fromPrefix_ : rule.text;
    lineStarts_.mark(text);
  }
}

LineRule HeaderRules::rewriteLine(std::string& line,
                                  const std::function<std::string()>& dateLine) const {
  for (const Rule& rule : kRules) {
    switch (rule.action) {
      case Action::kDate:
        if (line != rule.text) break;
        line = dateLine();
        return LineRule::kRewritten;
      case Action::kReplace:
        if (line != rule.text) break;
        line = rule.replacement;
        return LineRule::kRewritten;
      case Action::kAttachment:
        if (!startsWith(line, rule.text)) break;
        return LineRule::kAttachment;
      case Action::kTo:
        if (!startsWith(line, rule.text)) break;
        line = "To: {MBBS: " + line.substr(rule.text.size()) + "}";
        return LineRule::kRewritten;
      case Action::kFrom: {
        if (!startsWith(line, fromPrefix_)) break;
        // The last character is dropped unseen: in what the BBS writes it is the
        // "}" that closes the bracket of the prefix.
        std::string rest =
            line.size() > fromPrefix_.size() + 1
                ? line.substr(fromPrefix_.size(), line.size() - fromPrefix_.size() - 1)
                : std::string();
        line = (rest.find('@') != std::string::npos ? "From: " : "From: @") + rest;
        return LineRule::kRewritten;
      }
    }
  }
  return LineRule::kUnchanged;
}

}  // namespace loopbak
