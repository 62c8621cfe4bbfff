/*
 * Keeps generated media under the build directory, so a command that succeeded once is not run
 * again for the same arguments. RecipeName derives the kept file's name, and Stored calls the
 * maker only when that file is absent, then copies it to the caller's path. RunWriterStored gets
 * its input through RunFfmpegStored, so that input is kept as well.
 */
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
    // A zero byte leaves the XOR unchanged, so only the multiplication remains. It marks where an
    // argument ends: "ab", "c" and "a", "bc" hash differently.
    h *= 1099511628211ull;
  }
  char name[32];
  std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(h));
  // Only the extension of path counts, so targets with different names share one kept file.
  return name + std::filesystem::path(path).extension().string();
}

}  // namespace

namespace {

// Makes kept with make (given the name to write) unless it is there, then
// copies it to path.
template <typename Make>
bool Stored(const std::filesystem::path& kept, const std::string& path, std::string* why, Make make) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::exists(kept, ec)) {
    fs::create_directories(kept.parent_path(), ec);
    // Made under a name of this process, then renamed: tests running at
    // the same time never see half a file.
    const fs::path part = kept.parent_path() / (std::to_string(::getpid()) + ".part" + kept.extension().string());
    // The maker has set why itself, so this returns before the message below could replace it.
    if (!make(part.string())) {
      fs::remove(part, ec);
      return false;
    }
    fs::rename(part, kept, ec);
  }
  if (!ec) fs::copy_file(kept, path, fs::copy_options::overwrite_existing, ec);
  if (ec && why) *why = kept.string() + ": " + ec.message();
  return !ec;
}

std::filesystem::path Store() { return std::filesystem::path(TESS_BINARY_DIR) / "test-fixtures"; }

}  // namespace

bool RunFfmpegStored(const std::vector<std::string>& argv, const std::string& path, std::string* why) {
  return Stored(Store() / RecipeName(argv, path), path, why, [&](const std::string& part) {
    std::vector<std::string> run = argv;
    run.push_back(part);
    CommandResult r = RunCommand(run);
    if (why) *why = r.err;
    return r.exitCode == 0;
  });
}

bool RunWriterStored(const std::vector<std::string>& input, const std::string& inputExt,
                     const std::vector<std::string>& writer, const std::string& path, std::string* why) {
  std::vector<std::string> recipe = input;
  recipe.push_back(inputExt);
  recipe.insert(recipe.end(), writer.begin(), writer.end());
  return Stored(Store() / RecipeName(recipe, path), path, why, [&](const std::string& part) {
    const std::string in = part + ".in" + inputExt;
    std::vector<std::string> run = writer;
    // Replaces whole arguments only; "{in}" within a longer one stays as it is.
    for (std::string& a : run) a = a == "{in}" ? in : a == "{out}" ? part : a;
    bool ok = RunFfmpegStored(input, in, why);
    if (ok) {
      CommandResult r = RunCommand(run);
      if (why) *why = r.err;
      ok = r.exitCode == 0;
    }
    std::error_code ec;
    // Removes the working copy whether or not the writer succeeded; the stored input stays.
    std::filesystem::remove(in, ec);
    return ok;
  });
}

}  // namespace tess::testing
