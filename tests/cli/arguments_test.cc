// The terminal program's argument reading, in-process: every usage error
// from a table, and what the accepted forms set.
#include "app/cli/arguments.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/test_util.h"

namespace tess::cli {
namespace {

using Args = std::vector<std::string>;

// The brackets keep argument borders visible in a failure: {"f", "--out="} prints as [f][--out=],
// and an empty argument as [].
std::string Joined(const Args& args) {
  std::string s;
  for (const auto& a : args) s += "[" + a + "]";
  return s;
}

TEST(Arguments, UsageErrors) {
  struct Case {
    Args args;
    std::string error;
  };
  // The spelling in the message depends on the option: --FIND is reported as --find, while --DEST
  // and --Size come back as typed. A refused value keeps its case too, as in 'Edge'. The plain
  // names f and v need not exist, since these errors are found from the arguments alone.
  const Case cases[] = {
      // Values: after '=' or as the next argument, named as typed or by the long name.
      {{"f", "--answers"}, "option '--answers' needs default, yes or no"},
      {{"f", "--answersyes"}, "option '--answers' needs default, yes or no"},
      {{"f", "--answers=maybe"}, "invalid answer mode 'maybe' (default, yes or no)"},
      {{"f", "--answers", "Maybe"}, "invalid answer mode 'Maybe' (default, yes or no)"},
      {{"f", "--FIND"}, "option '--find' needs a value"},
      {{"f", "--find=Edge"}, "invalid frame type 'Edge' (keyframe, black or fade)"},
      {{"f", "--at", "-1"}, "invalid time '-1' for '--at' (seconds, 0 or more)"},
      {{"f", "--grab=1e10"}, "invalid time '1e10' for '--grab' (seconds, 0 or more)"},
      {{"f", "--grab=1", "--out="}, "option '--out' needs a file name"},
      {{"f", "-o"}, "option '-o' needs a directory"},
      {{"f", "--DEST"}, "option '--DEST' needs a directory"},
      {{"f", "--Size"}, "option '--Size' needs a value"},
      {{"f", "--editframe"}, "option '--editframe' needs a value"},
      {{"f", "--size=12Q"}, "invalid size '12Q' (a number of KB, or with K, M, G, KB, MB or GB)"},
      {{"f", "--size", "9999999001"}, "invalid size '9999999001' (a number of KB, or with K, M, G, KB, MB or GB)"},
      {{"f", "--mode=Fast"}, "invalid mode 'Fast' (std, vid or raw)"},
      {{"f", "--pack", "all"}, "invalid packing 'all' (default or parallel)"},
      // Arguments the table does not know.
      {{"f", "--verbose=1"}, "unknown option '--verbose=1'"},
      {{"f", "-Y"}, "unknown option '-Y'"},
      {{"f", "g"}, "more than one file given: 'g'"},
      {{"-"}, "reading standard input is not supported"},
      {{"f", "--", "-"}, "more than one file given: '-'"},
      // The first error in argument order wins, before any combination.
      {{"--bogus", "--help"}, "unknown option '--bogus'"},
      {{"--json", "--mode=x"}, "invalid mode 'x' (std, vid or raw)"},
      // Combinations.
      {{"v", "--find=black", "--grab=1", "--out=o"}, "--find and --grab cannot be used together"},
      {{"v", "--grab=1"}, "--grab needs --out=FILE"},
      {{"v", "--find=fade", "--verify"}, "--find and --grab cannot be used with --verify or --info"},
      {{"--find=keyframe"}, "--find and --grab need the video FILE"},
      {{"v", "--reverse"}, "--reverse and --out go with --find or --grab"},
      {{"v", "--out=x.bmp"}, "--reverse and --out go with --find or --grab"},
      {{"f", "--json"}, "--json goes with --verify or --info"},
      {{"f", "--pack=parallel", "--comp", "--info"}, "--pack=parallel goes with a split, not with --verify or --info"},
      {{"f", "--pack=parallel", "--comp", "--mode=raw"}, "--pack=parallel goes with the standard split (--mode=std)"},
      {{"f", "--pack=parallel", "/MODE=VID", "/COMP"}, "--pack=parallel goes with the standard split (--mode=std)"},
      {{"f", "--pack=parallel"}, "--pack=parallel needs --comp: it packs compressed segments"},
      {{"f.0000.seg", "--pack=parallel", "--comp"}, "--pack=parallel goes with a split, not with a rebuild"},
  };
  for (const Case& c : cases) {
    const ParsedArguments p = ParseArguments(c.args);
    // Fatal, because the next two lines look inside stop, which must hold a value for that.
    ASSERT_TRUE(p.stop) << Joined(c.args);
    EXPECT_EQ(p.stop->kind, Stop::Kind::Error) << Joined(c.args);
    EXPECT_EQ(p.stop->text, c.error) << Joined(c.args);
  }
}

TEST(Arguments, StopsWithoutAnError) {
  // Help wins over a bad option only when it comes first: --help --bogus gives help, while --bogus
  // --help is an error in the table above. The Usage rows hold nothing but valid options, or
  // nothing at all, and so name no file.
  const std::pair<Args, Stop::Kind> cases[] = {
      {{"--help", "--bogus"}, Stop::Kind::Help},
      {{"f", "-h"}, Stop::Kind::Help},
      {{"--HELP"}, Stop::Kind::Help},
      {{"-V"}, Stop::Kind::Version},
      {{"--Version"}, Stop::Kind::Version},
      {{}, Stop::Kind::Usage},
      {{"-q", "--verbose"}, Stop::Kind::Usage},
      {{"--answers=yes"}, Stop::Kind::Usage},
  };
  for (const auto& [args, kind] : cases) {
    const ParsedArguments p = ParseArguments(args);
    ASSERT_TRUE(p.stop) << Joined(args);
    EXPECT_EQ(p.stop->kind, kind) << Joined(args);
  }
}

TEST(Arguments, BothValueFormsSetTheSameAndReachTheJob) {
  // Two spellings of one command line: values after '=' against values as the next argument, -o
  // against --dest, -y against --answers YES.
  for (const Args& args :
       {Args{"--size=700M", "--MODE=Raw", "-o", "out", "--editTime=1,2", "-y", "big.iso"},
        Args{"--size", "700M", "--mode", "Raw", "--dest", "out", "--edittime", "1,2", "--answers", "YES", "big.iso"}}) {
    const ParsedArguments p = ParseArguments(args);
    // The text after << is evaluated only when the check fails, and then stop does hold a value.
    ASSERT_FALSE(p.stop) << Joined(args) << p.stop->text;
    const Arguments& a = p.arguments;
    // M counts in steps of 1024, so 700M is 716800 KB.
    EXPECT_EQ(a.sizeKB, 700u * 1024);
    EXPECT_EQ(a.modeValue, "raw");
    EXPECT_EQ(a.mode, AnswerMode::Yes);
    EXPECT_EQ(a.file, "big.iso");
    // What is passed on to the job: size and answer mode are taken out, and the rest is rewritten
    // as --key=value with a lower-case key, in the order given. So -o out becomes --dest=out, and
    // Raw becomes raw.
    EXPECT_EQ(a.core, (Args{"--mode=raw", "--dest=out", "--edittime=1,2", "big.iso"}));
  }
}

TEST(Arguments, ProgramOptionsAndTheJobsOwnForms) {
  const ParsedArguments p =
      ParseArguments({"--", "-odd name.0000.seg", "--info", "--json"});  // after "--" everything is a file
  ASSERT_TRUE(p.stop);
  // The odd name is taken as the file in spite of its leading dash, which makes --info a second
  // file and the first error.
  EXPECT_EQ(p.stop->text, "more than one file given: '--info'");

  const ParsedArguments info = ParseArguments({"set.0000.seg", "--INFO", "--json", "-q", "--verbose"});
  // --json is accepted because --INFO, in any case of letters, goes with it.
  ASSERT_FALSE(info.stop);
  EXPECT_EQ(info.arguments.action, Action::Info);
  EXPECT_TRUE(info.arguments.json && info.arguments.noProgress && info.arguments.verbose);

  const ParsedArguments tool = ParseArguments({"v.avi", "--find", "Black", "--at=2.5", "--reverse"});
  ASSERT_FALSE(tool.stop) << tool.stop->text;
  // Black is accepted and stored in lower case, so later code can compare it with one spelling.
  EXPECT_EQ(tool.arguments.tool.find, "black");
  EXPECT_EQ(tool.arguments.tool.at, 2.5);
  EXPECT_TRUE(tool.arguments.tool.reverse);

  // The /KEY and --key=value forms the job reads itself go through as typed.
  const ParsedArguments job = ParseArguments({"f", "/RAID", "/comp", "--dest=d", "/mode=VID"});
  ASSERT_FALSE(job.stop) << job.stop->text;
  // Nothing is rewritten in these forms, so /mode=VID keeps its capitals here while modeValue
  // holds vid.
  EXPECT_EQ(job.arguments.core, (Args{"f", "/RAID", "/comp", "--dest=d", "/mode=VID"}));
  EXPECT_EQ(job.arguments.modeValue, "vid");
  // Options that the video mode has no use for give warnings and do not stop the run. They are
  // named in the long form even when typed as /RAID.
  EXPECT_EQ(job.warnings, (std::vector<std::string>{"warning: --raid is ignored by the video smart split",
                                                    "warning: --comp is ignored by the video smart split"}));
  // Without a mode the same two options are in order, so the warnings depend on vid.
  EXPECT_TRUE(ParseArguments({"f", "--raid", "--comp"}).warnings.empty());
}

// A later segment counts as a rebuild only when its index file is there.
TEST(Arguments, ParallelPackingOfALaterSegment) {
  testing::TempDir dir;
  const std::string later = dir / "big.bin.0003.SEG";
  const Args args{later, "--pack=parallel", "--comp"};
  // With no index file beside it, big.bin.0003.SEG is just a file to split, and parallel packing
  // is allowed.
  EXPECT_FALSE(ParseArguments(args).stop);
  testing::WriteFile(dir / "big.bin.0000.SEG", "x");
  // The number is replaced by 0000 and the extension keeps its case, which matters where file
  // names are case-sensitive.
  EXPECT_EQ(IndexFileOfLaterSegment(later), dir / "big.bin.0000.SEG");
  // The same arguments now mean a rebuild, so the answer depends on the disk as well as on the
  // command line.
  ASSERT_TRUE(ParseArguments(args).stop);
  EXPECT_EQ(ParseArguments(args).stop->text, "--pack=parallel goes with a split, not with a rebuild");
}

TEST(Arguments, SizeUnits) {
  // Results are in KB. A single letter counts in 1024s, so 3M is 3 * 1024 = 3072, while two
  // letters count in 1000s, so 7mb is 7000 and 2GB is 2 * 1000 * 1000. Case does not matter. An
  // empty text, a unit without a number, a fraction and a 13-digit number give no value instead of
  // a rounded or cut one.
  const std::pair<const char*, std::optional<uint64_t>> cases[] = {
      {"1440", 1440},
      {"2k", 2},
      {"3M", 3072},
      {"1g", 1024 * 1024},
      {"5KB", 5},
      {"7mb", 7000},
      {"2GB", 2000000},
      {"", std::nullopt},
      {"M", std::nullopt},
      {"1.5M", std::nullopt},
      {"1234567890123", std::nullopt},
  };
  for (const auto& [text, kb] : cases) EXPECT_EQ(ParseSizeKB(text), kb) << text;
}

}  // namespace
}  // namespace tess::cli
