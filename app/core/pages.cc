/*
 * Holds the fixed list of size presets and copies a chosen one into the Split page.
 */
#include "app/core/pages.h"

namespace tess {

const std::vector<QuickSelectEntry>& QuickSelectTable() {
  static const std::vector<QuickSelectEntry> table = {
      {"1.44MB Floppy", 1350, false}, {"100MB Zip", 95, true},   {"250MB Zip", 237, true},
      {"650MB CD-R", 647, true},      {"700MB CD-R", 700, true}, {"74min Video-CD", 742, true},
      {"80min Video-CD", 802, true},  {"4.7GB DVD", 4580, true}, {"8.5GB DVD-DL", 8340, true},
  };
  return table;
}

// The name must match exactly, case included; without a match the page stays unchanged. Both unit
// flags are set together so they remain opposites: "100MB Zip" gives 95 with megabytes true and
// kilobytes false.
bool ApplyQuickSelect(SplitPage& page, const std::string& text) {
  for (const auto& entry : QuickSelectTable()) {
    if (text != entry.name) continue;
    page.quickSelect = entry.name;
    page.size = entry.size;
    page.megabytes = entry.megabytes;
    page.kilobytes = !entry.megabytes;
    return true;
  }
  return false;
}

}  // namespace tess
