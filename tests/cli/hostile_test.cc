// The terminal program against a hostile file system: links where outputs
// go, FIFOs and devices where inputs are read, sources that shrink, sets
// left by a killed split, read-only media, wildcard characters in names and
// control bytes in headers. Every row checks the exit code and the message,
// and that nothing outside the job's own outputs changed.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "container/segment_format.h"
#include "tests/support/child_hold.h"
#include "tests/support/test_util.h"

namespace tess {
namespace {

using testing::CanMountReadOnly;
using testing::CliPath;
using testing::CommandResult;
using testing::Contains;
using testing::FirstControlByte;
using testing::ListDir;
using testing::PathExists;
using testing::ReadFile;
using testing::ReadOnlyMountPrefix;
using testing::RunCommand;
using testing::TempDir;
using testing::WriteFile;

// Builds one command line: the time limit outermost, then the prefix, then the program with its
// arguments, so the limit also covers any mount set-up the prefix does. When the limit is hit,
// timeout exits with 124, which matches neither of the codes the rows expect, 0 and 1.
CommandResult Cli(std::vector<std::string> args, const std::vector<std::string>& prefix = {}) {
  args.insert(args.begin(), CliPath());
  // A job that blocks fails the row instead of hanging the suite.
  std::vector<std::string> argv{"timeout", "-k", "5", "30"};
  argv.insert(argv.end(), prefix.begin(), prefix.end());
  argv.insert(argv.end(), args.begin(), args.end());
  return RunCommand(argv);
}

// Every entry under root: its kind and content (a hash for files, the
// target for links), keyed by the path below root.
// Links are not followed: a link is its target text, a loop is no error.
void SnapshotInto(const std::filesystem::path& dir, const std::string& prefix,
                  std::map<std::string, std::string>& out) {
  namespace fs = std::filesystem;
  // The iteration order is unspecified, but the map sorts by key, so two snapshots compare by
  // name. Without an error_code argument, a directory that cannot be read throws instead of giving
  // a short snapshot.
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string rel = prefix + entry.path().filename().string();
    // The status of the entry itself, not of what it points at. Following it would record a link
    // to the victim as a plain file, and a replaced link could go unnoticed.
    auto st = entry.symlink_status();
    if (fs::is_symlink(st)) {
      out[rel] = "link:" + fs::read_symlink(entry.path()).string();
    } else if (fs::is_regular_file(st)) {
      // The whole content is reduced to one hash. std::hash is only consistent within one run of a
      // program, so these values may be compared with each other but not stored. Permissions and
      // times are not recorded, so a change to them alone does not show.
      auto bytes = ReadFile(entry.path().string());
      out[rel] = "file:" + std::to_string(std::hash<std::string>()(std::string(bytes.begin(), bytes.end())));
    } else if (fs::is_directory(st)) {
      // A directory's own value says only that it exists. Its contents become entries with longer
      // keys, such as "set/x.bin.0001.seg".
      out[rel] = "dir";
      SnapshotInto(entry.path(), rel + "/", out);
    } else {
      // FIFOs, sockets and devices are noted but not opened: reading a FIFO that has no writer
      // would block the test itself.
      out[rel] = "other";
    }
  }
}

// The root has no entry of its own, and the keys are relative to it, which is the form
// Row::outputs uses.
std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  SnapshotInto(root, "", out);
  return out;
}

// Changes the index header at the start of a segment and keeps the bytes after it. The CRC is left
// to the edit: one that wants a header with a matching CRC must call UpdateCrc last.
void EditHeader(const std::string& path, const std::function<void(IndexHeader&)>& edit) {
  auto bytes = ReadFile(path);
  // A fatal assertion leaves only this function, so on a file shorter than a header the caller
  // carries on with the file unchanged.
  ASSERT_GE(bytes.size(), kIndexHeaderSize);
  IndexHeader h;
  std::memcpy(h.bytes, bytes.data(), kIndexHeaderSize);
  edit(h);
  std::memcpy(bytes.data(), h.bytes, kIndexHeaderSize);
  WriteFile(path, bytes);
}

// A header with the state a killed split leaves: no count, no digest.
void MakeUnfinished(IndexHeader& h) {
  const uint8_t zero[16] = {};
  h.SetSegmentCount(0);
  h.SetFileDigest(zero);
  // Must follow both setters, so that the CRC fits the changed header and the set is judged by its
  // missing count and digest, not as a damaged header.
  h.UpdateCrc();
}

// The scratch tree of one row: the set's folder, the destination, and a
// folder elsewhere holding the victim that links point at.
struct Scratch {
  // Has to stay the first member: members are initialised in the order of declaration, and the
  // paths below are built from it.
  TempDir root;
  // The fixed seed gives each row the same bytes. A setup may change them before Split writes
  // them, and later comparisons then use the changed data.
  std::vector<uint8_t> data = testing::RandomBytes(30000, 21);
  std::string set = root / "set";
  std::string out = root / "out";
  std::string elsewhere = root / "elsewhere";
  std::string victim = root / "elsewhere/victim";
  Scratch() {
    ::mkdir(set.c_str(), 0755);
    ::mkdir(out.c_str(), 0755);
    ::mkdir(elsewhere.c_str(), 0755);
    // Eighteen bytes without a final newline; the test compares them literally after each row, so
    // the two texts must change together.
    WriteFile(victim, "victim's own bytes");
  }
  std::string In(const std::string& name) const { return set + "/" + name; }
  // Splits set/name (the test's data) in 10 KB segments: four and parity.
  void Split(const std::string& name = "x.bin", bool raid = false) const {
    // The source stays in the set's folder beside its segments, so it is part of the snapshot and
    // a job that touched it would fail the row.
    WriteFile(In(name), data);
    std::vector<std::string> args{In(name), "--size=10"};
    if (raid) args.push_back("--raid");
    CommandResult r = Cli(args);
    // Ends Split alone when the split fails; the setup that called it continues, and the row fails
    // later on its own checks.
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
};

// One case of the table. The arguments and the prefix are functions because the paths exist only
// once the row's Scratch has been made. The setup gets a Scratch it may change, while the later
// steps get a const one.
struct Row {
  const char* name;
  std::function<void(Scratch&)> setup;
  std::function<std::vector<std::string>(const Scratch&)> args;
  int code;
  std::vector<std::string> messages;  // each appears in the output
  // Names listed here are left out of the before-and-after comparison. Listing one does not demand
  // that it exists, so a row that needs the file to be right must say so in its check.
  std::vector<std::string> outputs;   // paths below the root the job may make or replace
  std::function<void(const Scratch&)> check = nullptr;
  // When this is set, the row is skipped on machines that cannot make such a mount; when null, the
  // program runs without a prefix.
  std::function<std::vector<std::string>(const Scratch&)> prefix = nullptr;  // read-only mounts
};

void ExpectRebuilt(const Scratch& s) {
  // Looks at the name without following it. A link left in place would still read back the right
  // bytes if the job had written through it, so the content check alone would not tell the two
  // apart.
  ASSERT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(s.out + "/x.bin")));
  EXPECT_EQ(ReadFile(s.out + "/x.bin"), s.data);
}

// Each row gets a fresh tree, which is prepared, recorded, worked on by one run of the program,
// and recorded again. The lambdas below are the set-ups and command lines that several rows share;
// they all use the name x.bin, so rows with other names bring their own.
TEST(Hostile, EveryRowKeepsEverythingOutsideItsOutputs) {
  const std::vector<std::string> splitOutputs = {"set/x.bin.0000.seg", "set/x.bin.0001.seg", "set/x.bin.0002.seg",
                                                 "set/x.bin.0003.seg"};
  // Gives no --answers, so a question gets its default answer; the rows that expect "(answered:
  // No)" depend on that.
  auto rebuild = [](const Scratch& s) { return std::vector<std::string>{s.In("x.bin.0000.seg"), "--dest=" + s.out}; };
  auto rebuildYes = [](const Scratch& s) {
    return std::vector<std::string>{s.In("x.bin.0000.seg"), "--dest=" + s.out, "--answers=yes"};
  };
  auto verify = [](const Scratch& s) { return std::vector<std::string>{s.In("x.bin.0000.seg"), "--verify"}; };
  auto info = [](const Scratch& s) { return std::vector<std::string>{"--info", s.In("x.bin.0000.seg")}; };
  auto split = [](const Scratch& s) { return std::vector<std::string>{s.In("x.bin"), "--size=10"}; };
  // The split is made with parity, so that the one segment removed can be worked out from the
  // others. The free name is then available for a row to put a link or a directory there.
  auto missingSegment1 = [](Scratch& s) {
    s.Split("x.bin", true);
    ASSERT_EQ(::unlink(s.In("x.bin.0001.seg").c_str()), 0);
  };
  auto unfinished = [](Scratch& s) {
    s.Split();
    EditHeader(s.In("x.bin.0000.seg"), MakeUnfinished);
    EditHeader(s.In("x.bin.0001.seg"), MakeUnfinished);
  };
  // No process opens the other end, so a program that simply opened this for reading would wait
  // until the time limit ended it. The expected exit code 1 therefore also shows that it did not
  // block.
  auto fifoIndex = [](Scratch& s) { ASSERT_EQ(::mkfifo(s.In("x.bin.0000.seg").c_str(), 0600), 0); };
  const std::string interrupted = "This set was not completed: its split was interrupted";
  const std::string notRegular = " - not a regular file";
  // The one-line report of a rebuild whose MD5 matched.
  const std::string rebuiltExactly = ", MD5 signature matches\n";

  std::vector<Row> rows = {
      // Links where outputs go: never written through.
      {"dangling link at the rebuilt file's name, default answer",
       [](Scratch& s) {
         s.Split();
         // The target does not exist. A job that wrote through the link would create
         // elsewhere/made, which the comparison reports as "new".
         ASSERT_EQ(::symlink((s.elsewhere + "/made").c_str(), (s.out + "/x.bin").c_str()), 0);
       },
       rebuild,
       1,
       {"Do you want to overwrite this file?\n(answered: No)"},
       {}},
      {"dangling link at the rebuilt file's name, overwrite",
       [](Scratch& s) {
         s.Split();
         ASSERT_EQ(::symlink((s.elsewhere + "/made").c_str(), (s.out + "/x.bin").c_str()), 0);
       },
       rebuildYes,
       0,
       {"x.bin: rebuilt, ", rebuiltExactly},
       {"out/x.bin"},
       ExpectRebuilt},
      {"link to a file at the rebuilt file's name, overwrite",
       [](Scratch& s) {
         s.Split();
         // Here the target exists, so writing through the link would change the victim's content
         // instead of creating a file.
         ASSERT_EQ(::symlink(s.victim.c_str(), (s.out + "/x.bin").c_str()), 0);
       },
       rebuildYes,
       0,
       {"x.bin: rebuilt, ", rebuiltExactly},
       {"out/x.bin"},
       ExpectRebuilt},
      {"dangling link at a later segment's name",
       [](Scratch& s) {
         // Writes the source without splitting it, since the split is the job under test and has
         // to meet the link at its own output's name.
         WriteFile(s.In("x.bin"), s.data);
         ASSERT_EQ(::symlink((s.elsewhere + "/made").c_str(), s.In("x.bin.0001.seg").c_str()), 0);
       },
       split,
       0,
       {"x.bin: 4 segments of 10 KB, "},
       splitOutputs,
       [](const Scratch& s) {
         // The replaced link must leave a usable set: a second run of the program reads the
         // segments back and checks them.
         EXPECT_EQ(Cli({s.In("x.bin.0000.seg"), "--verify"}).exitCode, 0);
       }},
      {"link to an existing file at a later segment's name",
       [](Scratch& s) {
         WriteFile(s.In("x.bin"), s.data);
         ASSERT_EQ(::symlink(s.victim.c_str(), s.In("x.bin.0002.seg").c_str()), 0);
       },
       split,
       0,
       {"x.bin: 4 segments of 10 KB, "},
       splitOutputs,
       [](const Scratch& s) {
         EXPECT_EQ(Cli({s.In("x.bin.0000.seg"), "--verify"}).exitCode, 0);
       }},
      {"dangling link at the first segment's name counts as a file",
       [](Scratch& s) {
         WriteFile(s.In("x.bin"), s.data);
         // A check that follows links would find nothing at this name and go ahead without asking.
         // The row expects the overwrite question, and its default answer leaves the link as it
         // was.
         ASSERT_EQ(::symlink((s.elsewhere + "/made").c_str(), s.In("x.bin.0000.seg").c_str()), 0);
       },
       split,
       1,
       {"A file with the same name as the first split segment", "(answered: No)"},
       {}},
      {"dangling link at a missing segment's name: recreated beside the output",
       [&](Scratch& s) {
         missingSegment1(s);
         // The segment's name in the set is not among this row's outputs, so the link there must
         // survive unchanged even though the segment is reported as reconstructed.
         ASSERT_EQ(::symlink((s.elsewhere + "/made").c_str(), s.In("x.bin.0001.seg").c_str()), 0);
       },
       rebuild,
       0,
       {"RAID reconstruction of missing file segment completed successfully."},
       {"out/x.bin"},
       ExpectRebuilt},
      // FIFOs and devices where inputs are read: refused at once.
      {"FIFO as the index file, rebuild",
       fifoIndex,
       rebuild,
       1,
       {"tessaline-cli: error: Unable to open file segment: ", notRegular + "\nRebuild process can not continue"},
       {}},
      {"FIFO as the index file, --verify",
       fifoIndex,
       verify,
       1,
       {" - not a regular file", "verdict: the set cannot be rebuilt"},
       {}},
      {"FIFO as the index file, --info", fifoIndex, info, 1, {": not a regular file"}, {}},
      {"FIFO as the source of a split",
       [](Scratch& s) { ASSERT_EQ(::mkfifo(s.In("x.bin").c_str(), 0600), 0); },
       split,
       1,
       {"tessaline-cli: error: Unable to open file: ", notRegular + "\nSplit process can not continue."},
       {}},
      {"a device as the source of a split",
       [](Scratch&) {},
       [](const Scratch& s) {
         // The source lies outside the scratch tree, so the destination is given explicitly;
         // anything written by mistake then falls inside the tree that is compared.
         return std::vector<std::string>{"/dev/zero", "--size=10", "--dest=" + s.out};
       },
       1,
       {"tessaline-cli: error: Unable to open file: /dev/zero" + notRegular},
       {}},
      // A set left by a killed split: one clear message, nothing written.
      {"unfinished set, rebuild", unfinished, rebuild, 1, {interrupted}, {}},
      {"unfinished set, --verify", unfinished, verify, 1, {interrupted, "verdict: the set cannot be rebuilt"}, {}},
      {"unfinished set, --info", unfinished, info, 1, {interrupted}, {}},
      {"placeholder header of a one-segment set, rebuild",
       [](Scratch& s) {
         // Must come before Split, which writes whatever data holds at that moment. 5000 bytes fit
         // in a single 10 KB segment, so the index header is the set's only header.
         s.data.resize(5000);
         s.Split();
         EditHeader(s.In("x.bin.0000.seg"), [](IndexHeader& h) { h.Clear(); });
       },
       rebuild,
       1,
       {interrupted},
       {}},
      // A missing segment whose name cannot be written.
      {"missing segment's name is a directory",
       [&](Scratch& s) {
         missingSegment1(s);
         ::mkdir(s.In("x.bin.0001.seg").c_str(), 0755);
       },
       rebuild,
       0,
       {"x.bin: rebuilt, ", rebuiltExactly},
       {"out/x.bin"},
       ExpectRebuilt},
      {"missing segment's name is a link loop",
       [&](Scratch& s) {
         missingSegment1(s);
         // The relative target is the link's own name, so opening it fails with ELOOP instead of
         // "no such file". The rebuild must still succeed, and the link must stay.
         ASSERT_EQ(::symlink("x.bin.0001.seg", s.In("x.bin.0001.seg").c_str()), 0);
       },
       rebuild,
       0,
       {"x.bin: rebuilt, ", rebuiltExactly},
       {"out/x.bin"},
       ExpectRebuilt},
      {"segment missing on read-only media, rebuild",
       missingSegment1,
       rebuild,
       0,
       {"x.bin: rebuilt, ", rebuiltExactly},
       {"out/x.bin"},
       ExpectRebuilt,
       [](const Scratch& s) { return ReadOnlyMountPrefix(s.set); }},
      {"segment missing on read-only media, --verify promises what the rebuild does",
       missingSegment1,
       verify,
       0,
       {"verdict: the set rebuilds exactly, with RAID repair"},
       {},
       nullptr,
       [](const Scratch& s) { return ReadOnlyMountPrefix(s.set); }},
      {"read-only destination is named as such",
       [](Scratch& s) { s.Split(); },
       rebuild,
       1,
       {"tessaline-cli: question: Reconstructed file cannot be created on a read-only file system\nDo you want to "
        "choose "
        "an "
        "alternate directory?"},
       {},
       nullptr,
       [](const Scratch& s) { return ReadOnlyMountPrefix(s.out); }},
      // Wildcard characters are characters of the name.
      {"a set named with '*' does not take another set's segment",
       [](Scratch& s) {
         s.Split("a*b.bin", true);
         ASSERT_EQ(::unlink(s.In("a*b.bin.0001.seg").c_str()), 0);
         // As a wildcard pattern, a*b.bin.0001.seg would match this file. It holds unrelated
         // random bytes and is not a listed output, so the job must neither read it as the missing
         // segment nor change it.
         WriteFile(s.In("axb.bin.0001.seg"), testing::RandomBytes(12000, 5));
       },
       [](const Scratch& s) {
         return std::vector<std::string>{s.In("a*b.bin.0000.seg"), "--dest=" + s.out};
       },
       0,
       {"RAID reconstruction of missing file segment completed successfully."},
       {"out/a*b.bin", "set/a*b.bin.0001.seg"},
       [](const Scratch& s) { EXPECT_EQ(ReadFile(s.out + "/a*b.bin"), s.data); }},
      {"a set named with '?' reports its own missing segment",
       [](Scratch& s) {
         s.Split("a?b.bin", true);
         ASSERT_EQ(::unlink(s.In("a?b.bin.0001.seg").c_str()), 0);
         // The same decoy for '?', which as a pattern matches exactly one character, here the x. A
         // match would make the segment look present instead of missing.
         WriteFile(s.In("axb.bin.0001.seg"), testing::RandomBytes(12000, 5));
       },
       [](const Scratch& s) {
         return std::vector<std::string>{s.In("a?b.bin.0000.seg"), "--verify"};
       },
       0,
       {"a?b.bin.0001.seg: missing, repairable"},
       {}},
      // Control bytes from a header reach the terminal escaped.
      {"control bytes in the header's source path",
       [](Scratch& s) {
         s.Split();
         for (const char* seg : {"x.bin.0000.seg", "x.bin.0001.seg"}) {
           EditHeader(s.In(seg), [](IndexHeader& h) {
             // The sequences would set the window title, clear the screen, and return to the start
             // of the line to print a false source line. The expected output has each control byte
             // spelled out, for example carriage return as the four characters \x0d.
             h.SetSourcePath("\x1b]0;owned\x07\x1b[2J\rsource:          forged\n");
             // Makes the CRC fit again, so the path is printed from a header that passes its
             // check.
             h.UpdateCrc();
           });
         }
       },
       info,
       0,
       {"source:          \\x1b]0;owned\\x07\\x1b[2J\\x0dsource:          forged\\x0a\n"},
       {}},
      // A header that fails its CRC in a set without parity is reported.
      {"later header CRC wrong without parity",
       [](Scratch& s) {
         s.Split();
         // Flips one bit and leaves out UpdateCrc on purpose, so header and CRC disagree. The
         // segment's data is untouched, which is why the set still verifies with exit code 0.
         EditHeader(s.In("x.bin.0002.seg"), [](IndexHeader& h) { h.bytes[0x3E0] ^= 1; });
       },
       verify,
       0,
       {"x.bin.0002.seg: header CRC wrong (data checked by MD5)\n", "verdict: the set rebuilds exactly\n"},
       {}},
  };

  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Skips this row with continue; GTEST_SKIP would return from the test and drop the rows after
    // it as well.
    if (row.prefix && !CanMountReadOnly()) {
      std::printf("[  SKIP    ] %s: no private read-only mount here\n", row.name);
      continue;
    }
    Scratch s;
    row.setup(s);  // a failed setup shows; the row then fails on its own
    // Taken after the setup, so the links, FIFOs and removed segments it arranged count as the
    // starting state and not as changes.
    const auto before = Snapshot(s.root.path());
    CommandResult res = Cli(row.args(s), row.prefix ? row.prefix(s) : std::vector<std::string>{});
    // The two streams are joined, so a message is found in either one; the rows do not fix which
    // stream it goes to.
    const std::string text = res.out + res.err;
    EXPECT_EQ(res.exitCode, row.code) << text;
    for (const auto& m : row.messages) EXPECT_TRUE(Contains(text, m)) << "missing: " << m << "\n" << text;
    // Applied to every row that runs, not just the one with a forged header. Newlines evidently do
    // not count here, as several expected messages contain them.
    const size_t at = FirstControlByte(text);
    EXPECT_EQ(at, std::string::npos) << text.substr(at == std::string::npos ? 0 : at);

    // Outside the job's outputs every entry is as it was, and none is new.
    const auto after = Snapshot(s.root.path());
    const std::set<std::string> outputs(row.outputs.begin(), row.outputs.end());
    // The union of both snapshots: names from before alone would miss new entries, and names from
    // after alone would miss removed ones.
    std::set<std::string> names;
    for (const auto& [k, v] : before) names.insert(k);
    for (const auto& [k, v] : after) names.insert(k);
    for (const auto& k : names) {
      if (outputs.count(k)) continue;
      auto b = before.find(k), a = after.find(k);
      // The two end() tests come first, so neither iterator is dereferenced when the name is
      // absent from its snapshot. A file replaced by a link also fails here, since the values
      // start with different kinds.
      EXPECT_TRUE(b != before.end() && a != after.end() && b->second == a->second) << k << ": "
                                                                                   << (b == before.end()  ? "new"
                                                                                       : a == after.end() ? "removed"
                                                                                                          : "changed");
    }
    EXPECT_EQ(ReadFile(s.victim), (std::vector<uint8_t>{'v', 'i', 'c', 't', 'i', 'm', '\'', 's', ' ', 'o', 'w', 'n',
                                                        ' ', 'b', 'y', 't', 'e', 's'}));
    // Runs after the comparison, because a check may start the program again, and what that run
    // did would otherwise be blamed on the row's job.
    if (row.check) row.check(s);
  }
}

// A source cut short while it is being split: a read error, no set left.
TEST(Hostile, SourceThatShrinksFailsTheSplit) {
  for (const char* mode : {"--mode=std", "--mode=raw"}) {
    SCOPED_TRACE(mode);
    TempDir dir;
    const std::string source = dir / "x.bin";
    // 256 MiB that take almost no disk space. At 8 KB a segment the split has tens of thousands
    // still to make when it is held, so it cannot already have finished reading.
    ASSERT_TRUE(testing::MakeSparseFile(source, int64_t(256) << 20));
    // Cut short as the split is about to make its second segment.
    const std::string second = std::string(mode) == "--mode=raw" ? "/x_0001.bin" : "/x.bin.0001.seg";
    const std::string out = dir / "split.err";
    // The shell takes the error file as $0 and the command as "$@". With exec the program replaces
    // the shell and keeps its pid, so the hold, the release and waitpid below all act on the
    // program itself.
    const pid_t pid =
        testing::SpawnDetached({"/bin/sh", "-c", "exec \"$@\" 2>\"$0\"", out, CliPath(), source, mode, "--size=8"},
                               testing::HoldAtOpenEnv(second));
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_TRUE(testing::WaitUntilHeld(pid, &status)) << "the split ended before its second segment";
    // Must happen while the process is held. 4096 bytes is less than one 8 KB segment, so the
    // source now ends before the place the split has reached and its next read meets the end of
    // the file.
    EXPECT_EQ(::truncate(source.c_str(), 4096), 0);
    testing::LetGo(pid);
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    auto err = ReadFile(out);
    const std::string text(err.begin(), err.end());
    EXPECT_TRUE(Contains(text, "tessaline-cli: error: Read error on file: " + source +
                                   " - unexpected end of file\nSplit process can not continue"))
        << text;
    // The list is exact: the first segment, already made when the source shrank, must be gone
    // again. split.err is the shell's redirection and not an output of the split.
    EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{"split.err", "x.bin"}));
  }
}

// Runs args to its end and returns how long it took.
std::chrono::microseconds TimedRun(const std::vector<std::string>& args) {
  // Started before the spawn, so the span includes the program's start-up, just as the delay in
  // KillAfter does.
  auto start = std::chrono::steady_clock::now();
  pid_t pid = testing::SpawnDetached(args);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
}

// Starts args and kills it with SIGKILL after delay (or lets it end first).
void KillAfter(const std::vector<std::string>& args, std::chrono::microseconds delay) {
  pid_t pid = testing::SpawnDetached(args);
  ASSERT_GT(pid, 0);
  // If the job ends during the sleep, its pid stays reserved until the waitpid below, so the
  // signal cannot reach an unrelated process.
  std::this_thread::sleep_for(delay);
  ::kill(pid, SIGKILL);
  int status = 0;
  // Waits until the process is really gone, so no write of its own can follow the checks. How it
  // ended is not examined: being killed and finishing early are both valid.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
}

// Entries whose names a job uses (hidden temporary files excepted).
std::map<std::string, std::string> FinalNames(const std::string& dir) {
  // Keeps the top level only. A subdirectory such as "out" still appears by name, though not its
  // contents, so callers that do not want it must remove it.
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : Snapshot(dir))
    if (k.find('/') == std::string::npos && k[0] != '.') out[k] = v;
  return out;
}

// kill -9 at random points of a split, a rebuild and a reconstruction:
// afterwards no file under a final name is partial, and the next run gives
// the clear message or a correct result.
TEST(Hostile, KilledJobsLeaveNoPartialFileUnderAFinalName) {
  constexpr int kRuns = 20;
  const auto data = testing::RandomBytes(1000000, 31);
  const std::string interrupted = "This set was not completed: its split was interrupted";
  // The fixed seed repeats the same series of random numbers, but the delays also scale with a
  // measured span, so the points where the kills land still vary between runs.
  std::mt19937 rng(4242);
  auto randomDelay = [&](std::chrono::microseconds span) {
    // Reaches a quarter past the measured time: a span of 40000 microseconds gives delays from 0
    // to 50000, so about one run in five should be left to finish. That covers the last steps of a
    // job too. Multiplying before dividing keeps the integer result exact.
    return std::chrono::microseconds(std::uniform_int_distribution<int64_t>(0, span.count() * 5 / 4)(rng));
  };

  // The reference set, with parity, and its segments' bytes.
  TempDir ref;
  WriteFile(ref / "x.bin", data);
  const std::vector<std::string> splitArgs{"--size=300", "--raid"};
  {
    std::vector<std::string> args{ref / "x.bin"};
    args.insert(args.end(), splitArgs.begin(), splitArgs.end());
    ASSERT_EQ(Cli(args).exitCode, 0);
  }
  // Also holds the source x.bin, which was written to the same folder; copySet below has to leave
  // it out.
  const auto refSegments = FinalNames(ref.path());

  {
    SCOPED_TRACE("split");
    TempDir probe;
    WriteFile(probe / "x.bin", data);
    const auto span = TimedRun({CliPath(), probe / "x.bin", "--size=300", "--raid"});
    int unfinished = 0;
    for (int run = 0; run < kRuns; ++run) {
      SCOPED_TRACE(run);
      TempDir dir;
      ::mkdir((dir / "out").c_str(), 0755);
      WriteFile(dir / "x.bin", data);
      // Starts the program directly and not through Cli: SIGKILL sent to timeout would end only
      // the wrapper and leave the job running.
      KillAfter({CliPath(), dir / "x.bin", "--size=300", "--raid"}, randomDelay(span));
      auto names = FinalNames(dir.path());
      names.erase("x.bin");
      names.erase("out");
      // The kill came before any segment had its final name, so there is no set to judge. Such
      // runs are not counted as unfinished.
      if (names.empty()) continue;
      // The parity segment appears only complete.
      if (names.count("x.bin.0004.seg")) {
        // A million bytes at 300 KB a segment make four data segments, 0000 to 0003, so 0004 is
        // the parity. It is compared with the reference set's, made from the same data.
        EXPECT_EQ(ReadFile(dir / "x.bin.0004.seg"), ReadFile(ref / "x.bin.0004.seg"));
      }
      CommandResult verify = Cli({dir / "x.bin.0000.seg", "--verify"});
      CommandResult rebuild = Cli({dir / "x.bin.0000.seg", "--dest=" + (dir / "out")});
      // The verdict of --verify picks the branch, and the rebuild must agree with it: either both
      // refuse the set and nothing is written, or both succeed and the data comes back whole.
      if (Contains(verify.out, interrupted)) {
        ++unfinished;
        EXPECT_EQ(verify.exitCode, 1);
        EXPECT_EQ(rebuild.exitCode, 1);
        EXPECT_TRUE(Contains(rebuild.err, interrupted)) << rebuild.err;
        EXPECT_TRUE(ListDir(dir / "out").empty());
      } else {
        EXPECT_EQ(verify.exitCode, 0) << verify.out;
        EXPECT_EQ(rebuild.exitCode, 0) << rebuild.err;
        EXPECT_EQ(ReadFile(dir / "out/x.bin"), data);
      }
    }
    // Printed and not asserted, because how many kills land in the middle of a split depends on
    // the machine's speed.
    std::printf("split: an unfinished set was left in %d of %d runs\n", unfinished, kRuns);
  }

  {
    SCOPED_TRACE("rebuild");
    TempDir probe;
    ::mkdir((probe / "out").c_str(), 0755);
    const std::vector<std::string> rebuildArgs{CliPath(), ref / "x.bin.0000.seg", "--dest=" + (probe / "out")};
    const auto span = TimedRun(rebuildArgs);
    for (int run = 0; run < kRuns; ++run) {
      SCOPED_TRACE(run);
      TempDir out;
      KillAfter({CliPath(), ref / "x.bin.0000.seg", "--dest=" + out.path()}, randomDelay(span));
      EXPECT_EQ(FinalNames(ref.path()), refSegments);  // the set is only read
      // The killed run may already have put x.bin in place, and then this one asks whether to
      // overwrite it; yes lets it go on in either case.
      CommandResult again = Cli({ref / "x.bin.0000.seg", "--dest=" + out.path(), "--answers=yes"});
      EXPECT_EQ(again.exitCode, 0) << again.err;
      EXPECT_EQ(ReadFile(out / "x.bin"), data);
    }
  }

  {
    SCOPED_TRACE("reconstruction");
    const auto lost = ReadFile(ref / "x.bin.0001.seg");
    // Copies the reference set without segment 1, so a rebuild has to reconstruct it, and without
    // the source, which a rebuild does not need.
    auto copySet = [&](const TempDir& dir) {
      for (const auto& [name, v] : refSegments)
        if (name != "x.bin.0001.seg" && name != "x.bin") WriteFile(dir / name, ReadFile(ref / name));
      ::mkdir((dir / "out").c_str(), 0755);
    };
    TempDir probe;
    copySet(probe);
    const auto span = TimedRun({CliPath(), probe / "x.bin.0000.seg", "--dest=" + (probe / "out")});
    // Shows that the timed run really recreated the segment beside the others. Otherwise the span
    // would not cover a reconstruction and the kills below would prove nothing.
    ASSERT_EQ(ReadFile(probe / "x.bin.0001.seg"), lost);
    int unmade = 0;
    for (int run = 0; run < kRuns; ++run) {
      SCOPED_TRACE(run);
      TempDir dir;
      copySet(dir);
      KillAfter({CliPath(), dir / "x.bin.0000.seg", "--dest=" + (dir / "out")}, randomDelay(span));
      // The recreated segment is there complete, or not at all.
      if (PathExists(dir / "x.bin.0001.seg")) {
        EXPECT_EQ(ReadFile(dir / "x.bin.0001.seg"), lost);
      } else {
        ++unmade;
      }
      CommandResult again = Cli({dir / "x.bin.0000.seg", "--dest=" + (dir / "out"), "--answers=yes"});
      EXPECT_EQ(again.exitCode, 0) << again.err;
      EXPECT_EQ(ReadFile(dir / "out/x.bin"), data);
      // By now the segment must exist and be right, whether the killed run had completed it or
      // this second run made it.
      EXPECT_EQ(ReadFile(dir / "x.bin.0001.seg"), lost);
    }
    std::printf("reconstruction: killed before the segment was complete in %d of %d runs\n", unmade, kRuns);
  }
}

}  // namespace
}  // namespace tess
