/*
 * Works out the answer to a dialog without a person. Apart from plain OK boxes, each question
 * first goes through Repeated, which keeps the questions already met in a set under a mutex; one
 * met again gets its negative answer whatever the mode. A new question starts from its default
 * answer, which the mode may then override. NewJob empties the set between jobs.
 */
#include "app/core/answer_policy.h"

#include "platform/file_util.h"

namespace tess {

std::optional<AnswerMode> ParseAnswerMode(const std::string& text) {
  std::string t = ToUpper(text);
  if (t == "DEFAULT") return AnswerMode::Default;
  if (t == "YES") return AnswerMode::Yes;
  if (t == "NO") return AnswerMode::No;
  return std::nullopt;
}

tess::Answer AnswerPolicy::Negative(Buttons buttons) {
  switch (buttons) {
    case Buttons::Ok: return tess::Answer::Ok;
    case Buttons::YesNo: return tess::Answer::No;
    case Buttons::OkCancel:
    case Buttons::YesNoCancel:
    case Buttons::RetryCancel: return tess::Answer::Cancel;
  }
  return tess::Answer::Cancel;
}

tess::Answer AnswerPolicy::DefaultOf(Buttons buttons, DefaultButton def) {
  // Turns the default button into a position from 0. A position past the last button falls to the
  // last one: Third on a Yes/No box gives No.
  int i = def == DefaultButton::First ? 0 : def == DefaultButton::Second ? 1 : 2;
  switch (buttons) {
    case Buttons::Ok: return tess::Answer::Ok;
    case Buttons::OkCancel: return i == 0 ? tess::Answer::Ok : tess::Answer::Cancel;
    case Buttons::YesNo: return i == 0 ? tess::Answer::Yes : tess::Answer::No;
    case Buttons::YesNoCancel: return i == 0 ? tess::Answer::Yes : i == 1 ? tess::Answer::No : tess::Answer::Cancel;
    case Buttons::RetryCancel: return i == 0 ? tess::Answer::Retry : tess::Answer::Cancel;
  }
  return tess::Answer::Ok;
}

bool AnswerPolicy::Repeated(const std::string& key) {
  MutexLock lock(mutex_);
  // Insert reports false when the key is already present, so lookup and recording are one step
  // under the lock.
  return !asked_.insert(key).second;
}

// Without this, a question answered Yes in one job would get its negative answer the first time
// the next job asks it.
void AnswerPolicy::NewJob() {
  MutexLock lock(mutex_);
  asked_.clear();
}

tess::Answer AnswerPolicy::Respond(const std::string& text, Buttons buttons, DefaultButton def) {
  if (buttons == Buttons::Ok) return tess::Answer::Ok;
  // The "M:" prefix, like "S:" in SegmentError, keeps a message and a segment name with the same
  // text from counting as one question.
  if (Repeated("M:" + text)) return Negative(buttons);
  tess::Answer a = DefaultOf(buttons, def);
  const bool yesNo = buttons == Buttons::YesNo || buttons == Buttons::YesNoCancel;
  // Yes mode overrides only boxes that have a Yes button; OK/Cancel keeps its default button.
  if (mode_ == AnswerMode::Yes && yesNo) a = tess::Answer::Yes;
  if (mode_ == AnswerMode::No) a = yesNo ? tess::Answer::No : Negative(buttons);
  // Retrying cannot help without a person to change something.
  if (a == tess::Answer::Retry) a = tess::Answer::Cancel;
  return a;
}

SegmentChoice AnswerPolicy::SegmentError(const std::string& segmentName) {
  if (Repeated("S:" + segmentName)) return SegmentChoice::Cancel;
  return mode_ == AnswerMode::No ? SegmentChoice::Cancel : SegmentChoice::Rebuild;
}

const char* AnswerName(tess::Answer a) {
  switch (a) {
    case tess::Answer::Ok: return "OK";
    case tess::Answer::Cancel: return "Cancel";
    case tess::Answer::Abort: return "Abort";
    case tess::Answer::Retry: return "Retry";
    case tess::Answer::Ignore: return "Ignore";
    case tess::Answer::Yes: return "Yes";
    case tess::Answer::No: return "No";
  }
  return "?";
}

}  // namespace tess
