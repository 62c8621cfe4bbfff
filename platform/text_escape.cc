/*
 * Copies text byte by byte, writing control bytes as visible hex escapes.
 */
#include "platform/text_escape.h"

namespace tess {

std::string EscapeControlBytes(std::string_view text, bool keepNewlines) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && !(keepNewlines && c == '\n')) || c == 0x7F) {
      out += "\\x";
      // High digit first: 0x1B becomes the four characters \x1b.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace tess
