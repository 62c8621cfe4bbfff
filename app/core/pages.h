#pragma once
// The values of the Split and Rebuild pages, kept apart from any widget so
// the command line, the window and the terminal program share them.

#include <cstdint>
#include <string>
#include <vector>

namespace tess {

enum class SplitMode { None = -1, Standard = 0, Smart = 1, Raw = 2 };
enum class SmartOption { None = -1, Preview = 0, TwoPass = 1 };
enum class ActivePage { Split, Rebuild, Options };

struct SplitPage {
  std::string fileName;
  uint32_t size = 647;  // 0..9999999
  bool megabytes = true;
  bool kilobytes = false;
  std::string quickSelect = "650MB CD-R";
  SplitMode mode = SplitMode::Standard;
  SmartOption smartOption = SmartOption::None;
};

struct RebuildPage {
  std::string indexFile;
  std::string destination;
};

struct QuickSelectEntry {
  const char* name;
  uint32_t size;
  bool megabytes;
};
// The Quick Select list, in order.
const std::vector<QuickSelectEntry>& QuickSelectTable();
// Sets size and unit from the entry named text; false when there is none.
bool ApplyQuickSelect(SplitPage& page, const std::string& text);

// What the window shows and does after the command line was processed.
struct PageState {
  SplitPage split;
  RebuildPage rebuild;
  ActivePage active = ActivePage::Split;
};

}  // namespace tess
