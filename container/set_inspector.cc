#include "container/set_inspector.h"

#include <cstdlib>
#include <map>
#include <set>
#include <vector>

#include "job/frontend.h"
#include "job/job_record.h"
#include "container/raid_recovery.h"
#include "container/segment_format.h"
#include "container/segment_naming.h"
#include "container/segment_rebuilder.h"
#include "platform/file.h"
#include "platform/file_util.h"

namespace tess {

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
    if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
    out += c;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

namespace {

// Answers the rebuild's questions the way that finds out the most without
// writing anything: the segment error dialog rebuilds (in memory), digest
// questions continue, locate retries give up. Only the directory prompt
// and folder choice reach the real front end, since only a person knows
// where segments were moved to.
class InspectFrontEnd : public FrontEnd {
 public:
  explicit InspectFrontEnd(FrontEnd* real) : real_(real) {}

  Answer MessageBox(const std::string& text, Buttons buttons, Icon icon, DefaultButton def) override {
    if (buttons == Buttons::Ok) {
      if (icon == Icon::Error) lastError_ = text;
      return Answer::Ok;
    }
    if (buttons == Buttons::YesNo && text.find("Would you like to select the directory location") != std::string::npos) {
      // Asked again with the same text: the person could not help.
      if (!asked_.insert(text).second || !real_) return Answer::No;
      return real_->MessageBox(text, buttons, icon, def);
    }
    if (buttons == Buttons::YesNo) return Answer::Yes;
    // A locate question answered Cancel stops the rebuild: it is the reason.
    lastError_ = text;
    return Answer::Cancel;
  }
  std::optional<std::string> BrowseFolder(const std::string& title) override {
    return real_ ? real_->BrowseFolder(title) : std::nullopt;
  }
  std::optional<std::string> ChooseSaveFile(const std::string&, const std::string&) override { return std::nullopt; }
  void SplitComplete(int, const std::string&) override {}
  void RebuildComplete(const std::string&) override {}
  void RebuildCompleteWithErrors(const std::string&) override {}
  int SegmentError(const std::string&) override { return SEGERR_REBUILD; }
  PreviewResult Preview(PreviewRequest&) override { return PreviewResult::Cancel; }
  void Beep(BeepKind) override {}
  void Post(WindowMessage) override {}
  void SetStartButtonsEnabled(bool) override {}
  [[noreturn]] void FatalExit(int code) override {
    if (real_) real_->FatalExit(code);
    std::exit(1);
  }

  const std::string& lastError() const { return lastError_; }

 protected:
  void ProgressChanged(const ProgressState& state) override {
    if (real_) real_->RestoreProgress(state);
  }

 private:
  FrontEnd* real_;
  std::string lastError_;
  std::set<std::string> asked_;
};

class FindingLog : public RebuildObserver {
 public:
  struct Entry {
    Finding what;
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
  bool known = false;
  int64_t segmentCount = 0;
  bool compress = false, raid = false, noParity = false;
};

std::string Describe(const FindingLog::Entry& e) {
  switch (e.what) {
    case RebuildObserver::Finding::Missing:
      return "missing";
    case RebuildObserver::Finding::DamagedHeader:
      return "damaged header";
    case RebuildObserver::Finding::DamagedBlock:
      return "damaged block at offset " + std::to_string(e.offset);
    case RebuildObserver::Finding::Truncated:
      return "truncated at offset " + std::to_string(e.offset);
    case RebuildObserver::Finding::DigestMismatch:
      return "MD5 signature incorrect";
  }
  return "";
}

// Existence and header state of a segment the rebuild did not reach.
std::string QuickLook(const std::string& name) {
  if (!FileExists(name)) return "missing (not checked further)";
  File f = File::OpenRead(name);
  IndexHeader h;
  if (!f.IsOpen() || f.Read(h.bytes, kIndexHeaderSize) != static_cast<int64_t>(kIndexHeaderSize))
    return "unreadable header (not checked further)";
  bool ok = h.Magic() == MagicKind::Old || (h.Magic() == MagicKind::Current && h.CrcMatches());
  return ok ? "header ok, data not checked" : "damaged header, data not checked";
}

const char* FormName(bool compress, bool raid) {
  return compress ? "compressed" : raid ? "CRC-framed" : "plain";
}

}  // namespace

int VerifySet(JobRecord& job, const std::string& indexPath, std::ostream& out) {
  const std::string basePath = IndexBasePath(indexPath);
  InspectFrontEnd ui(job.ui);
  FindingLog log;
  CSegmentRebuilder rebuilder(job, std::string());
  rebuilder.SetInspection(&ui, &log);
  rebuilder.Rebuild(basePath);
  const auto outcome = rebuilder.outcome();
  const bool stopped = outcome == CSegmentRebuilder::Outcome::Stopped;
  // An interrupt stops the check, not the set: say so instead of a verdict.
  const bool interrupted = stopped && job.AbortRequested();

  const int64_t n = log.known ? log.segmentCount : 1;
  bool anyFinding = false;
  bool digestWrong = false;
  for (int64_t i = 0; i < n; ++i) {
    const std::string name = SegmentName(basePath, i);
    std::string line;
    if (stopped && i > log.current) {
      line = QuickLook(name);
      // Past the stop the count is unproven (an old-format header has no
      // CRC): the first missing segment ends the list.
      if (!FileExists(name)) {
        out << name << ": " << line << "\n";
        if (i + 1 < n) out << "  " << (n - i - 1) << " further segments not checked\n";
        break;
      }
    } else {
      auto it = log.found.find(i);
      if (it == log.found.end()) {
        line = stopped && i == log.current ? (interrupted ? "check interrupted here" : "stops the rebuild") : "ok";
      } else {
        for (const auto& e : it->second) {
          if (!line.empty()) line += "; ";
          line += Describe(e);
          anyFinding = true;
          if (e.what == RebuildObserver::Finding::DigestMismatch) digestWrong = true;
        }
        const bool repairsFailed = stopped && i == log.current;
        bool onlyDigest = true;
        for (const auto& e : it->second) onlyDigest &= e.what == RebuildObserver::Finding::DigestMismatch;
        if (!onlyDigest) line += repairsFailed ? ", not repairable" : ", repairable";
      }
    }
    out << name << ": " << line << "\n";
    if (stopped && i == log.current && !ui.lastError().empty())
      out << "  " << CondenseMessage(ui.lastError()) << "\n";
  }
  if (log.known && log.raid) {
    const std::string parity = SegmentName(basePath, n);
    std::string state;
    if (log.noParity) {
      state = "parity was not made";
    } else {
      state = FileExists(parity) ? "parity segment, present" : "parity segment, missing";
      if (!FileExists(parity) && !anyFinding) state += " (not needed)";
    }
    out << parity << ": " << state << "\n";
  }
  if (stopped && !log.known && !ui.lastError().empty() && log.found.empty())
    out << "  " << CondenseMessage(ui.lastError()) << "\n";

  const bool exact = outcome == CSegmentRebuilder::Outcome::Completed && !digestWrong;
  if (interrupted)
    out << "verdict: none, the check was interrupted\n";
  else if (exact)
    out << (anyFinding ? "verdict: the set rebuilds exactly, with RAID repair\n" : "verdict: the set rebuilds exactly\n");
  else if (outcome == CSegmentRebuilder::Outcome::CompletedWithErrors || digestWrong)
    out << "verdict: the set rebuilds, but not exactly (MD5 signature incorrect)\n";
  else
    out << "verdict: the set cannot be rebuilt\n";
  return exact ? 0 : 1;
}

int PrintSetInfo(JobRecord& job, const std::string& indexPath, std::ostream& out) {
  (void)job;
  const std::string basePath = IndexBasePath(indexPath);
  const std::string name = SegmentName(basePath, 0);
  File f = File::OpenRead(name);
  if (!f.IsOpen()) {
    out << "cannot open " << name << ": " << GetSystemErrorText() << "\n";
    return 1;
  }
  IndexHeader h;
  int64_t got = f.Read(h.bytes, kIndexHeaderSize);
  if (got != static_cast<int64_t>(kIndexHeaderSize)) {
    out << "cannot read the index header of " << name << "\n";
    return 1;
  }
  const MagicKind magic = h.Magic();
  std::string format = magic == MagicKind::Current ? "KZVTessaline" : magic == MagicKind::Old ? "KZVDorvantic"
                                                                                               : "unknown";
  out << "index file:      " << name << "\n";
  if (magic == MagicKind::Other) {
    out << "header:          not a segment header, or damaged\n";
    return 1;
  }
  char version[32];
  std::snprintf(version, sizeof version, "%.1f", static_cast<double>(h.Version()));
  bool crcOk = magic == MagicKind::Old || h.CrcMatches();
  out << "format:          " << format << " " << version
      << (magic == MagicKind::Old ? "" : crcOk ? ", header CRC ok" : ", header CRC wrong") << "\n";
  out << "source:          " << h.SourcePath() << "\n";
  out << "source size:     " << h.TotalKB() << " KB\n";
  out << "segments:        " << h.SegmentCount() << "\n";
  const uint32_t flags = h.HasCurrentFormat() ? h.Flags() : 0;
  const bool compress = flags & HF_COMPRESSED, raid = flags & HF_RAID, noParity = flags & HF_NO_PARITY;
  out << "form:            " << FormName(compress, raid) << "\n";
  std::string parity = "none";
  if (raid && noParity) {
    parity = "requested, not made";
  } else if (raid) {
    std::string p = SegmentName(basePath, h.SegmentCount());
    parity = p + (FileExists(p) ? " (present)" : " (missing)");
  }
  out << "parity:          " << parity << "\n";
  out << "file MD5:        " << Md5::Hex(h.FileDigest()) << "\n";
  out << "segment MD5:     " << Md5::Hex(h.RunningDigest()) << " (source bytes through this segment)\n";
  out << "segment length:  " << h.SegmentLength() << " bytes\n";
  return crcOk ? 0 : 1;
}

}  // namespace tess
