#pragma once
// Read-only inspection of a segment set: InspectSet runs every check of a
// rebuild without writing a file, ReadSetInfo reads the set's parameters
// from its index header. Both return what they found; the terminal program
// prints it (app/cli/set_report.h).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "job/outcome.h"

namespace tess {

struct JobRecord;

// A message as a report shows it: on one line, without its "ERROR:" lead.
std::string CondenseMessage(std::string text);

// One entry of a report: a segment or the parity segment.
struct SegmentRow {
  std::string name;
  int64_t size = -1;  // -1: not on disk
  std::string state;
};

// What checking a set found.
struct SetVerifyReport {
  std::string set;  // the index file
  std::vector<SegmentRow> segments;
  int64_t notChecked = 0;  // segments after the last row, left unchecked
  std::optional<SegmentRow> parity;
  // Why the rebuild stopped, on one line (from its outcome); empty when it
  // did not stop or showed no reason. The text report shows it under the
  // segment where it stopped and, when the set's header could not be read,
  // after the list.
  std::string reason;
  std::optional<size_t> reasonUnder;
  bool reasonAfterList = false;
  std::string verdict;  // exact, repairable, inexact, unrebuildable or interrupted
  std::string summary;
  std::string firstDamaged;  // the first segment whose MD5 is wrong
  bool exact = false;        // the set rebuilds exactly
  // A set with recovery segments beyond the parity: each of them, the sound
  // rows (the parity included), the data segments at fault and how many
  // more segments the set can lose (-1: it cannot be rebuilt).
  std::vector<SegmentRow> recovery;
  int recoveryRows = 0;
  int64_t atFault = 0;
  int64_t canLose = -1;
  std::string recoveryText;  // "sound; survives the loss of any 3 segments", ...
};

SetVerifyReport InspectSet(JobRecord& job, const std::string& indexPath);

// Why a set's parameters cannot be shown.
enum class InfoProblem { None, CannotOpen, CannotRead, SplitInterrupted, NotAHeader };

// The index header's parameters and the segments on disk.
struct SetInfoReport {
  std::string set;  // the index file
  InfoProblem problem = InfoProblem::None;
  // Done, or Failed with the reason on one line (and the Status of an open
  // that failed).
  Outcome outcome = Outcome::Of(OutcomeKind::Done);
  std::string format;      // "KZVTessaline 4.1"
  bool oldFormat = false;  // an old header has no CRC
  bool headerCrcOk = false;
  std::string source;
  uint32_t sourceKB = 0;
  int64_t segmentCount = 0;
  std::string form;  // plain, CRC-framed or compressed
  std::string fileMd5, segmentMd5;
  uint64_t segmentLength = 0;
  std::vector<SegmentRow> segments;  // at most the first 10000
  int64_t notListed = 0;
  std::optional<SegmentRow> parity;
  std::string parityText;            // none, "requested, not made", or the parity row in brief
  std::vector<SegmentRow> recovery;  // the recovery segments after the parity
};

SetInfoReport ReadSetInfo(const std::string& indexPath);

}  // namespace tess
