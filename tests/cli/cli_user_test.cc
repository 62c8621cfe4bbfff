// The terminal program as a new user meets it: a rebuild that never costs
// an existing file, strict option values, a scriptable check of a set, and
// output that reads like a terminal program's.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include "tests/container/set_builder.h"
#include "tests/mpeg/ffmpeg_fixture.h"
#include "tests/support/child_hold.h"
#include "tests/support/pty_run.h"
#include "tests/support/test_util.h"

namespace tess::testing {
namespace {

size_t Count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

unsigned ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Runs the program on a terminal and types each answer once its prompt has
// shown; the exit code (-1 when a prompt never came) and the screen.
int AnswerOnTerminal(std::vector<std::string> args, const std::vector<std::pair<std::string, std::string>>& answers,
                     std::string& screen) {
  PtyRun run(std::move(args));
  for (const auto& [prompt, typed] : answers) {
    if (!run.WaitFor(prompt) || !run.Type(typed)) {
      screen = run.screen();
      return -1;
    }
  }
  int code = run.WaitExit();
  screen = run.screen();
  return code;
}

// A plain set (no parity) of a 300 KB file in 100 KB segments, and a file
// of the rebuilt name that the user already has in out/.
struct LossFixture {
  IsolatedHome home;
  TempDir dir;
  std::vector<uint8_t> data = RandomBytes(300 * 1024, 21);
  std::string index = dir / "big.bin.0000.seg";
  std::string out = dir / "out";
  std::string old = dir / "out/big.bin";
  const std::vector<uint8_t> oldBytes = CompressibleBytes(5000, 3);

  LossFixture() {
    WriteFile(dir / "big.bin", data);
    CommandResult split = RunCli({dir / "big.bin", "--size=100"});
    EXPECT_EQ(split.exitCode, 0) << split.err;
    ::unlink((dir / "big.bin").c_str());
    ::mkdir(out.c_str(), 0755);
    WriteFile(old, oldBytes);
    ::chmod(old.c_str(), 0640);
  }
  std::string Segment(int i) const { return dir / ("big.bin.000" + std::to_string(i) + ".seg"); }
  // The rebuild into out/ without a person, every question answered yes.
  int RebuildAnsweringYes(std::string& shown) const {
    CommandResult r = RunCli({index, "-o", out, "-y"});
    shown = r.err + r.out;
    return r.exitCode;
  }
};

// Every way a rebuild can end without the right result leaves the file of
// that name exactly as it was, and no temporary file behind.
TEST(CliDataLoss, FailedRebuildKeepsTheExistingFile) {
  struct Row {
    const char* name;
    std::function<int(LossFixture&, std::string& shown)> run;
    int code;
    std::string says;  // part of what the program shows
    bool damagedCopy;  // the result is kept beside as big.bin.damaged
  };
  const std::vector<Row> rows = {
      {"missing index",
       [](LossFixture& f, std::string& shown) {
         ::unlink(f.index.c_str());
         return f.RebuildAnsweringYes(shown);
       },
       1, "Do you want to overwrite this file?\n(answered: Yes)\n", false},
      {"bad header",
       [](LossFixture& f, std::string& shown) {
         FlipByte(f.index, 0x20);
         return f.RebuildAnsweringYes(shown);
       },
       1, "either corrupted and non-repairable", false},
      {"damage without parity, continued",
       [](LossFixture& f, std::string& shown) {
         FlipByte(f.Segment(1), 3000);
         return f.RebuildAnsweringYes(shown);
       },
       1, ": rebuilt with errors, the MD5 signature for the reconstructed file is incorrect", true},
      {"damage without parity, default answer",
       [](LossFixture& f, std::string& shown) {
         FlipByte(f.Segment(1), 3000);
         // Overwrite: yes; the MD5 question takes its default, No.
         return AnswerOnTerminal({f.index, "-o", f.out}, {{"(default No): ", "y\n"}, {"file reconstruction?", "\n"}},
                                 shown);
       },
       1, "The MD5 signature for the following file segment is incorrect:", false},
      {"segment missing, Cancel at the terminal",
       [](LossFixture& f, std::string& shown) {
         ::unlink(f.Segment(2).c_str());
         return AnswerOnTerminal({f.index, "-o", f.out}, {{"(default No): ", "y\n"}, {"[r]etry / [c]ancel", "c\n"}},
                                 shown);
       },
       1, "Unable to locate file segment:", false},
      {"Ctrl-C",
       [](LossFixture& f, std::string& shown) {
         // Segments are read only from regular files, so the rebuild is held
         // mid-way by a missing segment 2: the first two are in the
         // temporary file when Ctrl-C comes.
         const std::string seg2 = f.Segment(2), aside = f.dir / "aside";
         if (::rename(seg2.c_str(), aside.c_str()) != 0) return -1;
         PtyRun run({f.index, "-o", f.out});
         if (!run.WaitFor("(default No): ") || !run.Type("y\n") || !run.WaitFor("[r]etry / [c]ancel")) {
           shown = run.screen();
           return -1;
         }
         ::kill(run.pid(), SIGINT);
         int code = run.WaitExit();
         shown = run.screen();
         return ::rename(aside.c_str(), seg2.c_str()) == 0 ? code : -1;
       },
       130, "interrupted", false},
      {"full disk",
       [](LossFixture& f, std::string& shown) {
         // Files may grow to 64 KB: the rebuilt file cannot be written
         // whole. An ignored SIGXFSZ turns the limit into a write error.
         CommandResult r = RunCommand(
             {"/bin/sh", "-c", "ulimit -f 64; trap '' XFSZ; exec \"$@\"", "sh", CliPath(), f.index, "-o", f.out, "-y"});
         shown = r.err;
         return r.exitCode;
       },
       1, "tessaline-cli: error: Write error on file: ", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    LossFixture f;
    std::string shown;
    EXPECT_EQ(row.run(f, shown), row.code) << shown;
    EXPECT_TRUE(Contains(shown, row.says)) << shown;
    EXPECT_EQ(ReadFile(f.old), f.oldBytes) << "the existing file changed";
    EXPECT_EQ(ModeOf(f.old), 0640u);
    std::vector<std::string> left{"big.bin"};
    if (row.damagedCopy) left.push_back("big.bin.damaged");
    EXPECT_EQ(ListDir(f.out), left);
    if (row.damagedCopy) {
      EXPECT_TRUE(Contains(shown, f.old + ".damaged: rebuilt with errors")) << shown;
      EXPECT_EQ(ReadFile(f.old + ".damaged").size(), f.data.size());
    }
  }
}

// A rebuild that completes replaces the file and keeps its mode; a new file
// gets the usual mode, not the temporary file's 0600.
TEST(CliDataLoss, CompletedRebuildReplacesTheFileKeepingItsMode) {
  LossFixture f;
  CommandResult r = RunCli({f.index, "-o", f.out, "-y"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(ReadFile(f.old), f.data);
  EXPECT_EQ(ModeOf(f.old), 0640u);
  EXPECT_EQ(ListDir(f.out), std::vector<std::string>{"big.bin"});

  ::mkdir((f.dir / "fresh").c_str(), 0755);
  r = RunCommand({"/bin/sh", "-c", "umask 022; exec \"$@\"", "sh", CliPath(), f.index, "-o", f.dir / "fresh"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(ModeOf(f.dir / "fresh/big.bin"), 0644u);
}

// The files of a directory but the source and the captured errors, with
// their bytes.
std::map<std::string, std::vector<uint8_t>> SetFiles(const std::string& dir) {
  std::map<std::string, std::vector<uint8_t>> files;
  for (const auto& name : ListDir(dir))
    if (name != "x.bin" && name != "x.mpg" && name != "split.err") files[name] = ReadFile(dir + "/" + name);
  return files;
}

// A split over an older set (segments and parity, raw pieces, or the
// segments of an MPEG smart split) that does not finish gives that set back
// byte for byte, however it ends; one that finishes replaces it with exactly
// what a split into an empty directory makes, and leaves no copy of the old
// set behind.
TEST(CliDataLoss, UnfinishedSplitKeepsTheExistingSet) {
  enum class End { Shrink, Interrupt, FullDisk, Refused, Done };
  struct Row {
    const char* name;
    End end;
    int code;
    std::string says;  // part of the errors shown
  };
  const std::vector<Row> rows = {
      {"source shrinks", End::Shrink, 1, "tessaline-cli: error: Read error on file: "},
      {"Ctrl-C", End::Interrupt, 130, "interrupted"},
      {"full disk", End::FullDisk, 1, "Write error on file: "},
      {"refused", End::Refused, 1, "(answered: No)"},
      {"completed", End::Done, 0, ""},
  };
  // About 3 MB of MPEG-1: three smart-split segments of 1100 KB.
  TempDir media;
  const std::string mpeg = media / "x.mpg";
  const bool haveMpeg = HaveFfmpeg() && RunCommand({"ffmpeg",
                                                    "-v",
                                                    "error",
                                                    "-f",
                                                    "lavfi",
                                                    "-i",
                                                    "testsrc=size=160x120:rate=25",
                                                    "-t",
                                                    "6",
                                                    "-vf",
                                                    "noise=alls=30:allf=t",
                                                    "-c:v",
                                                    "mpeg1video",
                                                    "-b:v",
                                                    "4M",
                                                    "-minrate",
                                                    "4M",
                                                    "-maxrate",
                                                    "4M",
                                                    "-bufsize",
                                                    "1M",
                                                    "-g",
                                                    "12",
                                                    "-f",
                                                    "mpeg",
                                                    mpeg})
                                                .exitCode == 0;
  enum class Set { Standard, Raw, Mpeg };
  for (Set kind : {Set::Standard, Set::Raw, Set::Mpeg}) {
    const bool raw = kind == Set::Raw;
    if (kind == Set::Mpeg) {  // the last kind
      if (!HaveFfmpeg()) GTEST_SKIP() << "no ffmpeg for the MPEG rows";
      ASSERT_TRUE(haveMpeg) << "ffmpeg made no MPEG fixture";
    }
    for (const auto& row : rows) {
      const bool held = row.end == End::Shrink || row.end == End::Interrupt;
      if (kind == Set::Mpeg && held) continue;  // over before it could be held
      SCOPED_TRACE(std::string(kind == Set::Mpeg ? "mpeg, " : raw ? "raw, " : "standard, ") + row.name);
      IsolatedHome home;
      TempDir dir;
      const std::string source = dir / (kind == Set::Mpeg ? "x.mpg" : "x.bin"), err = dir / "split.err";
      const std::string mode = kind == Set::Mpeg ? "--mode=vid" : raw ? "--mode=raw" : "--mode=std";
      // The older set: three 8 KB segments and parity, three pieces, or two
      // MPEG segments.
      if (kind == Set::Mpeg) {
        WriteFile(dir / "x_0000.mpg", RandomBytes(5000, 7));
        WriteFile(dir / "x_0001.mpg", RandomBytes(6000, 8));
      } else {
        WriteFile(source, RandomBytes(20 * 1024, 5));
        ASSERT_EQ(RunCli({source, "--size=8", raw ? "--mode=raw" : "--raid"}).exitCode, 0);
      }
      const auto before = SetFiles(dir.path());
      ASSERT_EQ(before.size(), kind == Set::Mpeg ? 2u : raw ? 3u : 4u);

      std::string shell = "exec \"$@\" 2>\"$0\"", size = kind == Set::Mpeg ? "--size=1100" : "--size=8";
      std::string answers = "-y";
      if (kind == Set::Mpeg) WriteFile(source, ReadFile(mpeg));
      if (held) {
        ASSERT_TRUE(testing::MakeSparseFile(source, int64_t(256) << 20));
        size = "--size=64";
      } else if (row.end == End::FullDisk) {
        // Files may grow to 64 KB; an ignored SIGXFSZ makes it a write error.
        if (kind == Set::Mpeg) {
          shell = "ulimit -f 800; trap '' XFSZ; " + shell;
        } else {
          WriteFile(source, RandomBytes(300 * 1024, 6));
          size = "--size=100";
          shell = "ulimit -f 64; trap '' XFSZ; " + shell;
        }
      } else {
        if (kind != Set::Mpeg) WriteFile(source, RandomBytes(30 * 1024, 6));
        if (row.end == End::Refused) answers = "--answers=no";
      }
      // Held as it is about to make piece 0005, the new split's own: the
      // older set ends before it.
      const std::string later = raw ? "/x_0005.bin" : "/x.bin.0005.seg";
      const pid_t pid = testing::SpawnDetached({"/bin/sh", "-c", shell, err, CliPath(), source, mode, size, answers},
                                               held ? testing::HoldAtOpenEnv(later) : std::vector<std::string>{});
      ASSERT_GT(pid, 0);
      int status = 0;
      if (held) {
        ASSERT_TRUE(testing::WaitUntilHeld(pid, &status)) << "the split ended before " << later;
        if (row.end == End::Shrink) {
          EXPECT_EQ(::truncate(source.c_str(), 4096), 0);
        }
        testing::LetGo(pid, row.end == End::Interrupt ? SIGINT : 0);
      }
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status));
      const auto shownBytes = ReadFile(err);
      const std::string shown(shownBytes.begin(), shownBytes.end());
      EXPECT_EQ(WEXITSTATUS(status), row.code) << shown;
      EXPECT_TRUE(Contains(shown, "Do you want to overwrite this file?")) << shown;
      EXPECT_TRUE(Contains(shown, row.says)) << shown;
      if (row.end != End::Done) {
        EXPECT_EQ(SetFiles(dir.path()), before) << "the existing set changed";
        continue;
      }
      const auto after = SetFiles(dir.path());
      for (const auto& [name, bytes] : after) ::unlink((dir / name).c_str());
      ASSERT_EQ(RunCli({source, mode, size}).exitCode, 0);
      EXPECT_EQ(after, SetFiles(dir.path()));
      // 7 KB of data in each 8 KB standard segment.
      EXPECT_EQ(after.size(), kind == Set::Mpeg ? 3u : raw ? 4u : 5u);
    }
  }
}

// --size in the --key form takes a number of KB or a suffixed size; the
// /SIZE form keeps reading its leading digits. Anything else is bad usage.
TEST(CliOptions, SizeAndModeValues) {
  IsolatedHome home;
  struct Row {
    std::vector<std::string> options;
    size_t firstPiece;  // 0: usage error expected
    std::string err;
  };
  const size_t kSource = 1100 * 1024;
  const std::vector<Row> rows = {
      {{"--size=300"}, 300 * 1024, ""},
      {{"--size", "300k"}, 300 * 1024, ""},
      {{"--size=300K"}, 300 * 1024, ""},
      {{"--size=300KB"}, 300 * 1024, ""},
      {{"--size=1M"}, 1024 * 1024, ""},
      {{"--size=1mb"}, 1000 * 1024, ""},
      {{"--size=1G"}, kSource, ""},
      {{"/SIZE=300x"}, 300 * 1024, ""},
      {{"/SIZE=700M"}, 700 * 1024, ""},
      {{"--size=700X"}, 0, "tessaline-cli: invalid size '700X'"},
      {{"--size=1.5M"}, 0, "tessaline-cli: invalid size '1.5M'"},
      {{"--size=M"}, 0, "tessaline-cli: invalid size 'M'"},
      {{"--size=-5"}, 0, "tessaline-cli: invalid size '-5'"},
      {{"--size=10000000000"}, 0, "tessaline-cli: invalid size"},
      {{"--size=300", "--mode=foo"}, 0, "tessaline-cli: invalid mode 'foo' (std, vid or raw)"},
  };
  TempDir dir;
  const auto bytes = RandomBytes(kSource, 4);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.options[0] + (r.options.size() > 1 ? " " + r.options[1] : ""));
    TempDir work;
    WriteFile(work / "s.bin", bytes);
    std::vector<std::string> args{work / "s.bin", "--mode=raw"};
    if (r.options.size() > 1 && r.options[1].rfind("--mode", 0) == 0) args.pop_back();
    args.insert(args.end(), r.options.begin(), r.options.end());
    CommandResult res = RunCli(args);
    if (r.firstPiece == 0) {
      EXPECT_EQ(res.exitCode, 2);
      EXPECT_TRUE(Contains(res.err, r.err)) << res.err;
      EXPECT_TRUE(Contains(res.err, "Try 'tessaline-cli --help'")) << res.err;
      EXPECT_EQ(ListDir(work.path()), std::vector<std::string>{"s.bin"});
    } else {
      ASSERT_EQ(res.exitCode, 0) << res.err;
      EXPECT_EQ(ReadFile(work / "s_0000.bin").size(), r.firstPiece);
    }
  }
}

TEST(CliOptions, IgnoredOptionsWarnAndStandardInputIsRefused) {
  IsolatedHome home;
  TempDir dir;
  WriteFile(dir / "s.bin", RandomBytes(3000, 2));
  CommandResult res = RunCli({dir / "s.bin", "--mode=raw", "--raid", "--comp", "--size=2"});
  ASSERT_EQ(res.exitCode, 0) << res.err;
  EXPECT_EQ(res.err,
            "tessaline-cli: warning: --raid is ignored by the raw split\n"
            "tessaline-cli: warning: --comp is ignored by the raw split\n");
  res = RunCli({dir / "s.bin", "/MODE=VID", "/RAID", "/SIZE=2", "-q", "--answers=no"});
  EXPECT_TRUE(Contains(res.err, "tessaline-cli: warning: --raid is ignored by the video smart split\n")) << res.err;

  // Beyond 9999999 KB the size is kept in whole MB of 1000 KB.
  res = RunCli({dir / "s.bin", "--mode=raw", "--size=10G", "-y"});
  EXPECT_EQ(res.exitCode, 0) << res.err;
  EXPECT_TRUE(Contains(res.err, "tessaline-cli: warning: segment size rounded down to 10485 MB (10485000 KB)\n"))
      << res.err;

  res = RunCli({"-", "--size=2"});
  EXPECT_EQ(res.exitCode, 2);
  EXPECT_TRUE(Contains(res.err, "tessaline-cli: reading standard input is not supported\n")) << res.err;
  // "-" after "--" is still standard input.
  EXPECT_EQ(RunCli({"--", "-"}).exitCode, 2);
  // Short options: -h and -V as their long forms.
  EXPECT_EQ(RunCli({"-h"}).out, RunCli({"--help"}).out);
  EXPECT_EQ(RunCli({"-V"}).out, RunCli({"--version"}).out);
}

// A later segment given by mistake asks to rebuild from the index file; an
// unattended run takes the default, Yes, and nothing is split.
TEST(CliRedirect, LaterSegmentRebuildsFromTheIndexFile) {
  IsolatedHome home;
  TempDir dir;
  const auto bytes = RandomBytes(250 * 1024, 8);
  WriteFile(dir / "f.bin", bytes);
  ASSERT_EQ(RunCli({dir / "f.bin", "--size=100"}).exitCode, 0);
  ::unlink((dir / "f.bin").c_str());
  const auto before = ListDir(dir.path());
  ::mkdir((dir / "out").c_str(), 0755);

  CommandResult res = RunCli({dir / "f.bin.0002.seg", "-o", dir / "out"});
  ASSERT_EQ(res.exitCode, 0) << res.err;
  EXPECT_TRUE(Contains(res.err, "tessaline-cli: question: The selected file is not an Tessaline Segment Index file: " +
                                    (dir / "f.bin.0002.seg") +
                                    "\nDo you want to automatically redirect to the correct Index File for these "
                                    "segments?\n(answered: Yes)\n"))
      << res.err;
  EXPECT_EQ(ReadFile(dir / "out/f.bin"), bytes);

  // A person who says No gets neither a rebuild nor a split.
  ::unlink((dir / "out/f.bin").c_str());
  std::string screen;
  EXPECT_EQ(AnswerOnTerminal({dir / "f.bin.0001.seg", "-o", dir / "out"}, {{"(default Yes): ", "n\n"}}, screen), 1)
      << screen;
  EXPECT_TRUE(ListDir(dir / "out").empty());
  EXPECT_EQ(ListDir(dir.path()).size(), before.size() + 1);

  // Without its index file the name is just a file to split.
  ::unlink((dir / "f.bin.0000.seg").c_str());
  res = RunCli({dir / "f.bin.0002.seg", "--size=100", "-o", dir / "out"});
  ASSERT_EQ(res.exitCode, 0) << res.err;
  EXPECT_TRUE(PathExists(dir / "out/f.bin.0002.seg.0000.seg"));
}

// One damaged segment of a set without parity is named once, as the first
// damaged one; the JSON form carries the same findings for scripts.
TEST(CliVerify, DamageIsNamedOnceAndJsonCarriesTheSet) {
  IsolatedHome home;
  TempDir dir;
  // A control byte in the name shows the JSON escaping.
  const std::string base = dir / "odd\x01name.bin";
  WriteFile(base, RandomBytes(500 * 1024, 6));
  ASSERT_EQ(RunCli({base, "--size=100"}).exitCode, 0);
  const std::string index = base + ".0000.seg", seg1 = base + ".0001.seg";
  // The text reports show the name with its control byte escaped.
  const std::string shownBase = dir.path() + "/odd\\x01name.bin", shownSeg1 = shownBase + ".0001.seg";

  CommandResult ok = RunCli({index, "--verify", "--json"});
  EXPECT_EQ(ok.exitCode, 0) << ok.out;
  EXPECT_EQ(std::count(ok.out.begin(), ok.out.end(), '\n'), 1) << ok.out;
  EXPECT_EQ(ok.out.find('\x01'), std::string::npos) << "a raw control byte in JSON";
  EXPECT_TRUE(Contains(ok.out, "\"name\":\"" + dir.path() +
                                   "/odd\\u0001name.bin.0001.seg\",\"size\":102400,"
                                   "\"state\":\"ok\""))
      << ok.out;
  EXPECT_TRUE(Contains(ok.out, "\"parity\":null,\"verdict\":\"exact\"")) << ok.out;

  FlipByte(seg1, 5000);
  CommandResult bad = RunCli({index, "--verify"});
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_EQ(Count(bad.out, "MD5 signature incorrect"), 2u) << bad.out;  // its line and the verdict
  EXPECT_TRUE(Contains(bad.out, shownSeg1 + ": MD5 signature incorrect\n")) << bad.out;
  EXPECT_EQ(bad.out.find('\x01'), std::string::npos) << "a raw control byte in the text report";
  EXPECT_TRUE(Contains(bad.out,
                       "verdict: the set rebuilds, but not exactly (MD5 signature incorrect); first damaged "
                       "segment: " +
                           shownSeg1 + "\n"))
      << bad.out;
  CommandResult badJson = RunCli({index, "--verify", "--json"});
  EXPECT_EQ(badJson.exitCode, 1);
  EXPECT_TRUE(Contains(badJson.out, "\"verdict\":\"inexact\"")) << badJson.out;

  // --info lists every segment with its size, present or not.
  ::unlink((base + ".0003.seg").c_str());
  CommandResult info = RunCli({index, "--info"});
  EXPECT_EQ(info.exitCode, 0) << info.out;
  EXPECT_TRUE(Contains(info.out, "segments:        6 data segments\n")) << info.out;
  EXPECT_TRUE(Contains(info.out, "  " + shownSeg1 + "  102400 bytes\n")) << info.out;
  EXPECT_TRUE(Contains(info.out, "  " + shownBase + ".0003.seg  missing\n")) << info.out;
  CommandResult infoJson = RunCli({index, "--info", "--json"});
  EXPECT_TRUE(Contains(infoJson.out, "odd\\u0001name.bin.0003.seg\",\"size\":null,\"state\":\"missing\""))
      << infoJson.out;
  EXPECT_EQ(RunCli({index, "--json"}).exitCode, 2);

  // No index file: a message in the terminal's one style.
  CommandResult none = RunCli({dir / "none.bin.0000.seg", "--info"});
  EXPECT_EQ(none.exitCode, 1);
  EXPECT_EQ(none.err,
            "tessaline-cli: error: cannot open " + (dir / "none.bin.0000.seg") + ": No such file or directory\n");
  EXPECT_EQ(none.out, "");
}

// Parity is counted apart from the data segments, in the one-line report
// and in --info.
TEST(CliReport, ParityIsCountedApart) {
  IsolatedHome home;
  TempDir dir;
  WriteFile(dir / "p.bin", RandomBytes(350 * 1024, 5));
  CommandResult split = RunCli({dir / "p.bin", "--size=100", "--raid"});
  ASSERT_EQ(split.exitCode, 0) << split.err;
  EXPECT_EQ(split.out.rfind((dir / "p.bin") + ": 4 segments of 100 KB + parity, 350.0 KiB in ", 0), 0u) << split.out;
  CommandResult info = RunCli({dir / "p.bin.0000.seg", "--info"});
  EXPECT_TRUE(Contains(info.out, "segments:        4 data segments + parity\n")) << info.out;
  EXPECT_TRUE(Contains(info.out, "  " + (dir / "p.bin.0004.seg") + "  102400 bytes (parity)\n")) << info.out;
  CommandResult verbose = RunCli({dir / "p.bin", "--size=100", "--raid", "-y", "--verbose"});
  EXPECT_TRUE(Contains(verbose.out, "Segments Created:  5\n")) << verbose.out;
}

// On a terminal the progress names its phase and never shows an empty bar
// at 100%; -q leaves it out.
TEST(CliReport, ProgressOnATerminal) {
  IsolatedHome home;
  TempDir dir;
  WriteFile(dir / "t.bin", RandomBytes(3 * 1024 * 1024, 9));
  {
    PtyRun run({dir / "t.bin", "--size=1000", "--raid"});
    EXPECT_EQ(run.WaitExit(), 0) << run.screen();
    EXPECT_TRUE(Contains(run.screen(), "split [")) << run.screen();
    EXPECT_TRUE(Contains(run.screen(), "parity [")) << run.screen();
    EXPECT_FALSE(Contains(run.screen(), "[....................] 100%")) << run.screen();
    EXPECT_TRUE(Contains(run.screen(), "t.bin: 4 segments of 1000 KB + parity")) << run.screen();
  }
  ::mkdir((dir / "out").c_str(), 0755);
  {
    PtyRun run({dir / "t.bin.0000.seg", "-o", dir / "out", "-q"});
    EXPECT_EQ(run.WaitExit(), 0) << run.screen();
    EXPECT_FALSE(Contains(run.screen(), "[")) << run.screen();
    EXPECT_TRUE(Contains(run.screen(), "out/t.bin: rebuilt, 3.0 MiB in ")) << run.screen();
  }
  {
    ::unlink((dir / "out/t.bin").c_str());
    PtyRun run({dir / "t.bin.0000.seg", "-o", dir / "out"});
    EXPECT_EQ(run.WaitExit(), 0) << run.screen();
    EXPECT_TRUE(Contains(run.screen(), "rebuild [")) << run.screen();
  }
}

}  // namespace
}  // namespace tess::testing
