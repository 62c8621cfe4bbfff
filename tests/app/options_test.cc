/*
 * Checks that the stored settings and a JobRecord's options stay in step through first run,
 * version change, load, save and restore. Each test puts an IsolatedHome in place before it
 * touches the store, calls the settings functions in the order a program would, then reads the
 * values back with the registry functions. The expected numbers are literals, so a changed default
 * shows up as a failure.
 */
#include "job/options.h"

#include <gtest/gtest.h>

#include <iterator>

#include "job/job_record.h"
#include "platform/settings_store.h"
#include "tests/support/test_util.h"

namespace tess {
namespace {

// A failed read is reported but does not end the test. The odd start value then keeps the result
// from passing for an option's 0 or 1, as long as the read left v alone.
uint32_t Stored(const char* key, const char* name) {
  uint32_t v = 0xDEAD;
  EXPECT_TRUE(ReadRegistryDword(key, name, v)) << name;
  return v;
}

TEST(Settings, FirstRunWritesTheDefaults) {
  testing::IsolatedHome home;
  JobRecord job;
  LoadOptions(job);  // nothing stored yet: the defaults
  // Runs after the load on purpose: the record's values come from an empty store and the stored
  // ones from this call, so both sources of defaults are held against one table.
  WriteDefaultSettings();
  std::string version;
  ASSERT_TRUE(ReadRegistryString(kRootKey, "Version", version));
  EXPECT_EQ(version, "4.0");
  const std::pair<const char*, const char*> aliases[] = {
      {"DX50", "DIVX"}, {"CRAM", "MSVC"}, {"YUY2", "IV41"}, {"UYVY", "IV41"}, {"YV12", "IV41"}};
  for (const auto& [name, data] : aliases) {
    std::string got;
    EXPECT_TRUE(ReadRegistryString(kAliasKey, name, got));
    EXPECT_EQ(got, data);
  }
  // Written out here, not read from OptionTable(): a changed default there
  // must show.
  struct Default {
    // A pointer to member lets the loop below reach each option of the record as job.*d.member.
    OptionValue JobRecord::*member;
    const char* keyPath;
    const char* name;
    uint32_t value;
  };
  const Default defaults[] = {
      {&JobRecord::PromptUserForDestination, "Software\\Tessaline\\Options\\General", "PromptUserForDestination", 0},
      {&JobRecord::CreateRAIDSegments, "Software\\Tessaline\\Options\\StdSplit", "CreateRAIDSegments", 0},
      {&JobRecord::RecoverySegments, "Software\\Tessaline\\Options\\StdSplit", "RecoverySegments", 1},
      {&JobRecord::CompressSegments, "Software\\Tessaline\\Options\\StdSplit", "CompressSegments", 0},
      {&JobRecord::UseDefaultDshowOnPreview, "Software\\Tessaline\\Options\\MPEG", "UseDefaultDshowOnPreview", 1},
      {&JobRecord::CorrectInvalidAudioSync, "Software\\Tessaline\\Options\\MPEG", "CorrectInvalidAudioSync", 0},
      {&JobRecord::ZeroSegmentClockReferences, "Software\\Tessaline\\Options\\MPEG", "ZeroSegmentClockReferences", 0},
      {&JobRecord::ForceToType1DVAVI_Format, "Software\\Tessaline\\Options\\DVAVI", "ForceToType1DVAVI_Format", 0},
      {&JobRecord::ForceToType2DVAVI_Format, "Software\\Tessaline\\Options\\DVAVI", "ForceToType2DVAVI_Format", 0},
  };
  // An option added to the table without a row here fails at once instead of going unchecked.
  ASSERT_EQ(OptionTable().size(), std::size(defaults));
  for (const Default& d : defaults) {
    EXPECT_EQ(Stored(d.keyPath, d.name), d.value) << d.name;
    EXPECT_EQ((job.*d.member).value, d.value) << d.name;
    EXPECT_EQ((job.*d.member).keyPath, d.keyPath) << d.name;
    EXPECT_EQ((job.*d.member).valueName, d.name);
  }
  EXPECT_TRUE(job.UseDefaultDshowOnPreview.set());
  EXPECT_EQ(Stored(kStdSplitKey, "CreateRAIDSegments"), 0u);
  EXPECT_EQ(Stored(kMpegKey, "UseDefaultDshowOnPreview"), 1u);
}

TEST(Settings, OlderOrUnreadableVersionResetsTheOptions) {
  // The flag says whether a reset is expected: 3.9 is below 4.0 and abc is no number, while the
  // newer 4.5 is kept.
  const std::pair<const char*, bool> rows[] = {{"3.9", true}, {"abc", true}, {"4.0", false}, {"4.5", false}};
  for (const auto& [version, reset] : rows) {
    SCOPED_TRACE(version);
    testing::IsolatedHome home;
    ASSERT_TRUE(WriteRegistryString(kRootKey, "Version", version));
    // Both values are the opposite of their defaults, so a reset flips them: 1 to 0 here, 0 to 1
    // for the preview option.
    ASSERT_TRUE(WriteRegistryDword(kStdSplitKey, "CompressSegments", 1));
    ASSERT_TRUE(WriteRegistryDword(kMpegKey, "UseDefaultDshowOnPreview", 0));
    WriteDefaultSettings();
    EXPECT_EQ(Stored(kStdSplitKey, "CompressSegments"), reset ? 0u : 1u);
    EXPECT_EQ(Stored(kMpegKey, "UseDefaultDshowOnPreview"), reset ? 1u : 0u);
    std::string stored;
    ReadRegistryString(kRootKey, "Version", stored);
    // A reset also stamps the current version; otherwise 4.5 stays 4.5.
    EXPECT_EQ(stored, reset ? "4.0" : version);
  }
}

TEST(Settings, DeletedValueFallsBackAndStaysAbsent) {
  testing::IsolatedHome home;
  WriteDefaultSettings();
  ASSERT_TRUE(WriteRegistryDword(kStdSplitKey, "CompressSegments", 1));
  ASSERT_TRUE(DeleteRegistryValue(kStdSplitKey, "CompressSegments"));
  JobRecord job;
  // Set to 1 first, so the false below proves that the load put the default 0 there.
  job.CompressSegments.value = 1;
  LoadOptions(job);
  EXPECT_FALSE(job.CompressSegments.set());
  uint32_t v = 0;
  // Loading falls back in the record without writing the missing value to the store.
  EXPECT_FALSE(ReadRegistryDword(kStdSplitKey, "CompressSegments", v));
  // Save writes it again; Defaults restores every option.
  job.CreateRAIDSegments.value = 1;
  SaveOptions(job);
  EXPECT_EQ(Stored(kStdSplitKey, "CompressSegments"), 0u);
  EXPECT_EQ(Stored(kStdSplitKey, "CreateRAIDSegments"), 1u);
  RestoreDefaultOptions(job);
  EXPECT_FALSE(job.CreateRAIDSegments.set());
  EXPECT_EQ(Stored(kStdSplitKey, "CreateRAIDSegments"), 0u);
}

}  // namespace
}  // namespace tess
