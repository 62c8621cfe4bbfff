/*
 * Answers version queries from text fixed at build time; until Open has run, GetValue returns an
 * empty string.
 */
#include "platform/version.h"

#include "version_config.h"

namespace tess {

bool CVersionInfo::Open() {
  open_ = true;
  return true;
}

std::string CVersionInfo::GetValue(const std::string& name) const {
  if (!open_) return std::string();
  if (name == "FileVersion" || name == "ProductVersion") return TESSALINE_VERSION_TEXT;
  if (name == "ProductName") return "Tessaline";
  return std::string();
}

}  // namespace tess
