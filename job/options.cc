/*
 * Moves the user options between the settings store and a JobRecord. One table ties each option's
 * record member to its key path, value name and default, and the load, save, restore and
 * first-write functions all walk it, so a new row reaches all four. Saving takes only the values
 * from the record; the paths come from the table.
 */
#include "job/options.h"

#include <algorithm>

#include "job/job_record.h"
#include "platform/settings_store.h"

namespace tess {

const std::vector<OptionDefault>& OptionTable() {
  static const std::vector<OptionDefault> table = {
      {&JobRecord::PromptUserForDestination, kGeneralKey, "PromptUserForDestination", 0},
      {&JobRecord::CreateRAIDSegments, kStdSplitKey, "CreateRAIDSegments", 0},
      {&JobRecord::RecoverySegments, kStdSplitKey, "RecoverySegments", 1},
      {&JobRecord::CompressSegments, kStdSplitKey, "CompressSegments", 0},
      {&JobRecord::UseDefaultDshowOnPreview, kMpegKey, "UseDefaultDshowOnPreview", 1},
      {&JobRecord::CorrectInvalidAudioSync, kMpegKey, "CorrectInvalidAudioSync", 0},
      {&JobRecord::ZeroSegmentClockReferences, kMpegKey, "ZeroSegmentClockReferences", 0},
      {&JobRecord::ForceToType1DVAVI_Format, kDvAviKey, "ForceToType1DVAVI_Format", 0},
      {&JobRecord::ForceToType2DVAVI_Format, kDvAviKey, "ForceToType2DVAVI_Format", 0},
  };
  return table;
}

void WriteDefaultSettings() {
  // The whole default file in one rename: a program started at the same
  // moment sees no settings or all of them, never the Version key alone.
  static const char* const kAliases[][2] = {
      {"DX50", "DIVX"}, {"CRAM", "MSVC"}, {"YUY2", "IV41"}, {"UYVY", "IV41"}, {"YV12", "IV41"}};
  std::vector<RegistryValue> values;
  values.push_back({kRootKey, "Version", false, 0, kSchemaVersion});
  for (const auto& alias : kAliases) values.push_back({kAliasKey, alias[0], false, 0, alias[1]});
  for (const auto& opt : OptionTable()) values.push_back({opt.keyPath, opt.valueName, true, opt.defaultValue, {}});
  WriteRegistryDefaults(kRootKey, "Version", 4.0, values);
}

void LoadOptions(JobRecord& job) {
  for (const auto& opt : OptionTable()) {
    OptionValue& v = job.*opt.member;
    v.keyPath = opt.keyPath;
    v.valueName = opt.valueName;
    uint32_t stored = 0;
    // A failed read falls back to the table default in memory only; nothing is written to the
    // store here.
    v.value = ReadRegistryDword(opt.keyPath, opt.valueName, stored) ? stored : opt.defaultValue;
  }
  // The clamp runs on the unsigned value before the cast, so 0xFFFFFFFF becomes 16, not -1, and 0
  // becomes 1. RecoverySegments.value itself stays unclamped: a stored 40 gives recoverySegments
  // 16, yet SaveOptions writes 40 back.
  job.recoverySegments = static_cast<int>(std::clamp<uint32_t>(job.RecoverySegments.value, 1, kMaxRecoveryCount));
}

void SaveOptions(const JobRecord& job) {
  for (const auto& opt : OptionTable()) WriteRegistryDword(opt.keyPath, opt.valueName, (job.*opt.member).value);
}

void RestoreDefaultOptions(JobRecord& job) {
  for (const auto& opt : OptionTable()) WriteRegistryDword(opt.keyPath, opt.valueName, opt.defaultValue);
  // Loading again also recomputes the derived recoverySegments, which the table does not cover.
  LoadOptions(job);
}

}  // namespace tess
