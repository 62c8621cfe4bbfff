/*
 * Exercises the registry-like store, in which string and 32-bit values live under a key and a name
 * in one ini file. Every test works in an isolated home, so the file starts out missing. The
 * checks go from single reads and writes, through limits and the files left on disk, to twenty
 * processes that update the store together. Reads report a missing value by returning false, and
 * what happens to the output argument then depends on the type.
 */
#include "platform/settings_store.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/paths.h"
#include "tests/support/test_util.h"

namespace tess {
namespace {

constexpr const char* kKey = "Software\\Tessaline\\Options\\General";

TEST(SettingsStore, RoundTripAndMissingValues) {
  testing::IsolatedHome home;
  // Both outputs start with known values to show the difference on a miss: the string is replaced
  // by kValueNotDefined, the number keeps its 77.
  std::string text = "unchanged";
  uint32_t dword = 77;
  EXPECT_FALSE(ReadRegistryString(kKey, "Name", text));
  EXPECT_EQ(text, kValueNotDefined);
  EXPECT_FALSE(ReadRegistryDword(kKey, "Number", dword));
  EXPECT_EQ(dword, 77u);  // left unchanged
  EXPECT_FALSE(RegistryKeyExists(kKey));

  // The value holds an equals sign of its own, so a reader has to split the stored line at the
  // first one.
  ASSERT_TRUE(WriteRegistryString(kKey, "Name", "a value = with spaces"));
  ASSERT_TRUE(WriteRegistryDword(kKey, "Number", 0xFFFFFFFFu));
  // The same name under a second key shows that keys are separate: deleting Number under kKey
  // below must leave this 5 alone.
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
  // The write succeeds, but reading the sentinel back cannot be told from a missing value, so the
  // read returns false.
  ASSERT_TRUE(WriteRegistryString(kKey, "Sentinel", kValueNotDefined));
  EXPECT_FALSE(ReadRegistryString(kKey, "Sentinel", text));
  // The length limit applies on reading: 256 characters are written without complaint and then
  // refused, while 255 still come back.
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
  // Only the store and its lock file are left: the temporary file was
  // renamed over the store.
  EXPECT_EQ(testing::ListDir(ConfigDir()), (std::vector<std::string>{"registry.ini", "registry.ini.lock"}));
  // A store that cannot be written reports it.
  testing::WriteFile(home.dir() / "blocker", "x");
  ::setenv("XDG_CONFIG_HOME", (home.dir() / "blocker").c_str(), 1);
  EXPECT_FALSE(WriteRegistryDword(kKey, "Number", 2));
}

// The whole file as a reader sees it is well formed: sections, then
// name=dword:XXXXXXXX or name=sz:text lines, each ended by a line break.
bool WellFormed(const std::string& text) {
  // An empty file is rejected too. Each writer checks only after its own first write, so by then
  // the file must have content.
  if (text.empty() || text.back() != '\n') return false;
  std::istringstream in(text);
  std::string line;
  bool inKey = false;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (line.front() == '[') {
      if (line.back() != ']') return false;
      inKey = true;
      continue;
    }
    // The first equals sign ends the name. A line before any section, without an equals sign or
    // with an empty name is malformed.
    size_t eq = line.find('=');
    if (!inKey || eq == std::string::npos || eq == 0) return false;
    std::string data = line.substr(eq + 1);
    if (data.rfind("dword:", 0) == 0) {
      // The prefix takes 6 characters and the number 8 lower-case hex digits, 14 in all. A value
      // cut short or run together with another fails here.
      if (data.size() != 14 || data.find_first_not_of("0123456789abcdef", 6) != std::string::npos) return false;
    } else if (data.rfind("sz:", 0) != 0) {
      return false;
    }
    // Only the two name families written by the test are accepted, so a name that lost its first
    // letters is noticed.
    if (line.rfind("Writer", 0) != 0 && line.rfind("Shared", 0) != 0) return false;
  }
  return true;
}

// Programs started at once update the one file: no update is lost, no
// reader ever sees a partial or garbled file.
TEST(SettingsStore, ConcurrentProgramsNeverCorruptTheFile) {
  testing::IsolatedHome home;
  constexpr int kProcesses = 20, kRounds = 20;
  std::vector<pid_t> pids;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child gathers its failures as bits in the exit status, because expectations recorded in
    // a forked process never reach the parent. Leaving through _exit skips destructors, so the
    // home directory object is destroyed in the parent alone.
    if (pid == 0) {
      int bad = 0;
      const std::string name = "Writer" + std::to_string(p);
      for (int r = 0; r < kRounds; ++r) {
        if (!WriteRegistryDword(kKey, name, static_cast<uint32_t>(r))) bad |= 1;
        // Three names, Shared0 to Shared2, are rewritten by all processes, which makes them
        // compete for the same lines as well as for the file.
        if (!WriteRegistryString("Software\\Tessaline", "Shared" + std::to_string(r % 3), name)) bad |= 1;
        uint32_t back = 0;
        // No other process writes this name, so any value but r means that someone else's rewrite
        // dropped the update.
        if (!ReadRegistryDword(kKey, name, back) || back != static_cast<uint32_t>(r)) bad |= 2;
        // The file is opened directly, past the store's own read functions, to see what any
        // outside reader could see at that moment.
        std::ifstream in(SettingsPath(), std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!WellFormed(text)) bad |= 4;
      }
      ::_exit(bad);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    // Every child is waited for before the final reads, so the values checked below are settled.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: a write failed, 2: an update was lost, 4: a read was not well formed";
  }
  for (int p = 0; p < kProcesses; ++p) {
    uint32_t v = 0;
    EXPECT_TRUE(ReadRegistryDword(kKey, "Writer" + std::to_string(p), v));
    // The last round writes 19, and it must have survived the writes of the processes that
    // finished later.
    EXPECT_EQ(v, static_cast<uint32_t>(kRounds - 1));
  }
  EXPECT_EQ(testing::ListDir(ConfigDir()), (std::vector<std::string>{"registry.ini", "registry.ini.lock"}));
}

}  // namespace
}  // namespace tess
