// The terminal program and a media segment that cannot be written: the
// job's own message stays, and a line names the segment and the system's
// reason.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>

#include "tests/media/avi_fixtures.h"
#include "tests/media/dv_fixture.h"
#include "tests/media/dvrms_fixture.h"
#include "tests/support/fixture_store.h"
#include "tests/support/test_util.h"

namespace tess::testing {
namespace {

struct Format {
  const char* name;
  const char* ext;
  std::function<bool(const std::string&)> make;
  const char* message;  // the job's message before the new line
};

// Three seconds of H.264 and AAC in the container the name says.
bool MakeH264Clip(const std::string& path) {
  return RunFfmpegStored({"ffmpeg", "-y",    "-v",   "error", "-f", "lavfi", "-i",   "testsrc2=size=160x120:rate=25",
                          "-f",     "lavfi", "-i",   "sine",  "-t", "3",     "-c:v", "libx264",
                          "-g",     "12",    "-c:a", "aac"},
                         path);
}

const std::vector<Format>& Formats() {
  static const std::vector<Format> formats = {
      {"AVI", ".avi", [](const std::string& p) { return MakeAviFixture(AviFixtures()[0], p, 3); },
       "Unable to run the FFmpeg media pipeline."},
      {"Type-2 DV-AVI", ".avi",
       [](const std::string& p) {
         return MakeDvFixture({"t2", true, 48000}, p);
       },
       "Unable to render video group pins."},
      {"Type-1 DV-AVI", ".avi",
       [](const std::string& p) {
         return MakeDvFixture({"t1", true, 48000, 1, true}, p);
       },
       "Unable to run the FFmpeg FilterGraph."},
      {"DVR-MS", ".dvr-ms", [](const std::string& p) { return MakeDvrMsRecording(p, 10); },
       "Unable to initialize the ASF copier."},
      {"MP4", ".mp4", [](const std::string& p) { return MakeH264Clip(p); },
       "The smart cut of this MP4/MOV file failed:"},
      {"Matroska", ".mkv", [](const std::string& p) { return MakeH264Clip(p); },
       "The smart cut of this Matroska file failed:"},
  };
  return formats;
}

// Can this process make a private read-only mount (root, or a user namespace)?
std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

struct Cause {
  const char* name;
  // The job's command, with the source's folder and the destination
  // folder it writes into; empty when this machine cannot make the cause.
  std::function<std::vector<std::string>(const std::string& src, const std::string& dest)> command;
  std::string reason;
  bool intoDest;  // the segment is written to dest (otherwise beside the source)
  std::string base;
};

TEST(CliMediaWrite, SegmentWriteFailuresNameTheFileAndTheReason) {
  if (!HaveFfmpeg()) GTEST_SKIP();
  IsolatedHome home;
  // Read-only: a folder without write permission stops a user; root
  // passes it, so a read-only mount stands in.
  Cause readOnly{"read-only folder", nullptr, "", true, "clip"};
  if (::geteuid() != 0) {
    readOnly.reason = "Permission denied";
    readOnly.command = [](const std::string& src, const std::string& dest) {
      ::chmod(dest.c_str(), 0555);
      return std::vector<std::string>{CliPath(), src, "--mode=vid", "--dest=" + dest};
    };
  } else if (CanMountReadOnly()) {
    readOnly.reason = "Read-only file system";
    readOnly.command = [](const std::string& src, const std::string& dest) {
      std::vector<std::string> args = ReadOnlyMountPrefix(dest);
      args.insert(args.end(), {CliPath(), src, "--mode=vid", "--dest=" + dest});
      return args;
    };
  }
  // The source's name fits; with "_0000" its segment's does not.
  const Cause tooLong{"name too long",
                      [](const std::string& src, const std::string&) {
                        return std::vector<std::string>{CliPath(), src, "--mode=vid"};
                      },
                      "File name too long", false, std::string(248, 'n')};

  for (const Format& f : Formats()) {
    for (const Cause& c : {readOnly, tooLong}) {
      SCOPED_TRACE(std::string(f.name) + ", " + c.name);
      if (!c.command) {
        std::printf("[  SKIP    ] %s, %s: no way to make a read-only folder here\n", f.name, c.name);
        continue;
      }
      TempDir dir;
      const std::string src = dir / (c.base + f.ext);
      ASSERT_TRUE(f.make(src));
      const std::string dest = dir / "out";
      ASSERT_EQ(::mkdir(dest.c_str(), 0755), 0);
      const std::string size = "--size=" + std::to_string(ReadFile(src).size() / 1024 / 2);
      std::vector<std::string> argv = c.command(src, dest);
      argv.push_back(size);
      const CommandResult r = RunCommand(argv);
      ::chmod(dest.c_str(), 0755);

      EXPECT_EQ(r.exitCode, 1) << r.err;
      EXPECT_TRUE(Contains(r.err, f.message)) << r.err;
      const std::string segment = (c.intoDest ? dest : dir.path()) + "/" + c.base + "_0000" + f.ext;
      EXPECT_TRUE(Contains(r.err, "Write error on file: " + segment + " - " + c.reason)) << r.err;
      EXPECT_EQ(Entries(dir.path()), (std::set<std::string>{c.base + f.ext, "out"}));
      EXPECT_TRUE(Entries(dest).empty());
    }
  }
}

}  // namespace
}  // namespace tess::testing
