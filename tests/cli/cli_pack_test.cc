// --pack=parallel through the terminal program: where it applies, and a set
// it made rebuilt by the program as any set, also with a segment lost.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "container/segment_naming.h"
#include "platform/file.h"
#include "tests/support/test_util.h"

namespace tess::testing {
namespace {

// Runs the terminal program with --pack=parallel and judges it by exit code, messages and files on
// disk. One test passes option mixes that must be refused with exit 2 and leave the folder as it
// was. The other splits mixed data into a compressed set with parity, verifies it, then rebuilds
// it twice, the second time with a segment deleted, so each step needs the files left by the one
// before.
TEST(CliPack, RefusedWhereItWouldChangeNothing) {
  IsolatedHome home;
  TempDir dir;
  // Only random bytes under an index name: its two rows still expect the --pack message, not a
  // complaint about the contents.
  const std::string src = dir / "a.bin", index = dir / "a.bin.0000.seg";
  WriteFile(src, RandomBytes(1000, 1));
  WriteFile(index, RandomBytes(1000, 2));
  struct Row {
    std::vector<std::string> args;
    const char* err;
  };
  const std::vector<Row> rows = {
      {{src, "--pack=parallel"}, "--pack=parallel needs --comp: it packs compressed segments"},
      {{src, "--pack=parallel", "--comp", "--mode=raw"}, "--pack=parallel goes with the standard split (--mode=std)"},
      {{src, "/COMP", "/MODE=VID", "--pack", "parallel"}, "--pack=parallel goes with the standard split"},
      {{index, "--pack=parallel", "--comp"}, "--pack=parallel goes with a split, not with a rebuild"},
      {{index, "--verify", "--pack=parallel"}, "--pack=parallel goes with a split, not with --verify or --info"},
      {{src, "--comp", "--pack=fast"}, "invalid packing 'fast' (default or parallel)"},
      {{src, "--comp", "--pack"}, "option '--pack' needs a value"},
  };
  for (const auto& r : rows) {
    CommandResult res = RunCli(r.args);
    SCOPED_TRACE(res.err);
    EXPECT_EQ(res.exitCode, 2);
    EXPECT_TRUE(Contains(res.err, r.err));
  }
  // Nothing was written, and the help tells both packings apart.
  EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{"a.bin", "a.bin.0000.seg"}));
  CommandResult help = RunCli({"--help"});
  EXPECT_TRUE(Contains(help.out, "--pack=default|parallel")) << help.out;
  EXPECT_TRUE(Contains(help.out, "bytes differ from the default's")) << help.out;
}

TEST(CliPack, SetRebuildsAsAnySetAlsoWithASegmentLost) {
  IsolatedHome home;
  TempDir dir;
  // Text that shrinks and random bytes that do not, in turns.
  std::vector<uint8_t> data, text = CompressibleBytes(3000000, 3), noise = RandomBytes(3000000, 4);
  // Both buffers are cut at the same offset k: 0 gives text, 200000 noise, 400000 text. The 15
  // rounds make 1.6 MB of text and 1.4 MB of noise.
  for (size_t k = 0; k < 3000000; k += 200000) {
    const auto& from = (k / 200000) % 2 ? noise : text;
    data.insert(data.end(), from.begin() + long(k), from.begin() + long(k + 200000));
  }
  const std::string src = dir / "p.bin", index = dir / "p.bin.0000.seg";
  WriteFile(src, data);
  CommandResult split = RunCli({src, "--size=500", "--comp", "--raid", "--pack=parallel"});
  ASSERT_EQ(split.exitCode, 0) << split.err;
  int segments = 0;
  // A segment is counted and measured only if the next one exists, so the last file is left out:
  // files 0 to 4 count as 4.
  for (; PathExists(SegmentName(src, segments + 1)); ++segments) {
    EXPECT_LE(ReadFile(SegmentName(src, segments)).size(), 500u * 1024);
  }
  // The noise alone overfills two segments of 512000 bytes. This also ensures that segment 1,
  // deleted below, exists.
  ASSERT_GE(segments, 3) << split.out;
  EXPECT_EQ(RunCli({index, "--verify"}).exitCode, 0);

  ::mkdir((dir / "out").c_str(), 0755);
  CommandResult rebuild = RunCli({index, "--dest", dir / "out"});
  ASSERT_EQ(rebuild.exitCode, 0) << rebuild.err;
  EXPECT_TRUE(ReadFile(dir / "out/p.bin") == data);

  // Without this the last comparison could pass on the first rebuild's file.
  DeleteFile(dir / "out/p.bin");
  DeleteFile(SegmentName(src, 1));
  rebuild = RunCli({index, "--dest", dir / "out", "-y"});
  ASSERT_EQ(rebuild.exitCode, 0) << rebuild.err;
  EXPECT_TRUE(ReadFile(dir / "out/p.bin") == data);
}

}  // namespace
}  // namespace tess::testing
