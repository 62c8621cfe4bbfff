#pragma once
// The per-user settings store that stands in for the registry's current-user
// hive: keys named by backslash paths ("Software\Tessaline\Options\General"),
// typed values (string, 32-bit). Kept in SettingsPath() and rewritten
// atomically (temporary file, then rename) on every change.

#include <cstdint>
#include <string>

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

}  // namespace tess
