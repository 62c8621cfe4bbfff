#pragma once
// How questions are answered when no person is there to answer them
// (the terminal program with standard input not a terminal).

#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "job/frontend.h"

namespace tess {

enum class AnswerMode { Default, Yes, No };

// "default", "yes" or "no" (any case); nothing for other text.
std::optional<AnswerMode> ParseAnswerMode(const std::string& text);

class AnswerPolicy {
 public:
  explicit AnswerPolicy(AnswerMode mode = AnswerMode::Default) : mode_(mode) {}

  AnswerMode mode() const { return mode_; }

  // The answer to a message box. Default mode takes the default button,
  // yes/no mode answers every Yes/No question Yes or No. Retry becomes
  // Cancel, and a question asked again within the job with the same text
  // gets its negative answer, so no job can loop.
  tess::Answer Respond(const std::string& text, Buttons buttons, DefaultButton def);
  // The segment error dialog: Rebuild (no mode: Cancel); never Rescan.
  SegmentChoice SegmentError(const std::string& segmentName);
  // Folder and file choices are cancelled.
  std::optional<std::string> BrowseFolder() const { return std::nullopt; }
  std::optional<std::string> ChooseSaveFile() const { return std::nullopt; }

  // Forgets the questions asked (a new job starts).
  void NewJob();

  // The negative answer of a set of buttons (No, else Cancel; Ok for Ok).
  static tess::Answer Negative(Buttons buttons);
  // The answer the default button gives.
  static tess::Answer DefaultOf(Buttons buttons, DefaultButton def);

 private:
  // True when text was seen before; records it otherwise.
  bool Repeated(const std::string& key);

  const AnswerMode mode_;
  Mutex mutex_;
  std::set<std::string> asked_ GUARDED_BY(mutex_);
};

// Human-readable name of an answer ("Yes", "No", ...).
const char* AnswerName(Answer a);

}  // namespace tess
