#include "platform/settings_store.h"

#include <gtest/gtest.h>

#include "platform/paths.h"
#include "tests/support/test_util.h"

namespace tess {
namespace {

constexpr const char* kKey = "Software\\Tessaline\\Options\\General";

TEST(SettingsStore, RoundTripAndMissingValues) {
  testing::IsolatedHome home;
  std::string text = "unchanged";
  uint32_t dword = 77;
  EXPECT_FALSE(ReadRegistryString(kKey, "Name", text));
  EXPECT_EQ(text, kValueNotDefined);
  EXPECT_FALSE(ReadRegistryDword(kKey, "Number", dword));
  EXPECT_EQ(dword, 77u);  // left unchanged
  EXPECT_FALSE(RegistryKeyExists(kKey));

  ASSERT_TRUE(WriteRegistryString(kKey, "Name", "a value = with spaces"));
  ASSERT_TRUE(WriteRegistryDword(kKey, "Number", 0xFFFFFFFFu));
  ASSERT_TRUE(WriteRegistryDword("Software\\Other", "Number", 5));
  EXPECT_TRUE(ReadRegistryString(kKey, "Name", text));
  EXPECT_EQ(text, "a value = with spaces");
  EXPECT_TRUE(ReadRegistryDword(kKey, "Number", dword));
  EXPECT_EQ(dword, 0xFFFFFFFFu);
  // A string is not a 32-bit value and the reverse.
  EXPECT_FALSE(ReadRegistryDword(kKey, "Name", dword));
  EXPECT_FALSE(ReadRegistryString(kKey, "Number", text));

  ASSERT_TRUE(DeleteRegistryValue(kKey, "Number"));
  dword = 3;
  EXPECT_FALSE(ReadRegistryDword(kKey, "Number", dword));
  EXPECT_EQ(dword, 3u);
  EXPECT_TRUE(ReadRegistryDword("Software\\Other", "Number", dword));
  EXPECT_EQ(dword, 5u);
}

TEST(SettingsStore, SentinelAndOverlongStringsCountAsMissing) {
  testing::IsolatedHome home;
  std::string text;
  ASSERT_TRUE(WriteRegistryString(kKey, "Sentinel", kValueNotDefined));
  EXPECT_FALSE(ReadRegistryString(kKey, "Sentinel", text));
  ASSERT_TRUE(WriteRegistryString(kKey, "Long", std::string(256, 'x')));
  EXPECT_FALSE(ReadRegistryString(kKey, "Long", text));
  ASSERT_TRUE(WriteRegistryString(kKey, "Fits", std::string(255, 'x')));
  EXPECT_TRUE(ReadRegistryString(kKey, "Fits", text));
}

TEST(SettingsStore, WritesAtomicallyUnderTheConfigDirectory) {
  testing::IsolatedHome home;
  ASSERT_TRUE(WriteRegistryDword(kKey, "Number", 1));
  EXPECT_EQ(SettingsPath(), home.dir() / "config/tessaline/registry.ini");
  EXPECT_TRUE(testing::PathExists(SettingsPath()));
  // Only the store itself is left: the temporary file was renamed over it.
  EXPECT_EQ(testing::ListDir(ConfigDir()), std::vector<std::string>{"registry.ini"});
  // A store that cannot be written reports it.
  testing::WriteFile(home.dir() / "blocker", "x");
  ::setenv("XDG_CONFIG_HOME", (home.dir() / "blocker").c_str(), 1);
  EXPECT_FALSE(WriteRegistryDword(kKey, "Number", 2));
}

}  // namespace
}  // namespace tess
