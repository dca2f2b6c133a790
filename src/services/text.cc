#include "services/text.h"

namespace loopbak {
namespace {

constexpr char kCr = 13;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

ExpandContext processContext(int argc, const char* const* argv, const char* const* envp) {
  ExpandContext context;
  context.words.emplace_back(argc > 0 && argv[0] != nullptr ? argv[0] : "");
  for (int i = 1; i < argc; ++i) {
    if (argv[i] != nullptr && argv[i][0] != '\0') context.words.emplace_back(argv[i]);
  }
  if (envp != nullptr) {
    for (const char* const* entry = envp; *entry != nullptr; ++entry) {
      context.environment.emplace_back(*entry);
    }
  }
  return context;
}

std::optional<std::string_view> environmentValue(std::string_view name,
                                                 const std::vector<std::string>& environment) {
  if (!name.empty() && name.back() == '=') name.remove_suffix(1);
  for (const std::string& entry : environment) {
    if (entry.size() <= name.size() || entry[name.size()] != '=') continue;
    bool same = true;
    for (size_t i = 0; i < name.size() && same; ++i) {
      same = (entry[i] | 0x20) == (name[i] | 0x20);
    }
    if (same) return std::string_view(entry).substr(name.size() + 1);
  }
  return std::nullopt;
}

std::string expand(std::string_view source, bool escapes, const ExpandContext& context) {
  if (size_t zero = source.find('\0'); zero != std::string_view::npos) {
    source = source.substr(0, zero);
  }
  std::string result;
  result.reserve(source.size());
  size_t i = 0;
  const size_t n = source.size();
  while (i < n) {
    char c = source[i];
    if (c == '%') {
      if (i + 1 >= n || source[i + 1] == ' ') {
        result += '%';
        i += 1;
      } else if (isDigit(source[i + 1])) {
        size_t word = static_cast<size_t>(source[i + 1] - '0');
        if (word < context.words.size()) result += context.words[word];
        i += 2;
      } else if (source[i + 1] == '%') {
        if (!context.loopValue) {
          // Without a loop value only the two signs go; what follows is plain.
          if (i + 2 < n) result += source[i + 2];
          i += 3;
        } else {
          result += *context.loopValue;
          i += 3;
        }
      } else {
        size_t close = i + 1;
        while (close < n && source[close] != '%' && source[close] != kCr) ++close;
        if (close >= n || source[close] == kCr) return result;
        std::string_view name = source.substr(i + 1, close - i - 1);
        if (auto value = environmentValue(name, context.environment)) result += *value;
        i = close + 1;
      }
    } else if (c == '~') {
      if (!escapes) {
        result.append(source.substr(i, 2));
        i += 2;
      } else if (i + 1 >= n) {
        i += 1;
      } else if (isDigit(source[i + 1])) {
        unsigned code = 0;
        size_t j = i + 1;
        for (; j < n && isDigit(source[j]); ++j) code = (code * 10 + (source[j] - '0')) % 256;
        if (code == 0) return result;
        result += static_cast<char>(code);
        i = j;
      } else if (source[i + 1] == '<') {
        result.append("~<");
        i += 2;
      } else {
        result += source[i + 1];
        i += 2;
      }
    } else {
      result += c;
      i += 1;
    }
  }
  return result;
}

std::string upper(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return result;
}

LeadCharacter leadCharacter(std::string_view text) {
  if (text.empty()) return {};
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  LeadCharacter lone{1, lead >= 0x80 && lead <= 0x9F};
  size_t length;
  char32_t least;
  char32_t code;
  if (lead < 0x80) return {1, false};
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, least = 0x80, code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, least = 0x800, code = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, least = 0x10000, code = lead & 0x07;
  } else {
    return lone;
  }
  if (text.size() < length) return lone;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return lone;
    code = code << 6 | (byte(i) & 0x3F);
  }
  if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return lone;
  return {length, code <= 0x9F};
}

std::string visibleText(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string shown;
  shown.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const LeadCharacter next = leadCharacter(text.substr(at));
    const unsigned char first = static_cast<unsigned char>(text[at]);
    if (next.c1 || first < 0x20 || first == 0x7f) {
      for (size_t i = at; i < at + next.length; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        shown.append("\\x").push_back(kHex[c >> 4]);
        shown.push_back(kHex[c & 15]);
      }
    } else {
      shown.append(text.substr(at, next.length));
    }
    at += next.length;
  }
  return shown;
}

}  // namespace loopbak
