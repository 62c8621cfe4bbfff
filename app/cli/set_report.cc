/*
 * Prints the result of checking a segment set, or the listing of its header and segments, as text
 * or as one JSON object. VerifySet and PrintSetInfo obtain a finished report and pass it to
 * PrintVerifyReport or PrintInfoReport, which pick the printer. These also derive the 0 or 1
 * result from the report alone, so it does not depend on the output form.
 */
#include "app/cli/set_report.h"

#include <cstdio>
#include <vector>

#include "platform/text_escape.h"

namespace tess {
namespace {

// Callers add the newline after this call, so only the report's text is escaped and not the
// layout's own line breaks.
std::string Shown(const std::string& text) { return EscapeControlBytes(text); }

void PrintJsonRow(std::ostream& out, const SegmentRow& r) {
  out << "{\"name\":" << JsonString(r.name) << ",\"size\":";
  // A negative size marks a missing segment, which SizeText shows as "missing". JSON gets null, so
  // a reader cannot add -1 to a total.
  if (r.size < 0)
    out << "null";
  else
    out << r.size;
  out << ",\"state\":" << JsonString(r.state) << "}";
}

void PrintJsonRows(std::ostream& out, const std::vector<SegmentRow>& rows) {
  out << "[";
  for (size_t i = 0; i < rows.size(); ++i) {
    // The comma goes before each row but the first, so an empty list gives "[]".
    if (i) out << ",";
    PrintJsonRow(out, rows[i]);
  }
  out << "]";
}

void PrintVerifyJson(const SetVerifyReport& r, std::ostream& out) {
  out << "{\"set\":" << JsonString(r.set) << ",\"segments\":";
  PrintJsonRows(out, r.segments);
  // The parity key is written even without parity, as null, whereas message, first_damaged and
  // recovery appear only when there is something to tell.
  out << ",\"parity\":";
  if (r.parity)
    PrintJsonRow(out, *r.parity);
  else
    out << "null";
  out << ",\"verdict\":" << JsonString(r.verdict) << ",\"summary\":" << JsonString(r.summary);
  if (!r.reason.empty()) out << ",\"message\":" << JsonString(r.reason);
  if (!r.firstDamaged.empty()) out << ",\"first_damaged\":" << JsonString(r.firstDamaged);
  if (!r.recovery.empty()) {
    // An object here, with its rows under "segments"; PrintInfoJson writes "recovery" as a plain
    // array.
    out << ",\"recovery\":{\"segments\":";
    PrintJsonRows(out, r.recovery);
    out << ",\"sound_rows\":" << r.recoveryRows << ",\"segments_at_fault\":" << r.atFault << ",\"can_lose\":";
    // A negative count stands for no figure and becomes null.
    if (r.canLose < 0)
      out << "null";
    else
      out << r.canLose;
    out << ",\"summary\":" << JsonString(r.recoveryText) << "}";
  }
  out << "}\n";
}

void PrintVerifyText(const SetVerifyReport& r, std::ostream& out) {
  for (size_t k = 0; k < r.segments.size(); ++k) {
    out << Shown(r.segments[k].name + ": " + r.segments[k].state) << "\n";
    // The reason is printed under the segment it belongs to; with reasonAfterList set it follows
    // the parity and recovery rows instead.
    if (r.reasonUnder == k) out << Shown("  " + r.reason) << "\n";
  }
  if (r.notChecked > 0) out << "  " << r.notChecked << " further segments not checked\n";
  if (r.parity) out << Shown(r.parity->name + ": " + r.parity->state) << "\n";
  for (const SegmentRow& row : r.recovery) out << Shown(row.name + ": " + row.state) << "\n";
  if (r.reasonAfterList) out << Shown("  " + r.reason) << "\n";
  out << "verdict: " << Shown(r.summary) << "\n";
  if (!r.recovery.empty()) out << "recovery: " << Shown(r.recoveryText) << "\n";
}

std::string SizeText(const SegmentRow& r) { return r.size >= 0 ? std::to_string(r.size) + " bytes" : "missing"; }

void PrintInfoJson(const SetInfoReport& r, std::ostream& out) {
  // A header that could not be used leaves only the set and the error. Readers should look for
  // "error" before other keys.
  if (r.problem != InfoProblem::None) {
    out << "{\"set\":" << JsonString(r.set) << ",\"error\":" << JsonString(r.outcome.failure) << "}\n";
    return;
  }
  out << "{\"set\":" << JsonString(r.set) << ",\"format\":" << JsonString(r.format)
      << ",\"header_crc_ok\":" << (r.headerCrcOk ? "true" : "false") << ",\"source\":" << JsonString(r.source)
      << ",\"source_kb\":" << r.sourceKB << ",\"form\":" << JsonString(r.form)
      << ",\"file_md5\":" << JsonString(r.fileMd5) << ",\"segments\":";
  PrintJsonRows(out, r.segments);
  out << ",\"parity\":";
  // Either a row object or, without a parity row, a string with the parity text, where the verify
  // form has null.
  if (r.parity)
    PrintJsonRow(out, *r.parity);
  else
    out << JsonString(r.parityText);
  if (!r.recovery.empty()) {
    out << ",\"recovery\":";
    PrintJsonRows(out, r.recovery);
  }
  // A listing reaches no verdict, so the key is null here and holds a string in the verify form.
  out << ",\"verdict\":null}\n";
}

// A header that cannot be shown: the file's own failures on one line, the
// others under the index file's name.
void PrintInfoProblem(const SetInfoReport& r, std::ostream& out, std::ostream* errors) {
  switch (r.problem) {
    case InfoProblem::CannotOpen:
    // Goes to the caller's error stream when there is one. main collects it there and prints it on
    // standard error after the progress display has ended.
    case InfoProblem::CannotRead: (errors ? *errors : out) << Shown(r.outcome.failure) << "\n"; return;
    case InfoProblem::SplitInterrupted:
      out << "index file:      " << Shown(r.set) << "\n" << r.outcome.failure << "\n";
      return;
    case InfoProblem::NotAHeader:
      out << "index file:      " << Shown(r.set) << "\n";
      out << "header:          not a segment header, or damaged\n";
      return;
    case InfoProblem::None: return;
  }
}

void PrintInfoText(const SetInfoReport& r, std::ostream& out) {
  const int64_t n = r.segmentCount;
  // For 5 segments with parity and 2 recovery rows this reads "5 data segments + parity + 2
  // recovery". The number comes from segmentCount, as the rows listed below may be fewer.
  const std::string count =
      std::to_string(n) + (n == 1 ? " data segment" : " data segments") + (r.parity ? " + parity" : "") +
      (r.recovery.empty() ? std::string() : " + " + std::to_string(r.recovery.size()) + " recovery");
  out << "index file:      " << Shown(r.set) << "\n";
  out << "format:          " << r.format
      << (r.oldFormat     ? ""
          : r.headerCrcOk ? ", header CRC ok"
                          : ", header CRC wrong")
      << "\n";
  out << "source:          " << Shown(r.source) << "\n";
  out << "source size:     " << r.sourceKB << " KB\n";
  out << "segments:        " << count << "\n";
  out << "form:            " << r.form << "\n";
  out << "parity:          " << Shown(r.parityText) << "\n";
  out << "file MD5:        " << r.fileMd5 << "\n";
  out << "segment MD5:     " << r.segmentMd5 << " (source bytes through this segment)\n";
  out << "segment length:  " << r.segmentLength << " bytes\n";
  for (const auto& row : r.segments) out << "  " << Shown(row.name) << "  " << SizeText(row) << "\n";
  if (r.notListed > 0) out << "  " << r.notListed << " further segments not listed\n";
  if (r.parity) out << "  " << Shown(r.parity->name) << "  " << SizeText(*r.parity) << " (parity)\n";
  for (const SegmentRow& row : r.recovery)
    out << "  " << Shown(row.name) << "  " << SizeText(row) << " (" << Shown(row.state) << ")\n";
}

}  // namespace

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (char ch : text) {
    // As a signed char, a byte from 0x80 up would be negative and pass the test for control
    // characters. Unsigned, it is copied unchanged, which keeps UTF-8 names whole.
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

int PrintVerifyReport(const SetVerifyReport& report, std::ostream& out, bool json) {
  if (json)
    PrintVerifyJson(report, out);
  else
    PrintVerifyText(report, out);
  // Only an exact rebuild counts as success; main passes any other result on as a failed run.
  return report.exact ? 0 : 1;
}

int PrintInfoReport(const SetInfoReport& report, std::ostream& out, bool json, std::ostream* errors) {
  if (json)
    PrintInfoJson(report, out);
  else if (report.problem != InfoProblem::None)
    PrintInfoProblem(report, out, errors);
  else
    PrintInfoText(report, out);
  // A wrong header CRC still gets the full listing, but the result is 1.
  return report.problem == InfoProblem::None && report.headerCrcOk ? 0 : 1;
}

int VerifySet(JobRecord& job, const std::string& indexPath, std::ostream& out, bool json) {
  return PrintVerifyReport(InspectSet(job, indexPath), out, json);
}

int PrintSetInfo(JobRecord&, const std::string& indexPath, std::ostream& out, bool json, std::ostream* errors) {
  return PrintInfoReport(ReadSetInfo(indexPath), out, json, errors);
}

}  // namespace tess
