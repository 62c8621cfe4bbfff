#pragma once
// The program's version information, compiled in from the build.

#include <string>

namespace tess {

class CVersionInfo {
 public:
  // True when the version block is present (always, for this program).
  bool Open();
  // "FileVersion", "ProductVersion", "ProductName", "CompanyName"; empty otherwise.
  std::string GetValue(const std::string& name) const;

 private:
  bool open_ = false;
};

}  // namespace tess
