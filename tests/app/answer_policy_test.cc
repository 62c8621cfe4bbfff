/*
 * Checks which answer is given without a user, depending on the answer mode, the buttons and the
 * default button, and how a repeated question changes it. The policy remembers what it was asked
 * until NewJob, so the order of calls on one object matters. The first test therefore builds a new
 * policy for each row, while the others reuse one on purpose.
 */
#include "app/core/answer_policy.h"

#include <gtest/gtest.h>

namespace tess {
namespace {

TEST(AnswerPolicy, AnswersByMode) {
  struct Row {
    AnswerMode mode;
    Buttons buttons;
    DefaultButton def;
    Answer expected;
  };
  // RetryCancel yields Cancel even in Yes mode. A lone Ok button yields Ok even in No mode,
  // because there is no negative button to choose.
  const Row rows[] = {
      {AnswerMode::Default, Buttons::YesNo, DefaultButton::First, Answer::Yes},
      {AnswerMode::Default, Buttons::YesNo, DefaultButton::Second, Answer::No},           // "No as default"
      {AnswerMode::Default, Buttons::RetryCancel, DefaultButton::First, Answer::Cancel},  // Retry becomes Cancel
      {AnswerMode::Default, Buttons::OkCancel, DefaultButton::First, Answer::Ok},
      {AnswerMode::Default, Buttons::Ok, DefaultButton::First, Answer::Ok},
      {AnswerMode::Yes, Buttons::YesNo, DefaultButton::Second, Answer::Yes},
      {AnswerMode::Yes, Buttons::RetryCancel, DefaultButton::First, Answer::Cancel},
      {AnswerMode::No, Buttons::YesNo, DefaultButton::First, Answer::No},
      {AnswerMode::No, Buttons::OkCancel, DefaultButton::First, Answer::Cancel},
      {AnswerMode::No, Buttons::Ok, DefaultButton::First, Answer::Ok},
  };
  for (const auto& r : rows) {
    AnswerPolicy policy(r.mode);
    EXPECT_EQ(policy.Respond("question", r.buttons, r.def), r.expected)
        << static_cast<int>(r.mode) << " " << static_cast<int>(r.buttons);
  }
}

TEST(AnswerPolicy, RepeatedQuestionGetsTheNegativeAnswer) {
  AnswerPolicy policy(AnswerMode::Yes);
  EXPECT_EQ(policy.Respond("Overwrite?", Buttons::YesNo, DefaultButton::First), Answer::Yes);
  EXPECT_EQ(policy.Respond("Other?", Buttons::YesNo, DefaultButton::First), Answer::Yes);
  // Another question came in between, so the memory must reach back further than the last
  // question.
  EXPECT_EQ(policy.Respond("Overwrite?", Buttons::YesNo, DefaultButton::First), Answer::No);
  EXPECT_EQ(policy.Respond("Insert disk", Buttons::OkCancel, DefaultButton::First), Answer::Ok);
  // For OkCancel the negative answer is Cancel, not No.
  EXPECT_EQ(policy.Respond("Insert disk", Buttons::OkCancel, DefaultButton::First), Answer::Cancel);
  // Plain notices may repeat freely.
  EXPECT_EQ(policy.Respond("Note", Buttons::Ok, DefaultButton::First), Answer::Ok);
  EXPECT_EQ(policy.Respond("Note", Buttons::Ok, DefaultButton::First), Answer::Ok);
  policy.NewJob();
  EXPECT_EQ(policy.Respond("Overwrite?", Buttons::YesNo, DefaultButton::First), Answer::Yes);
}

TEST(AnswerPolicy, SegmentErrorAndChoices) {
  AnswerPolicy def(AnswerMode::Default), no(AnswerMode::No);
  // Repeats are counted by segment name: the second error for 0002 cancels, while 0003 still gets
  // its first rebuild.
  EXPECT_EQ(def.SegmentError("a.0002.seg"), SegmentChoice::Rebuild);
  EXPECT_EQ(def.SegmentError("a.0002.seg"), SegmentChoice::Cancel);
  EXPECT_EQ(def.SegmentError("a.0003.seg"), SegmentChoice::Rebuild);
  EXPECT_EQ(no.SegmentError("a.0002.seg"), SegmentChoice::Cancel);
  EXPECT_FALSE(def.BrowseFolder().has_value());
  EXPECT_FALSE(def.ChooseSaveFile().has_value());
  EXPECT_EQ(ParseAnswerMode("YES"), AnswerMode::Yes);
  EXPECT_EQ(ParseAnswerMode("default"), AnswerMode::Default);
  EXPECT_FALSE(ParseAnswerMode("maybe").has_value());
}

}  // namespace
}  // namespace tess
