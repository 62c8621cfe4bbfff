#include "tests/support/fixture_store.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "tests/support/test_util.h"

namespace tess::testing {
namespace {

// FNV-1a over the arguments, each with its terminating zero.
std::string RecipeName(const std::vector<std::string>& argv, const std::string& path) {
  uint64_t h = 1469598103934665603ull;
  for (const std::string& a : argv) {
    for (char c : a) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    h *= 1099511628211ull;
  }
  char name[32];
  std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(h));
  return name + std::filesystem::path(path).extension().string();
}

}  // namespace

bool RunFfmpegStored(const std::vector<std::string>& argv, const std::string& path, std::string* why) {
  namespace fs = std::filesystem;
  const fs::path store = fs::path(TESS_BINARY_DIR) / "test-fixtures";
  const fs::path kept = store / RecipeName(argv, path);
  std::error_code ec;
  if (!fs::exists(kept, ec)) {
    fs::create_directories(store, ec);
    // Made under a name of this process, then renamed: tests running at
    // the same time never see half a file.
    const fs::path part = store / (std::to_string(::getpid()) + ".part" + kept.extension().string());
    std::vector<std::string> run = argv;
    run.push_back(part.string());
    CommandResult r = RunCommand(run);
    if (why) *why = r.err;
    if (r.exitCode != 0) {
      fs::remove(part, ec);
      return false;
    }
    fs::rename(part, kept, ec);
  }
  if (!ec) fs::copy_file(kept, path, fs::copy_options::overwrite_existing, ec);
  if (ec && why) *why = kept.string() + ": " + ec.message();
  return !ec;
}

}  // namespace tess::testing
