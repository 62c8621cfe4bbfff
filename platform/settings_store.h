#pragma once
// The per-user settings store that stands in for the registry's current-user
// hive: keys named by backslash paths ("Software\Tessaline\Options\General"),
// typed values (string, 32-bit). Kept in SettingsPath() and rewritten
// atomically (temporary file, then rename) on every change.

#include <cstdint>
#include <string>
#include <vector>

namespace tess {

// Sentinel reported for a missing string value.
inline constexpr const char* kValueNotDefined = "Value_Not_Defined";

// True when the value exists and is not the sentinel; out = the value, or
// "Value_Not_Defined". A value of 256 bytes or more counts as missing.
bool ReadRegistryString(const std::string& key, const std::string& name, std::string& out);
// True when a 32-bit value was read; out unchanged otherwise. Reads the
// settings file above; there is no registry on Linux.
bool ReadRegistryDword(const std::string& key, const std::string& name, uint32_t& out);

// Creates the key when missing. False when the store cannot be written.
bool CreateRegistryKey(const std::string& key);
bool WriteRegistryString(const std::string& key, const std::string& name, const std::string& value);
bool WriteRegistryDword(const std::string& key, const std::string& name, uint32_t value);
bool DeleteRegistryValue(const std::string& key, const std::string& name);
bool RegistryKeyExists(const std::string& key);

// One value to store: a string, or a 32-bit value when isDword.
struct RegistryValue {
  std::string key;
  std::string name;
  bool isDword = false;
  uint32_t dword = 0;
  std::string text;
};

// The first run's defaults: unless the string value versionName of
// versionKey already reads as a number of at least minimumVersion, sets
// every value (a name or text that cannot be stored is skipped) and saves
// them in one rename, with the lock held from the check to the save. Other
// programs see the old file or the whole new one. False when the store
// cannot be written.
bool WriteRegistryDefaults(const std::string& versionKey, const std::string& versionName, double minimumVersion,
                           const std::vector<RegistryValue>& values);

}  // namespace tess
