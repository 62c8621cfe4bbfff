// The inspection's report values, and the rebuild outcome they read their
// reason from.
#include "container/set_inspector.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "container/segment_rebuilder.h"
#include "job/job_record.h"
#include "platform/file.h"
#include "tests/container/set_builder.h"
#include "tests/support/scripted_frontend.h"

namespace tess::testing {
namespace {

struct SetDir {
  TempDir dir;
  HandSet set;
  explicit SetDir(bool raid) {
    set = BuildHandSet(dir / "f.bin", RandomBytes(5000, 3), 2, false, raid);
    for (size_t k = 0; k < set.names.size(); ++k) WriteFile(set.names[k], set.files[k]);
  }
};

// A segment that cannot be found stops the rebuild at the locate question
// given up; its text is the outcome's failure and the report's reason.
TEST(SetInspector, TheReasonIsTheOutcomesFailure) {
  SetDir d(false);
  ASSERT_GE(d.set.n, 3);
  DeleteFile(d.set.names[1]);
  JobRecord job;
  ScriptedFrontEnd ui;
  job.ui = &ui;
  ui.answers = {Answer::Cancel};
  CSegmentRebuilder rebuilder(job, d.dir / "out.bin");
  const Outcome outcome = rebuilder.Rebuild(d.set.basePath);
  EXPECT_EQ(outcome.kind, OutcomeKind::Failed);
  ASSERT_FALSE(ui.messages().empty());
  EXPECT_EQ(outcome.failure, ui.messages().back());

  const SetVerifyReport report = InspectSet(job, d.set.names[0]);
  EXPECT_EQ(report.reason, CondenseMessage(outcome.failure));
  EXPECT_EQ(report.reasonUnder, std::optional<size_t>(1));
  EXPECT_FALSE(report.reasonAfterList);
  // Past the stop every segment is on disk: each is listed, its header looked at.
  ASSERT_EQ(report.segments.size(), size_t(d.set.n));
  EXPECT_EQ(report.segments[1].size, -1);
  EXPECT_EQ(report.segments[2].state, "header ok, data not checked");
  EXPECT_EQ(report.notChecked, 0);
  EXPECT_EQ(report.verdict, "unrebuildable");
  EXPECT_FALSE(report.exact);
}

// A platform call that fails: its Status travels with the text.
TEST(SetInspector, AFailedReadPutsItsStatusInTheOutcome) {
  SetDir d(false);
  const std::string victim = d.set.names[1];
  JobRecord job;
  ScriptedFrontEnd ui;
  job.ui = &ui;
  SetFaultHook([&](FileOp op, const std::string& p) { return op == FileOp::Read && p == victim ? EIO : 0; });
  CSegmentRebuilder rebuilder(job, d.dir / "out.bin");
  const Outcome outcome = rebuilder.Rebuild(d.set.basePath);
  SetFaultHook(nullptr);
  EXPECT_EQ(outcome.kind, OutcomeKind::Failed);
  ASSERT_FALSE(ui.messages().empty());
  EXPECT_EQ(outcome.failure, ui.messages().back());
  EXPECT_EQ(outcome.status.code(), StatusCode::ReadFailed);
  EXPECT_EQ(outcome.status.err(), EIO);
  EXPECT_EQ(outcome.status.context(), victim);
  // The next stop, at a question given up, has no platform call behind it.
  DeleteFile(victim);
  ui.answers = {Answer::Cancel};
  const Outcome second = rebuilder.Rebuild(d.set.basePath);
  EXPECT_EQ(second.failure, ui.messages().back());
  EXPECT_TRUE(second.status.ok()) << second.failure;
}

TEST(SetInspector, ASoundSetHasNoReason) {
  SetDir d(true);
  JobRecord job;
  ScriptedFrontEnd ui;
  job.ui = &ui;
  const SetVerifyReport report = InspectSet(job, d.set.names[0]);
  EXPECT_TRUE(report.exact);
  EXPECT_EQ(report.verdict, "exact");
  EXPECT_TRUE(report.reason.empty());
  EXPECT_EQ(report.segments.size(), size_t(d.set.n));
  ASSERT_TRUE(report.parity);
  EXPECT_EQ(report.parity->state, "parity segment, present");

  const SetInfoReport info = ReadSetInfo(d.set.names[0]);
  EXPECT_EQ(info.problem, InfoProblem::None);
  EXPECT_TRUE(info.outcome.done());
  EXPECT_EQ(info.segmentCount, d.set.n);
  EXPECT_EQ(info.form, "CRC-framed");
  ASSERT_TRUE(info.parity);
  EXPECT_EQ(info.parityText, info.parity->name + " (present)");
}

TEST(SetInspector, AnIndexFileThatCannotBeOpenedCarriesItsStatus) {
  TempDir dir;
  const SetInfoReport info = ReadSetInfo(dir / "none.bin.0000.seg");
  EXPECT_EQ(info.problem, InfoProblem::CannotOpen);
  EXPECT_EQ(info.outcome.kind, OutcomeKind::Failed);
  EXPECT_EQ(info.outcome.status.code(), StatusCode::OpenFailed);
  EXPECT_EQ(info.outcome.status.err(), ENOENT);
  EXPECT_EQ(info.outcome.failure, "cannot open " + info.set + ": " + info.outcome.status.SystemText());
}

}  // namespace
}  // namespace tess::testing
