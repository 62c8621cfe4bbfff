#include "container/set_inspector.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "container/loss_decoder.h"
#include "container/raid_recovery.h"
#include "container/segment_format.h"
#include "container/segment_naming.h"
#include "container/segment_rebuilder.h"
#include "container/segment_set.h"
#include "job/frontend.h"
#include "job/job_record.h"
#include "platform/file.h"
#include "platform/file_util.h"

namespace tess {

// Turns a dialog text into one line. At most one lead word is removed, and only at the very start.
// For "ERROR: Cannot\n  open " the lead goes, the space after it is dropped because out is still
// empty, the line break becomes a space, the two spaces after it are skipped and the last one is
// popped: "Cannot open".
std::string CondenseMessage(std::string text) {
  for (const char* lead : {"REBUILD ERROR:", "ERROR:", "WARNING:"}) {
    if (text.rfind(lead, 0) == 0) {
      text.erase(0, std::string(lead).size());
      break;
    }
  }
  std::string out;
  for (char c : text) {
    if (c == '\n') c = ' ';
    // Skips a space at the start or after another space. Line breaks were turned into spaces just
    // before, so a run that mixes both also shrinks to one.
    if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
    out += c;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

namespace {

// Findings that tell of damage the rebuild does not repair from parity.
bool NeedsNoRepair(RebuildObserver::Finding f) {
  return f == RebuildObserver::Finding::DigestMismatch || f == RebuildObserver::Finding::HeaderCrcWrong;
}

// The existence test comes first, so -1 means that the file is not there. Callers test size >= 0
// for "present", which counts an empty file as present.
int64_t SizeOnDisk(const std::string& name) { return FileTargetExists(name) ? GetFileSize64(name).value : -1; }

// Answers the rebuild's questions the way that finds out the most without
// writing anything: the segment error dialog rebuilds (in memory), digest
// questions continue, locate retries give up. Only the directory prompt
// and folder choice reach the real front end, since only a person knows
// where segments were moved to.
class InspectFrontEnd : public SilentFrontEnd {
 public:
  explicit InspectFrontEnd(FrontEnd* real) : real_(real) {}

  Answer MessageBox(const std::string& text, Buttons buttons, Icon icon, DefaultButton def) override {
    if (buttons == Buttons::YesNo) return Answer::Yes;
    // A locate question gives up: the rebuild stops there.
    return SilentFrontEnd::MessageBox(text, buttons, icon, def);
  }
  Answer AskForSegmentDirectory(const std::string& text) override {
    // Asked again with the same text: the person could not help.
    if (!asked_.insert(text).second || !real_) return Answer::No;
    return real_->AskForSegmentDirectory(text);
  }
  std::optional<std::string> BrowseFolder(const std::string& title) override {
    return real_ ? real_->BrowseFolder(title) : std::nullopt;
  }
  SegmentChoice SegmentError(const std::string&) override { return SegmentChoice::Rebuild; }

 protected:
  void ProgressChanged(const ProgressState& state) override {
    if (real_) real_->RestoreProgress(state);
  }

 private:
  FrontEnd* real_;
  std::set<std::string> asked_;
};

// Collects what the rebuild reports, for VerifySet to read once Rebuild has returned. A segment
// absent from found had nothing reported, which alone doesn't mean it was checked: current tells
// how far the rebuild got.
class FindingLog : public RebuildObserver {
 public:
  struct Entry {
    Finding what;
    // Printed only for damaged blocks and truncation; Describe ignores it for the other findings.
    int64_t offset;
  };
  void SegmentStarted(int64_t segment) override { current = segment; }
  void Found(int64_t segment, Finding what, int64_t offset) override { found[segment].push_back({what, offset}); }
  void SetParameters(int64_t n, bool c, bool r, bool np) override {
    known = true;
    segmentCount = n;
    compress = c;
    raid = r;
    noParity = np;
  }

  int64_t current = 0;
  std::map<int64_t, std::vector<Entry>> found;
  // Stays false until SetParameters is called. Until then segmentCount and the flags are only
  // their defaults and must not be used.
  bool known = false;
  int64_t segmentCount = 0;
  bool compress = false, raid = false, noParity = false;
};

std::string Describe(const FindingLog::Entry& e) {
  switch (e.what) {
    case RebuildObserver::Finding::Missing: return "missing";
    case RebuildObserver::Finding::DamagedHeader: return "damaged header";
    case RebuildObserver::Finding::DamagedBlock: return "damaged block at offset " + std::to_string(e.offset);
    case RebuildObserver::Finding::Truncated: return "truncated at offset " + std::to_string(e.offset);
    case RebuildObserver::Finding::DigestMismatch: return "MD5 signature incorrect";
    case RebuildObserver::Finding::HeaderCrcWrong: return "header CRC wrong (data checked by MD5)";
  }
  return "";
}

// Existence and header state of a segment the rebuild did not reach.
std::string QuickLook(const std::string& name) {
  if (!FileTargetExists(name)) return "missing (not checked further)";
  File f = File::OpenRead(name);
  IndexHeader h;
  if (!f.IsOpen() || f.Read(h.bytes, kIndexHeaderSize) != static_cast<int64_t>(kIndexHeaderSize))
    return "unreadable header (not checked further)";
  // An old-format header passes on its magic alone, while a current one must also match its CRC.
  bool ok = h.Magic() == MagicKind::Old || (h.Magic() == MagicKind::Current && h.CrcMatches());
  return ok ? "header ok, data not checked" : "damaged header, data not checked";
}

// Compression decides first: a set with both flags is called "compressed", and "CRC-framed" means
// raid without compression.
const char* FormName(bool compress, bool raid) { return compress ? "compressed" : raid ? "CRC-framed" : "plain"; }

// What the rebuild, run as a check, told.
struct Inspection {
  std::string basePath;
  FindingLog log;
  CSegmentRebuilder::Outcome outcome = CSegmentRebuilder::Outcome::Stopped;
  std::string failure;  // the outcome's: the last error the rebuild showed
  bool stopped = false;
  bool interrupted = false;  // an interrupt stopped the check, not the set
};

void RunCheck(JobRecord& job, const std::string& indexPath, Inspection& in) {
  in.basePath = IndexBasePath(indexPath);
  InspectFrontEnd ui(job.ui);
  CSegmentRebuilder rebuilder(job, std::string());
  rebuilder.SetInspection(&ui, &in.log);
  in.failure = rebuilder.Rebuild(in.basePath).failure;
  in.outcome = rebuilder.outcome();
  in.stopped = in.outcome == CSegmentRebuilder::Outcome::Stopped;
  in.interrupted = in.stopped && job.AbortRequested();
}

// The damage found so far, in segment order.
struct Damage {
  bool anyFinding = false;   // something parity repairs or that makes the result inexact
  std::string firstDamaged;  // the first segment whose MD5 is wrong
};

// The state of segment i, which the rebuild reached.
std::string CheckedState(const Inspection& in, int64_t i, const std::string& name, Damage& damage) {
  const bool stopsHere = in.stopped && i == in.log.current;
  auto it = in.log.found.find(i);
  if (it == in.log.found.end())
    return stopsHere ? (in.interrupted ? "check interrupted here" : "stops the rebuild") : "ok";
  const auto& found = it->second;
  bool onlyDigest = true, noRepair = true;
  for (const auto& e : found) {
    onlyDigest &= e.what == RebuildObserver::Finding::DigestMismatch;
    noRepair &= NeedsNoRepair(e.what);
  }
  // The running MD5 covers every byte before: after one damaged segment it
  // cannot tell about the next ones.
  if (onlyDigest && !damage.firstDamaged.empty())
    return "present, MD5 not comparable after " + FileNamePart(damage.firstDamaged);
  std::string state;
  for (const auto& e : found) {
    if (!state.empty()) state += "; ";
    state += Describe(e);
    damage.anyFinding |= e.what != RebuildObserver::Finding::HeaderCrcWrong;
    if (e.what == RebuildObserver::Finding::DigestMismatch && damage.firstDamaged.empty()) damage.firstDamaged = name;
  }
  if (!noRepair) state += stopsHere ? ", not repairable" : ", repairable";
  return state;
}

// One row per data segment. Past the stop the count is unproven (an
// old-format header has no CRC): the first missing segment ends the list.
void ListCheckedSegments(const Inspection& in, SetVerifyReport& r, Damage& damage) {
  const int64_t n = in.log.known ? in.log.segmentCount : 1;
  for (int64_t i = 0; i < n; ++i) {
    SegmentRow row{SegmentName(in.basePath, i), -1, ""};
    row.size = SizeOnDisk(row.name);
    const bool pastStop = in.stopped && i > in.log.current;
    row.state = pastStop ? QuickLook(row.name) : CheckedState(in, i, row.name, damage);
    r.segments.push_back(row);
    if (pastStop && row.size < 0) {
      r.notChecked = n - i - 1;
      return;
    }
    if (in.stopped && i == in.log.current && !in.failure.empty()) {
      r.reason = CondenseMessage(in.failure);
      r.reasonUnder = r.segments.size() - 1;
    }
  }
}

std::optional<SegmentRow> CheckedParity(const Inspection& in, const Damage& damage) {
  if (!in.log.known || !in.log.raid) return std::nullopt;
  SegmentRow p{SegmentName(in.basePath, in.log.segmentCount), -1, ""};
  p.size = SizeOnDisk(p.name);
  if (in.log.noParity) {
    p.state = "parity was not made";
  } else {
    p.state = p.size >= 0 ? "parity segment, present" : "parity segment, missing";
    if (p.size < 0 && !damage.anyFinding) p.state += " (not needed)";
  }
  return p;
}

void Judge(const Inspection& in, const Damage& damage, SetVerifyReport& r) {
  const bool digestWrong = !damage.firstDamaged.empty();
  r.firstDamaged = damage.firstDamaged;
  r.exact = in.outcome == CSegmentRebuilder::Outcome::Completed && !digestWrong;
  if (in.interrupted) {
    r.verdict = "interrupted";
    r.summary = "none, the check was interrupted";
  } else if (r.exact) {
    r.verdict = damage.anyFinding ? "repairable" : "exact";
    r.summary = damage.anyFinding ? "the set rebuilds exactly, with RAID repair" : "the set rebuilds exactly";
  } else if (in.outcome == CSegmentRebuilder::Outcome::CompletedWithErrors || digestWrong) {
    r.verdict = "inexact";
    r.summary = "the set rebuilds, but not exactly (MD5 signature incorrect)";
    if (digestWrong) r.summary += "; first damaged segment: " + damage.firstDamaged;
  } else {
    r.verdict = "unrebuildable";
    r.summary = "the set cannot be rebuilt";
  }
}

// The recovery segments after the parity segment of a set made with more
// than one, each with its state; rows gets the sound ones, the parity
// included. checkBodies reads every one through its CRCs.
std::vector<SegmentRow> ListRecoverySegments(const std::string& basePath, int64_t n, bool checkBodies, int& rows) {
  std::vector<SegmentRow> list;
  rows = 0;
  if (n <= 0) return list;
  const RecoveryRows found = FindRecoveryRows(basePath, n);
  if (found.k <= 1) return list;
  rows = static_cast<int>(found.rows.size());
  for (int row = 1; row < found.k; ++row) {
    SegmentRow r{RecoverySegmentName(basePath, n, row), -1, ""};
    r.size = SizeOnDisk(r.name);
    const bool sound = std::find(found.rows.begin(), found.rows.end(), row) != found.rows.end();
    r.state = "recovery segment " + std::to_string(row + 1) + " of " + std::to_string(found.k);
    if (r.size < 0) {
      r.state += ", missing";
    } else if (!sound) {
      r.state += ", damaged or of another set";
    } else if (checkBodies) {
      RecoveryIdentity id;
      RecoveryRowFile f;
      const bool whole = ReadRecoveryIdentity(r.name, id) && f.Open(r.name, id, false) && f.CheckWhole();
      r.state += whole ? ", present" : ", damaged";
      if (!whole) --rows;
    } else {
      r.state += ", present";
    }
    list.push_back(r);
  }
  return list;
}

std::string SegmentCount(int64_t n) { return std::to_string(n) + (n == 1 ? " segment" : " segments"); }

// How many more segments the set can lose, in numbers and in words.
// The data segment count when segment 0000 told none: from segment 0001's
// header, or from the recovery segments themselves.
int64_t CountWithoutIndex(const std::string& basePath) {
  File f = File::OpenRead(SegmentName(basePath, 1), AccessHint::RandomAccess);
  IndexHeader h;
  if (f.IsOpen() && f.ReadAt(h.bytes, kIndexHeaderSize, 0) == static_cast<int64_t>(kIndexHeaderSize) &&
      h.Magic() == MagicKind::Current && h.CrcMatches())
    return h.SegmentCount();
  int64_t n = 0;
  return FindCountFromRecoveryRows(basePath, n) ? n : 0;
}

void JudgeRecovery(const Inspection& in, SetVerifyReport& r) {
  if (in.log.known && (!in.log.raid || in.log.noParity)) return;
  const int64_t n = in.log.known ? in.log.segmentCount : CountWithoutIndex(in.basePath);
  r.recovery = ListRecoverySegments(in.basePath, n, true, r.recoveryRows);
  if (r.recovery.empty()) return;
  bool allMissing = true;
  for (int64_t i = 0; i < n; ++i) {
    const bool missing = !FileTargetExists(SegmentName(in.basePath, i));
    bool damaged = false;
    auto it = in.log.found.find(i);
    if (it != in.log.found.end())
      for (const auto& e : it->second) damaged |= !NeedsNoRepair(e.what) && e.what != RebuildObserver::Finding::Missing;
    if (!missing && !damaged) continue;
    ++r.atFault;
    allMissing &= missing;
  }
  const int64_t rows = r.recoveryRows;
  std::string faults = SegmentCount(r.atFault) + (allMissing ? " missing" : " damaged");
  const std::string recovery = std::to_string(rows) + (rows == 1 ? " recovery segment" : " recovery segments");
  if (r.atFault > rows || (in.stopped && !in.interrupted && r.atFault > 0)) {
    // A check that stopped early has not seen the segments after the stop.
    if (r.atFault <= rows) faults += " and more damaged";
    r.canLose = -1;
    r.recoveryText = faults + ", only " + recovery + ": cannot be rebuilt";
  } else if (r.atFault == 0) {
    r.canLose = rows;
    r.recoveryText = "sound; survives the loss of any " + SegmentCount(rows);
  } else {
    r.canLose = rows - r.atFault;
    r.recoveryText =
        faults + ", repairable with " + recovery + "; survives the loss of " +
        (r.canLose == 0 ? std::string("no more segments")
                        : std::to_string(r.canLose) + (r.canLose == 1 ? " more segment" : " more segments"));
  }
}

SetInfoReport InfoFailure(SetInfoReport r, InfoProblem problem, std::string why, Status status = Status()) {
  r.problem = problem;
  r.outcome = Outcome::Failure(OutcomeKind::Failed, std::move(why), std::move(status));
  return r;
}

// The header's own fields.
void DescribeHeader(const IndexHeader& h, SetInfoReport& r) {
  const MagicKind magic = h.Magic();
  char version[32];
  std::snprintf(version, sizeof version, "%.1f", static_cast<double>(h.Version()));
  r.format = std::string(magic == MagicKind::Current ? "KZVTessaline" : "KZVDorvantic") + " " + version;
  r.oldFormat = magic == MagicKind::Old;
  r.headerCrcOk = r.oldFormat || h.CrcMatches();
  r.source = h.SourcePath();
  r.sourceKB = h.TotalKB();
  r.segmentCount = h.SegmentCount();
  r.fileMd5 = Md5::Hex(h.FileDigest());
  r.segmentMd5 = Md5::Hex(h.RunningDigest());
  r.segmentLength = h.SegmentLength();
}

// The segments and the parity segment on disk.
void ListSegmentsOnDisk(const std::string& basePath, uint32_t flags, SetInfoReport& r) {
  const bool raid = flags & HF_RAID, noParity = flags & HF_NO_PARITY;
  // The count comes from the file: a damaged one must not make the listing
  // endless. Four-digit names end at 9999.
  constexpr int64_t kMaxListed = 10000;
  const int64_t listed = std::clamp<int64_t>(r.segmentCount, 0, kMaxListed);
  for (int64_t i = 0; i < listed; ++i) {
    SegmentRow row{SegmentName(basePath, i), -1, ""};
    row.size = SizeOnDisk(row.name);
    row.state = row.size >= 0 ? "present" : "missing";
    r.segments.push_back(row);
  }
  if (listed < r.segmentCount) r.notListed = r.segmentCount - listed;
  r.parityText = "none";
  if (raid && noParity) {
    r.parityText = "requested, not made";
  } else if (raid) {
    SegmentRow p{SegmentName(basePath, r.segmentCount), -1, ""};
    p.size = SizeOnDisk(p.name);
    p.state = p.size >= 0 ? "present" : "missing";
    r.parityText = p.name + " (" + p.state + ")";
    r.parity = p;
    int rows = 0;
    r.recovery = ListRecoverySegments(basePath, r.segmentCount, false, rows);
  }
}

}  // namespace

SetVerifyReport InspectSet(JobRecord& job, const std::string& indexPath) {
  Inspection in;
  RunCheck(job, indexPath, in);
  SetVerifyReport r;
  r.set = SegmentName(in.basePath, 0);
  Damage damage;
  ListCheckedSegments(in, r, damage);
  r.parity = CheckedParity(in, damage);
  if (in.stopped && !in.log.known && !in.failure.empty() && in.log.found.empty()) {
    r.reason = CondenseMessage(in.failure);
    r.reasonAfterList = true;
  }
  Judge(in, damage, r);
  JudgeRecovery(in, r);
  return r;
}

SetInfoReport ReadSetInfo(const std::string& indexPath) {
  const std::string basePath = IndexBasePath(indexPath);
  SetInfoReport r;
  r.set = SegmentName(basePath, 0);
  File f = File::OpenRead(r.set);
  if (!f.IsOpen())
    return InfoFailure(r, InfoProblem::CannotOpen, "cannot open " + r.set + ": " + GetSystemErrorText(), f.status());
  if (SplitWasInterrupted(basePath))
    return InfoFailure(r, InfoProblem::SplitInterrupted, CondenseMessage(kSplitInterruptedText));
  IndexHeader h;
  if (f.Read(h.bytes, kIndexHeaderSize) != static_cast<int64_t>(kIndexHeaderSize))
    return InfoFailure(r, InfoProblem::CannotRead, "cannot read the index header of " + r.set);
  if (h.Magic() == MagicKind::Other) return InfoFailure(r, InfoProblem::NotAHeader, "not a segment header, or damaged");
  DescribeHeader(h, r);
  const uint32_t flags = h.HasCurrentFormat() ? h.Flags() : 0;
  r.form = FormName(flags & HF_COMPRESSED, flags & HF_RAID);
  ListSegmentsOnDisk(basePath, flags, r);
  return r;
}

}  // namespace tess
