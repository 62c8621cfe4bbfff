#pragma once
// Bytes that came from a file (a header's source path, a segment name made
// from it) must not drive the terminal: control bytes become visible
// escapes before they are printed or written into machine-readable output.

#include <string>
#include <string_view>

namespace tess {

// Every byte below 0x20 and 0x7F becomes "\xHH" (lower-case hex); with
// keepNewlines, '\n' stays as it is (for message texts whose line breaks
// are the program's own). All other bytes are kept.
std::string EscapeControlBytes(std::string_view text, bool keepNewlines = false);

}  // namespace tess
