// The rate and the time left shown under the progress bar.
#include "app/gui/progress_rate.h"

#include "app/gui/launcher_entry.h"

#include <gtest/gtest.h>

#include <QLineEdit>

#include "platform/duration_text.h"
#include "tests/gui/gui_test_util.h"

namespace tess::gui::testing {
namespace {

using namespace std::chrono_literals;

// Positions and range ends count KB, so the default range stands for 100 000 KB of work and a call
// needs only the current position.
ProgressState At(int64_t position, int64_t high = 100'000) {
  ProgressState s;
  s.rangeHigh = high;
  s.position = position;
  s.statusLine = "/data/movie.mpg.0001.seg";
  s.amountLine = "x";
  return s;
}

TEST(ProgressRate, RateAndTimeLeftOfEachPhase) {
  ProgressRate rate;
  const auto t0 = ProgressRate::Clock::time_point{};
  EXPECT_EQ(rate.Update(At(0), t0), "");
  EXPECT_EQ(rate.Update(At(1000), t0 + 200ms), "") << "too soon to tell";
  // 20 000 KB in 2 s: 9.8 MiB/s, 80 000 KB left: 8 s.
  EXPECT_EQ(rate.Update(At(20'000), t0 + 2s), "9.8 MiB/s, 0:08 left");
  // A new range (the parity after the data) is measured afresh.
  EXPECT_EQ(rate.Update(At(0, 5000), t0 + 3s), "");
  // Measured from the first sample of the new range at t0 + 3s: 100 KB in 1 s is 100 KiB/s, and
  // the remaining 4900 KB take 49 s. Counting from t0 would give a quarter of that rate.
  EXPECT_EQ(rate.Update(At(100, 5000), t0 + 4s), "100 KiB/s, 0:49 left");
  // Idle: nothing shown.
  EXPECT_EQ(rate.Update(ProgressState(), t0 + 5s), "");
  // 3725 s is 3600 + 2 * 60 + 5. Minutes are padded to two digits here because an hour stands
  // before them, unlike the "0:08" above.
  EXPECT_EQ(tess::DurationText(3725), "1:02:05");
  EXPECT_EQ(RateText(512), "512 B/s");
}

TEST(ProgressRate, TheWindowShowsItBesideTheStatus) {
  WindowFixture f;
  auto* line = f.control<QLineEdit>(IDC_RATE_LINE);
  ASSERT_NE(line, nullptr);
  f.window().ApplyProgress(At(0));
  EXPECT_EQ(line->text(), "");
  f.window().ApplyProgress(ProgressState());
  EXPECT_EQ(line->text(), "");
}

TEST(LauncherEntry, UpdateSignalAsDocksReadIt) {
  const QDBusMessage m = LauncherEntry::UpdateMessage(0.375, true);
  EXPECT_EQ(m.type(), QDBusMessage::SignalMessage);
  EXPECT_EQ(m.interface(), "com.canonical.Unity.LauncherEntry");
  EXPECT_EQ(m.member(), "Update");
  // Stops the test here, since the lines below index both arguments.
  ASSERT_EQ(m.arguments().size(), 2);
  EXPECT_EQ(m.arguments()[0].toString(), "application://org.tessaline.Tessaline.desktop");
  const QVariantMap p = m.arguments()[1].toMap();
  // 0.375 is 3/8, which a double holds exactly, so plain equality works.
  EXPECT_EQ(p.value("progress").toDouble(), 0.375);
  EXPECT_TRUE(p.value("progress-visible").toBool());
  // A fraction above 1 is clamped: 1.7 goes out as 1.0.
  EXPECT_EQ(LauncherEntry::UpdateMessage(1.7, false).arguments()[1].toMap().value("progress").toDouble(), 1.0);
}

}  // namespace
}  // namespace tess::gui::testing
