#include "app/core/command_line.h"

#include <unistd.h>

#include <cctype>
#include <charconv>
#include <climits>
#include <cstdint>

#include "container/segment_naming.h"
#include "job/frontend.h"
#include "job/job_record.h"
#include "platform/file_util.h"

namespace tess {
namespace {

constexpr const char* kOptionKeys[] = {"SIZE", "MODE", "AUTO",     "QUIET",    "DEST",
                                       "RAID", "COMP", "EDITTIME", "EDITFRAME"};

std::string RemoveChar(const std::string& s, char c) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s)
    if (ch != c) out += ch;
  return out;
}

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// A name passed on with its quotes (a launcher that quoted it twice).
std::string StripEnclosingQuotes(const std::string& s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
  return s;
}

// The key of an option token as it is compared: upper case, no spaces.
std::string OptionKey(const std::string& token) {
  std::string key = token.substr(0, token.find('='));
  return RemoveChar(RemoveChar(ToUpper(key), ' '), '"');
}

bool IsKnownKey(const std::string& key) {
  for (const char* k : kOptionKeys)
    if (key == k) return true;
  return false;
}

// The option token of arg (without "--" or the run of "/"), or false when
// arg is not one of the nine options.
bool OptionToken(const std::string& arg, std::string& token) {
  std::string a = StripEnclosingQuotes(arg);
  if (a.rfind("--", 0) == 0) {
    token = a.substr(2);
  } else if (!a.empty() && a.front() == '/') {
    size_t first = a.find_first_not_of('/');
    token = first == std::string::npos ? std::string() : a.substr(first);
  } else {
    return false;
  }
  return IsKnownKey(OptionKey(token));
}

// Leading signed decimal digits; no digits gives 0. Saturates.
int64_t LeadingInteger(const std::string& s) {
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
  int64_t n = 0;
  for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) {
    if (n > (INT64_MAX - 9) / 10) {
      n = INT64_MAX;
      break;
    }
    n = n * 10 + (s[i] - '0');
  }
  return negative ? -n : n;
}

// The size field holds 0..9999999; anything else is kept out of range so
// that the Split handler's validation refuses it.
uint32_t SizeFieldValue(int64_t n) {
  if (n < 0 || n > static_cast<int64_t>(UINT32_MAX)) return UINT32_MAX;
  return static_cast<uint32_t>(n);
}

// One unsigned decimal number with an optional fraction ("12", "12.5", ".5").
bool ParseDecimal(const std::string& s, double& out) {
  if (s.empty()) return false;
  size_t digits = 0, dots = 0;
  for (char c : s) {
    if (std::isdigit(static_cast<unsigned char>(c)))
      ++digits;
    else if (c == '.')
      ++dots;
    else
      return false;
  }
  if (digits == 0 || dots > 1) return false;
  // from_chars ignores the locale, which a GUI toolkit may have changed.
  std::string text = s.front() == '.' ? "0" + s : s;
  auto res = std::from_chars(text.data(), text.data() + text.size(), out);
  return res.ec == std::errc() && res.ptr == text.data() + text.size();
}

// "START,STOP" or "START-STOP"; start must lie before stop.
bool ParseClip(const std::string& value, double& start, double& stop) {
  size_t sep = value.find_first_of(",-");
  if (sep == std::string::npos) return false;
  if (value.find_first_of(",-", sep + 1) != std::string::npos) return false;
  double a = 0, b = 0;
  if (!ParseDecimal(value.substr(0, sep), a) || !ParseDecimal(value.substr(sep + 1), b)) return false;
  if (!(a < b)) return false;
  start = a;
  stop = b;
  return true;
}

}  // namespace

std::string GetProgramDirectory() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::string();
  std::string path(buf, static_cast<size_t>(n));
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return path;
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::array<std::string, 10> SplitCommandLine(const std::vector<std::string>& args) {
  std::array<std::string, 10> slots;
  bool have_name = false;
  size_t next = 1;
  for (const auto& arg : args) {
    std::string token;
    if (OptionToken(arg, token)) {
      if (next <= 9) slots[next++] = token;  // options after the ninth are ignored
      continue;
    }
    if (!have_name) {
      slots[0] = Trim(StripEnclosingQuotes(arg));
      have_name = true;
    }
  }
  return slots;
}

void ApplyCommandLineOption(const std::string& option, JobRecord& job, PageState& pages, FrontEnd& ui) {
  size_t eq = option.find('=');
  std::string key = OptionKey(option);
  std::string value = eq == std::string::npos ? std::string() : option.substr(eq + 1);
  if (key != "DEST") value = RemoveChar(RemoveChar(ToUpper(value), ' '), '"');

  if (key == "SIZE") {
    int64_t n = LeadingInteger(value);
    if (value.size() <= 7) {
      pages.split.kilobytes = true;
      pages.split.megabytes = false;
      pages.split.size = SizeFieldValue(n);
    } else {
      pages.split.kilobytes = false;
      pages.split.megabytes = true;
      pages.split.size = SizeFieldValue(n < 0 ? n : n / 1000);
    }
  } else if (key == "MODE") {
    if (value == "STD")
      pages.split.mode = SplitMode::Standard;
    else if (value == "VID")
      pages.split.mode = SplitMode::Smart;
    else if (value == "RAW")
      pages.split.mode = SplitMode::Raw;
  } else if (key == "AUTO") {
    job.autoRun = true;
  } else if (key == "QUIET") {
    job.autoRun = true;
    ui.HideWindow();
  } else if (key == "DEST") {
    // Paths keep their case; spaces around the value are not part of it.
    std::string dir = Trim(StripEnclosingQuotes(Trim(value)));
    if (dir.empty()) return;  // an empty value would name the root directory
    if (dir.back() != '/') dir += '/';
    job.destDir = dir;
  } else if (key == "RAID") {
    job.CreateRAIDSegments.value = 1;
  } else if (key == "COMP") {
    job.CompressSegments.value = 1;
  } else if (key == "EDITTIME" || key == "EDITFRAME") {
    double start = 0, stop = 0;
    if (!ParseClip(value, start, stop)) {
      ui.EditOptionInvalid();
      return;
    }
    job.editMode = true;
    job.editByFrame = key == "EDITFRAME";
    job.clipStart = start;
    job.clipStop = stop;
  }
}

PostedClick ProcessCommandLine(JobRecord& job, PageState& pages, FrontEnd& ui) {
  if (job.commandLine.empty()) return PostedClick::None;
  // A command line never inherits these two stored choices.
  job.CreateRAIDSegments.value = 0;
  job.CompressSegments.value = 0;

  std::array<std::string, 10> slots = SplitCommandLine(job.commandLine);
  for (size_t i = 1; i < slots.size(); ++i) {
    if (slots[i].empty()) break;
    ApplyCommandLineOption(slots[i], job, pages, ui);
  }
  pages.split.smartOption = SmartOption::None;

  const std::string& name = slots[0];
  // Only the file's own name tells an index file: a folder named like one
  // holds files to split.
  if (!NamesIndexFile(name)) {
    pages.split.fileName = name;
    pages.active = ActivePage::Split;
    return job.autoRun ? PostedClick::Split : PostedClick::None;
  }
  pages.active = ActivePage::Rebuild;
  pages.rebuild.indexFile = name;
  if (!job.destDir.empty()) {
    pages.rebuild.destination = job.destDir;
    job.destDir.clear();
  }
  return job.autoRun ? PostedClick::Rebuild : PostedClick::None;
}

}  // namespace tess
