// The --verify and --info reports printed from report values: where each
// line goes, and that names from files reach the terminal escaped.
#include "app/cli/set_report.h"

#include <gtest/gtest.h>

#include <sstream>

namespace tess {
namespace {

// A verify report for a set that cannot be rebuilt, shared by the text and JSON tests. The exact
// flag and firstDamaged keep their defaults, so a test that needs them sets them on its own copy.
SetVerifyReport StoppedSet() {
  SetVerifyReport r;
  r.set = "s.0000.seg";
  r.segments = {{"s.0000.seg", 2048, "ok"},
                {"s.0001.seg", 2048, "damaged header, not repairable"},
                {"s\x1b.0002.seg", -1, "missing (not checked further)"}};
  // Three listed rows plus these three make six data segments, 0000 to 0005, which is why the
  // parity row below is number 0006. Only the text report prints this count; the expected JSON has
  // no field for it.
  r.notChecked = 3;
  r.parity = SegmentRow{"s.0006.seg", -1, "parity segment, missing"};
  r.reason = "Unable to locate file segment: s.0001.seg";
  // A zero-based index into segments: 1 places the reason, indented, below s.0001.seg. JSON has no
  // such placement and gives the reason as "message".
  r.reasonUnder = 1;
  r.verdict = "unrebuildable";
  r.summary = "the set cannot be rebuilt";
  return r;
}

TEST(SetReport, VerifyTextPutsTheReasonUnderItsSegment) {
  std::ostringstream out;
  // The result is 1 because exact was not set; the summary and verdict strings do not decide it,
  // as VerifyJson shows.
  EXPECT_EQ(PrintVerifyReport(StoppedSet(), out, false), 1);
  EXPECT_EQ(out.str(),
            "s.0000.seg: ok\n"
            "s.0001.seg: damaged header, not repairable\n"
            "  Unable to locate file segment: s.0001.seg\n"
            "s\\x1b.0002.seg: missing (not checked further)\n"
            "  3 further segments not checked\n"
            "s.0006.seg: parity segment, missing\n"
            "verdict: the set cannot be rebuilt\n");

  SetVerifyReport unread;
  unread.segments = {{"u.0000.seg", -1, "stops the rebuild"}};
  unread.reason = "no header";
  unread.reasonUnder = 0;
  // With this flag the reason is printed a second time after the list, in addition to its place
  // under segment 0, so the expected text holds "no header" twice. No parity row is set, and no
  // parity line appears.
  unread.reasonAfterList = true;
  unread.summary = "the set cannot be rebuilt";
  std::ostringstream twice;
  PrintVerifyReport(unread, twice, false);
  EXPECT_EQ(twice.str(),
            "u.0000.seg: stops the rebuild\n  no header\n  no header\nverdict: the set cannot be rebuilt\n");
}

TEST(SetReport, VerifyJson) {
  SetVerifyReport r = StoppedSet();
  // Adds the "first_damaged" key at the end of the JSON object.
  r.firstDamaged = "s.0001.seg";
  std::ostringstream out;
  PrintVerifyReport(r, out, true);
  EXPECT_EQ(out.str(),
            "{\"set\":\"s.0000.seg\",\"segments\":[{\"name\":\"s.0000.seg\",\"size\":2048,\"state\":\"ok\"},"
            "{\"name\":\"s.0001.seg\",\"size\":2048,\"state\":\"damaged header, not repairable\"},"
            "{\"name\":\"s\\u001b.0002.seg\",\"size\":null,\"state\":\"missing (not checked further)\"}],"
            "\"parity\":{\"name\":\"s.0006.seg\",\"size\":null,\"state\":\"parity segment, missing\"},"
            "\"verdict\":\"unrebuildable\",\"summary\":\"the set cannot be rebuilt\","
            "\"message\":\"Unable to locate file segment: s.0001.seg\",\"first_damaged\":\"s.0001.seg\"}\n");
  // Only this flag changes, and the result turns from 1 to 0 although the verdict still reads
  // "unrebuildable". The second report is appended to the same stream, so the text is not compared
  // again.
  r.exact = true;
  EXPECT_EQ(PrintVerifyReport(r, out, true), 0);
}

// A file that cannot be read is one line, on the error stream when there is
// one; a header that is not one is listed under the index file's name.
TEST(SetReport, InfoProblems) {
  struct Case {
    InfoProblem problem;
    // The failure text goes into the outcome; out and errors are the two streams expected from the
    // text report, and json is the whole JSON output.
    std::string failure, out, errors, json;
  };
  // The first two problems leave standard output empty and use the error stream; the other two do
  // the reverse. The quotes in the second message check that JSON escapes them while the text
  // keeps them.
  const Case cases[] = {
      {InfoProblem::CannotOpen, "cannot open x: gone", "", "cannot open x: gone\n",
       "{\"set\":\"x\",\"error\":\"cannot open x: gone\"}\n"},
      {InfoProblem::CannotRead, "cannot read \"x\"", "", "cannot read \"x\"\n",
       "{\"set\":\"x\",\"error\":\"cannot read \\\"x\\\"\"}\n"},
      {InfoProblem::NotAHeader, "not a segment header, or damaged",
       "index file:      x\nheader:          not a segment header, or damaged\n", "",
       "{\"set\":\"x\",\"error\":\"not a segment header, or damaged\"}\n"},
      {InfoProblem::SplitInterrupted, "split interrupted", "index file:      x\nsplit interrupted\n", "",
       "{\"set\":\"x\",\"error\":\"split interrupted\"}\n"},
  };
  for (const Case& c : cases) {
    SetInfoReport r;
    r.set = "x";
    r.problem = c.problem;
    r.outcome = Outcome::Failure(OutcomeKind::Failed, c.failure);
    std::ostringstream out, errors, json;
    EXPECT_EQ(PrintInfoReport(r, out, false, &errors), 1);
    EXPECT_EQ(out.str(), c.out) << c.failure;
    // Compared before the JSON call below, which is handed the same error stream.
    EXPECT_EQ(errors.str(), c.errors) << c.failure;
    EXPECT_EQ(PrintInfoReport(r, json, true, &errors), 1);
    EXPECT_EQ(json.str(), c.json);
  }
}

TEST(SetReport, InfoOfAHeaderWithAWrongCrc) {
  // The flag headerCrcOk is left at its default, which the text reports as "header CRC wrong" and
  // which makes the result 1.
  SetInfoReport r;
  r.set = "x.0000.seg";
  r.format = "KZVTessaline 4.0";
  r.source = "/src/x";
  r.sourceKB = 4;
  r.segmentCount = 1;
  r.form = "plain";
  r.fileMd5 = "aa";
  // Like the segment length, this value appears only in the text report; the JSON below carries
  // file_md5 alone.
  r.segmentMd5 = "bb";
  r.segmentLength = 5120;
  r.segments = {{"x.0000.seg", 5120, "present"}};
  r.notListed = 0;
  r.parityText = "none";
  std::ostringstream out;
  EXPECT_EQ(PrintInfoReport(r, out, false), 1);
  EXPECT_EQ(out.str(),
            "index file:      x.0000.seg\n"
            "format:          KZVTessaline 4.0, header CRC wrong\n"
            "source:          /src/x\n"
            "source size:     4 KB\n"
            "segments:        1 data segment\n"
            "form:            plain\n"
            "parity:          none\n"
            "file MD5:        aa\n"
            "segment MD5:     bb (source bytes through this segment)\n"
            "segment length:  5120 bytes\n"
            "  x.0000.seg  5120 bytes\n");
  // The same report with only the CRC flag changed, so the result of 0 comes from that flag.
  r.headerCrcOk = true;
  std::ostringstream json;
  EXPECT_EQ(PrintInfoReport(r, json, true), 0);
  EXPECT_EQ(json.str(),
            "{\"set\":\"x.0000.seg\",\"format\":\"KZVTessaline 4.0\",\"header_crc_ok\":true,\"source\":\"/src/x\","
            "\"source_kb\":4,\"form\":\"plain\",\"file_md5\":\"aa\",\"segments\":[{\"name\":\"x.0000.seg\",\"size\":"
            "5120,\"state\":\"present\"}],\"parity\":\"none\",\"verdict\":null}\n");
}

}  // namespace
}  // namespace tess
