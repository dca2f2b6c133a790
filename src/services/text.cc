/*
 * Turns numbers and outside bytes into text fit to show. visibleText walks its input character by
 * character, and leadCharacter tells it how many bytes to take and whether they form a C1 control.
 * Malformed UTF-8 is not refused but taken one byte at a time.
 */
#include "services/text.h"

namespace loopbak {

std::string numberText(long long value) {
  // The magnitude in unsigned arithmetic, so that LLONG_MIN has one too.
  unsigned long long magnitude = value < 0 ? 0ULL - static_cast<unsigned long long>(value)
                                           : static_cast<unsigned long long>(value);
  std::string digits = std::to_string(magnitude);
  std::string text;
  if (value < 0) text += '-';
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes where a multiple of three digits remains: 1234567 gets one before index 1 (6
    // left) and index 4 (3 left).
    if (i > 0 && (digits.size() - i) % 3 == 0) text += ',';
    text += digits[i];
  }
  return text;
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
  // Overlong forms, surrogates and values past U+10FFFF count as malformed: E0 80 80 decodes to 0,
  // below 0x800, so only E0 is taken.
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
    // A control is escaped whole: the bytes C2 9B (U+009B) become \xc2\x9b.
    if (next.c1 || first < 0x20 || first == 0x7f) {
      for (size_t i = at; i < at + next.length; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        shown.append("\\x").push_back(kHex[c >> 4]);
        shown.push_back(kHex[c & 15]);
      }
    } else {
      shown.append(text.substr(at, next.length));
    }
    // The length is at least 1 here, since the rest is never empty, so the loop ends.
    at += next.length;
  }
  return shown;
}

}  // namespace loopbak
