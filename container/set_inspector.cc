#include "container/set_inspector.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "container/raid_recovery.h"
#include "container/segment_format.h"
#include "container/segment_naming.h"
#include "container/segment_rebuilder.h"
#include "container/segment_set.h"
#include "job/frontend.h"
#include "job/job_record.h"
#include "platform/file.h"
#include "platform/file_util.h"
#include "platform/text_escape.h"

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

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

namespace {

// Names and texts from files are printed with their control bytes escaped.
std::string Shown(const std::string& text) { return EscapeControlBytes(text); }

// Findings that tell of damage the rebuild does not repair from parity.
bool NeedsNoRepair(RebuildObserver::Finding f) {
  return f == RebuildObserver::Finding::DigestMismatch || f == RebuildObserver::Finding::HeaderCrcWrong;
}

// One entry of a report: a segment or the parity segment.
struct ReportRow {
  std::string name;
  int64_t size = -1;  // -1: not on disk
  std::string state;
};

void PrintJsonRow(std::ostream& out, const ReportRow& r) {
  out << "{\"name\":" << JsonString(r.name) << ",\"size\":";
  if (r.size < 0)
    out << "null";
  else
    out << r.size;
  out << ",\"state\":" << JsonString(r.state) << "}";
}

void PrintJsonRows(std::ostream& out, const std::vector<ReportRow>& rows) {
  out << "[";
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i) out << ",";
    PrintJsonRow(out, rows[i]);
  }
  out << "]";
}

int64_t SizeOnDisk(const std::string& name) { return FileTargetExists(name) ? GetFileSize64(name).value : -1; }

// Answers the rebuild's questions the way that finds out the most without
// writing anything: the segment error dialog rebuilds (in memory), digest
// questions continue, locate retries give up. Only the directory prompt
// and folder choice reach the real front end, since only a person knows
// where segments were moved to.
class InspectFrontEnd : public FrontEnd {
 public:
  explicit InspectFrontEnd(FrontEnd* real) : real_(real) {}

  Answer MessageBox(const std::string&, Buttons buttons, Icon, DefaultButton) override {
    if (buttons == Buttons::Ok) return Answer::Ok;
    if (buttons == Buttons::YesNo) return Answer::Yes;
    // A locate question gives up: the rebuild stops there.
    return Answer::Cancel;
  }
  Answer AskForSegmentDirectory(const std::string& text) override {
    // Asked again with the same text: the person could not help.
    if (!asked_.insert(text).second || !real_) return Answer::No;
    return real_->AskForSegmentDirectory(text);
  }
  std::optional<std::string> BrowseFolder(const std::string& title) override {
    return real_ ? real_->BrowseFolder(title) : std::nullopt;
  }
  std::optional<std::string> ChooseSaveFile(const std::string&, const std::string&) override { return std::nullopt; }
  void SplitComplete(int, const std::string&) override {}
  void RebuildComplete(const std::string&) override {}
  void RebuildCompleteWithErrors(const std::string&) override {}
  SegmentChoice SegmentError(const std::string&) override { return SegmentChoice::Rebuild; }
  PreviewResult Preview(PreviewRequest&) override { return PreviewResult::Cancel; }
  void Beep(BeepKind) override {}
  void Post(WindowMessage) override {}
  void SetStartButtonsEnabled(bool) override {}

 protected:
  void ProgressChanged(const ProgressState& state) override {
    if (real_) real_->RestoreProgress(state);
  }

 private:
  FrontEnd* real_;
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
  bool ok = h.Magic() == MagicKind::Old || (h.Magic() == MagicKind::Current && h.CrcMatches());
  return ok ? "header ok, data not checked" : "damaged header, data not checked";
}

const char* FormName(bool compress, bool raid) { return compress ? "compressed" : raid ? "CRC-framed" : "plain"; }

}  // namespace

int VerifySet(JobRecord& job, const std::string& indexPath, std::ostream& out, bool json) {
  const std::string basePath = IndexBasePath(indexPath);
  InspectFrontEnd ui(job.ui);
  FindingLog log;
  CSegmentRebuilder rebuilder(job, std::string());
  rebuilder.SetInspection(&ui, &log);
  const tess::Outcome result = rebuilder.Rebuild(basePath);
  const auto outcome = rebuilder.outcome();
  const bool stopped = outcome == CSegmentRebuilder::Outcome::Stopped;
  const std::string& failure = result.failure;
  // An interrupt stops the check, not the set: say so instead of a verdict.
  const bool interrupted = stopped && job.AbortRequested();

  const int64_t n = log.known ? log.segmentCount : 1;
  bool anyFinding = false;
  std::string firstDamaged;  // the first segment whose MD5 is wrong
  std::vector<ReportRow> rows;
  std::vector<std::string> text;  // the report's lines
  std::string stopReason;
  for (int64_t i = 0; i < n; ++i) {
    ReportRow row{SegmentName(basePath, i), -1, ""};
    row.size = SizeOnDisk(row.name);
    std::string note;
    if (stopped && i > log.current) {
      row.state = QuickLook(row.name);
      // Past the stop the count is unproven (an old-format header has no
      // CRC): the first missing segment ends the list.
      if (row.size < 0) {
        text.push_back(row.name + ": " + row.state);
        rows.push_back(row);
        if (i + 1 < n) text.push_back("  " + std::to_string(n - i - 1) + " further segments not checked");
        break;
      }
    } else {
      auto it = log.found.find(i);
      if (it == log.found.end()) {
        row.state = stopped && i == log.current ? (interrupted ? "check interrupted here" : "stops the rebuild") : "ok";
      } else {
        bool onlyDigest = true;
        for (const auto& e : it->second) onlyDigest &= e.what == RebuildObserver::Finding::DigestMismatch;
        if (onlyDigest && !firstDamaged.empty()) {
          // The running MD5 covers every byte before: after one damaged
          // segment it cannot tell about the next ones.
          row.state = "present, MD5 not comparable after " + FileNamePart(firstDamaged);
        } else {
          for (const auto& e : it->second) {
            if (!row.state.empty()) row.state += "; ";
            row.state += Describe(e);
            anyFinding |= e.what != RebuildObserver::Finding::HeaderCrcWrong;
            if (e.what == RebuildObserver::Finding::DigestMismatch && firstDamaged.empty()) firstDamaged = row.name;
          }
          bool noRepair = true;
          for (const auto& e : it->second) noRepair &= NeedsNoRepair(e.what);
          const bool repairsFailed = stopped && i == log.current;
          if (!noRepair) row.state += repairsFailed ? ", not repairable" : ", repairable";
        }
      }
    }
    text.push_back(row.name + ": " + row.state);
    rows.push_back(row);
    if (stopped && i == log.current && !failure.empty()) {
      stopReason = CondenseMessage(failure);
      text.push_back("  " + stopReason);
    }
  }
  std::optional<ReportRow> parityRow;
  if (log.known && log.raid) {
    ReportRow p{SegmentName(basePath, n), -1, ""};
    p.size = SizeOnDisk(p.name);
    if (log.noParity) {
      p.state = "parity was not made";
    } else {
      p.state = p.size >= 0 ? "parity segment, present" : "parity segment, missing";
      if (p.size < 0 && !anyFinding) p.state += " (not needed)";
    }
    text.push_back(p.name + ": " + p.state);
    parityRow = p;
  }
  if (stopped && !log.known && !failure.empty() && log.found.empty()) {
    stopReason = CondenseMessage(failure);
    text.push_back("  " + stopReason);
  }

  const bool digestWrong = !firstDamaged.empty();
  const bool exact = outcome == CSegmentRebuilder::Outcome::Completed && !digestWrong;
  std::string verdict, summary;
  if (interrupted) {
    verdict = "interrupted";
    summary = "none, the check was interrupted";
  } else if (exact) {
    verdict = anyFinding ? "repairable" : "exact";
    summary = anyFinding ? "the set rebuilds exactly, with RAID repair" : "the set rebuilds exactly";
  } else if (outcome == CSegmentRebuilder::Outcome::CompletedWithErrors || digestWrong) {
    verdict = "inexact";
    summary = "the set rebuilds, but not exactly (MD5 signature incorrect)";
    if (digestWrong) summary += "; first damaged segment: " + firstDamaged;
  } else {
    verdict = "unrebuildable";
    summary = "the set cannot be rebuilt";
  }
  if (json) {
    out << "{\"set\":" << JsonString(SegmentName(basePath, 0)) << ",\"segments\":";
    PrintJsonRows(out, rows);
    out << ",\"parity\":";
    if (parityRow)
      PrintJsonRow(out, *parityRow);
    else
      out << "null";
    out << ",\"verdict\":" << JsonString(verdict) << ",\"summary\":" << JsonString(summary);
    if (!stopReason.empty()) out << ",\"message\":" << JsonString(stopReason);
    if (!firstDamaged.empty()) out << ",\"first_damaged\":" << JsonString(firstDamaged);
    out << "}\n";
  } else {
    for (const auto& line : text) out << Shown(line) << "\n";
    out << "verdict: " << Shown(summary) << "\n";
  }
  return exact ? 0 : 1;
}

int PrintSetInfo(JobRecord& job, const std::string& indexPath, std::ostream& out, bool json, std::ostream* errors) {
  (void)job;
  const std::string basePath = IndexBasePath(indexPath);
  const std::string name = SegmentName(basePath, 0);
  auto fail = [&](const std::string& why) {
    if (json)
      out << "{\"set\":" << JsonString(name) << ",\"error\":" << JsonString(why) << "}\n";
    else
      (errors ? *errors : out) << Shown(why) << "\n";
    return 1;
  };
  File f = File::OpenRead(name);
  if (!f.IsOpen()) return fail("cannot open " + name + ": " + GetSystemErrorText());
  if (SplitWasInterrupted(basePath)) {
    if (json) return fail(CondenseMessage(kSplitInterruptedText));
    out << "index file:      " << Shown(name) << "\n";
    out << CondenseMessage(kSplitInterruptedText) << "\n";
    return 1;
  }
  IndexHeader h;
  int64_t got = f.Read(h.bytes, kIndexHeaderSize);
  if (got != static_cast<int64_t>(kIndexHeaderSize)) return fail("cannot read the index header of " + name);
  const MagicKind magic = h.Magic();
  if (magic == MagicKind::Other) {
    if (json) return fail("not a segment header, or damaged");
    out << "index file:      " << Shown(name) << "\n";
    out << "header:          not a segment header, or damaged\n";
    return 1;
  }
  std::string format = magic == MagicKind::Current ? "KZVTessaline" : "KZVDorvantic";
  char version[32];
  std::snprintf(version, sizeof version, "%.1f", static_cast<double>(h.Version()));
  bool crcOk = magic == MagicKind::Old || h.CrcMatches();
  const uint32_t flags = h.HasCurrentFormat() ? h.Flags() : 0;
  const bool compress = flags & HF_COMPRESSED, raid = flags & HF_RAID, noParity = flags & HF_NO_PARITY;
  const int64_t n = h.SegmentCount();

  std::vector<ReportRow> rows;
  // The count comes from the file: a damaged one must not make the listing
  // endless. Four-digit names end at 9999.
  constexpr int64_t kMaxListed = 10000;
  const int64_t listed = std::clamp<int64_t>(n, 0, kMaxListed);
  for (int64_t i = 0; i < listed; ++i) {
    ReportRow r{SegmentName(basePath, i), -1, ""};
    r.size = SizeOnDisk(r.name);
    r.state = r.size >= 0 ? "present" : "missing";
    rows.push_back(r);
  }
  std::optional<ReportRow> parityRow;
  std::string parity = "none";
  if (raid && noParity) {
    parity = "requested, not made";
  } else if (raid) {
    ReportRow p{SegmentName(basePath, n), -1, ""};
    p.size = SizeOnDisk(p.name);
    p.state = p.size >= 0 ? "present" : "missing";
    parity = p.name + " (" + p.state + ")";
    parityRow = p;
  }
  const std::string count =
      std::to_string(n) + (n == 1 ? " data segment" : " data segments") + (parityRow ? " + parity" : "");

  if (json) {
    out << "{\"set\":" << JsonString(name) << ",\"format\":" << JsonString(format + " " + version)
        << ",\"header_crc_ok\":" << (crcOk ? "true" : "false") << ",\"source\":" << JsonString(h.SourcePath())
        << ",\"source_kb\":" << h.TotalKB() << ",\"form\":" << JsonString(FormName(compress, raid))
        << ",\"file_md5\":" << JsonString(Md5::Hex(h.FileDigest())) << ",\"segments\":";
    PrintJsonRows(out, rows);
    out << ",\"parity\":";
    if (parityRow)
      PrintJsonRow(out, *parityRow);
    else
      out << JsonString(parity);
    out << ",\"verdict\":null}\n";
    return crcOk ? 0 : 1;
  }
  out << "index file:      " << Shown(name) << "\n";
  out << "format:          " << format << " " << version
      << (magic == MagicKind::Old ? ""
          : crcOk                 ? ", header CRC ok"
                                  : ", header CRC wrong")
      << "\n";
  out << "source:          " << Shown(h.SourcePath()) << "\n";
  out << "source size:     " << h.TotalKB() << " KB\n";
  out << "segments:        " << count << "\n";
  out << "form:            " << FormName(compress, raid) << "\n";
  out << "parity:          " << Shown(parity) << "\n";
  out << "file MD5:        " << Md5::Hex(h.FileDigest()) << "\n";
  out << "segment MD5:     " << Md5::Hex(h.RunningDigest()) << " (source bytes through this segment)\n";
  out << "segment length:  " << h.SegmentLength() << " bytes\n";
  for (const auto& r : rows)
    out << "  " << Shown(r.name) << "  " << (r.size >= 0 ? std::to_string(r.size) + " bytes" : std::string("missing"))
        << "\n";
  if (listed < n) out << "  " << (n - listed) << " further segments not listed\n";
  if (parityRow)
    out << "  " << Shown(parityRow->name) << "  "
        << (parityRow->size >= 0 ? std::to_string(parityRow->size) + " bytes" : std::string("missing"))
        << " (parity)\n";
  return crcOk ? 0 : 1;
}

}  // namespace tess
