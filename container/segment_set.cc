#include "container/segment_set.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "container/messages.h"
#include "container/segment_format.h"
#include "job/job_record.h"
#include "platform/file.h"
#include "platform/file_lock.h"
#include "platform/file_util.h"
#include "platform/thread_annotations.h"

namespace tess {

void DeletePartialSegments(JobRecord& job, const std::string& basePath, int lastNumber) {
  for (int n = 0; n <= lastNumber; ++n) DeleteFile(BuildSegmentFileName(job, basePath, n));
  if (!job.intermediateFile.empty()) {
    DeleteFile(job.intermediateFile);
    job.intermediateFile.clear();
  }
}

namespace {

constexpr const char* kJournalSuffix = ".journal";
constexpr const char* kLockSuffix = ".lock";
constexpr const char* kJournalMagic = "TESSJRNL1";
// A journal names at most 10000 members twice, each name under 256 bytes.
constexpr int64_t kMaxJournalBytes = 8 << 20;

// What a job was doing with its names, so that the next job on the same
// names can finish or undo it. Kind 'A', in a journal beside the set: a
// member of an older set moved aside, by file name in the journal's folder
// (dev and ino are the moved file's). Kind 'T', in the set's lock file: a
// rebuild's hidden temporary file and the file it replaces, full paths.
struct JournalEntry {
  char kind = 'A';
  std::string original;
  std::string hidden;
  uint64_t dev = 0;
  uint64_t ino = 0;
};

struct Journal {
  bool committed = false;  // the new set is whole: the older one may go
  std::vector<JournalEntry> entries;
};

// Fields end with a NUL byte, which no file name holds.
std::string EncodeJournal(const Journal& journal) {
  std::string out = std::string(kJournalMagic) + '\0' + (journal.committed ? "C" : "P") + '\0';
  for (const JournalEntry& e : journal.entries) {
    if (e.kind == 'A')
      out += std::string("A") + '\0' + std::to_string(e.dev) + '\0' + std::to_string(e.ino) + '\0' + e.original + '\0' +
             e.hidden + '\0';
    else
      out += std::string("T") + '\0' + e.original + '\0' + e.hidden + '\0';
  }
  return out;
}

bool ParseNumber(const std::string& text, uint64_t& value) {
  if (text.empty() || text.size() > 20) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

// Nothing but a whole journal is read: a cut one (fields missing at the
// end) is refused.
std::optional<Journal> DecodeJournal(const std::string& bytes) {
  std::vector<std::string> fields;
  size_t begin = 0;
  for (size_t end; (end = bytes.find('\0', begin)) != std::string::npos; begin = end + 1)
    fields.push_back(bytes.substr(begin, end - begin));
  if (begin != bytes.size() || fields.size() < 2 || fields[0] != kJournalMagic) return std::nullopt;
  if (fields[1] != "P" && fields[1] != "C") return std::nullopt;
  Journal journal;
  journal.committed = fields[1] == "C";
  for (size_t i = 2; i < fields.size();) {
    JournalEntry e;
    e.kind = fields[i] == "A" ? 'A' : 'T';
    if (e.kind == 'A') {
      if (fields[i] != "A" || i + 5 > fields.size() || !ParseNumber(fields[i + 1], e.dev) ||
          !ParseNumber(fields[i + 2], e.ino))
        return std::nullopt;
      e.original = fields[i + 3];
      e.hidden = fields[i + 4];
      i += 5;
    } else {
      if (fields[i] != "T" || i + 3 > fields.size()) return std::nullopt;
      e.original = fields[i + 1];
      e.hidden = fields[i + 2];
      i += 3;
    }
    journal.entries.push_back(std::move(e));
  }
  return journal;
}

bool ReadJournal(const std::string& path, Journal& journal) {
  File f = File::OpenRead(path, AccessHint::Normal);
  const int64_t size = f.IsOpen() ? GetFileSize64(path).value : 0;
  if (size <= 0 || size > kMaxJournalBytes) return false;
  std::string bytes(static_cast<size_t>(size), '\0');
  if (f.Read(bytes.data(), bytes.size()) != size) return false;
  auto decoded = DecodeJournal(bytes);
  if (!decoded) return false;
  journal = std::move(*decoded);
  return true;
}

// True when tail is six letters or digits, as mkstemp and RandomTail make.
bool IsRandomTail(const std::string& text, size_t from) {
  if (text.size() != from + 6) return false;
  for (size_t k = from; k < text.size(); ++k)
    if (!std::isalnum(static_cast<unsigned char>(text[k]))) return false;
  return true;
}

bool IsPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Only names of the forms this program makes are ever acted on: a journal
// cannot make a job touch another file.
bool IsBackupOf(const std::string& original, const std::string& hidden) {
  const std::string lead = "." + original + ".old-";
  return IsPlainName(original) && hidden.compare(0, lead.size(), lead) == 0 && IsRandomTail(hidden, lead.size());
}

// Both full paths: a temporary is made beside the file it replaces.
bool IsTemporaryOf(const std::string& target, const std::string& hidden) {
  const std::string lead = HiddenCompanionPath(target, ".");
  return IsPlainName(FileNamePart(hidden)) && hidden.compare(0, lead.size(), lead) == 0 &&
         IsRandomTail(hidden, lead.size());
}

std::string RandomTail() {
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[6] = {};
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    const auto seed = static_cast<uint64_t>(::getpid()) ^ static_cast<uint64_t>(std::time(nullptr));
    for (size_t k = 0; k < sizeof bytes; ++k) bytes[k] = static_cast<unsigned char>(seed >> (8 * k));
  }
  std::string tail;
  for (unsigned char b : bytes) tail += kChars[b % 62];
  return tail;
}

// A hidden name in path's folder that no entry has yet; empty when none
// was found.
std::string FreeBackupName(const std::string& path) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = "." + FileNamePart(path) + ".old-" + RandomTail();
    struct stat st;
    if (::lstat((DirectoryPart(path) + name).c_str(), &st) != 0 && errno == ENOENT) return name;
  }
  return {};
}

// Moves path to backup. The placeholder is made with O_EXCL, so no other
// file is ever replaced; rename moves a link itself, never what it points
// to.
bool MoveAside(const std::string& path, const std::string& backup) {
  const int fd = ::open(backup.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  if (std::rename(path.c_str(), backup.c_str()) != 0) {
    ::unlink(backup.c_str());
    return false;
  }
  return true;
}

// The members of the older set (0 up to the first missing number), with
// the hidden names they will take.
Journal PlanSetAside(const JobRecord& job, const std::string& sourcePath) {
  Journal plan;
  for (int n = 0; n <= 9999; ++n) {
    const std::string member = BuildSegmentFileName(job, sourcePath, n);
    struct stat st;
    if (!FileExists(member) || ::lstat(member.c_str(), &st) != 0) break;
    std::string backup = FreeBackupName(member);
    if (backup.empty()) break;
    plan.entries.push_back({'A', FileNamePart(member), std::move(backup), st.st_dev, st.st_ino});
  }
  return plan;
}

// The journal is on the disk before the first member moves; one that cannot
// be written leaves the set-aside as it was without it.
void SetAsideOlderSet(JobRecord& job, const std::string& sourcePath, const std::string& firstName) {
  Journal plan = PlanSetAside(job, sourcePath);
  if (plan.entries.empty()) return;
  const std::string dir = DirectoryPart(firstName);
  const std::string journal = HiddenCompanionPath(firstName, kJournalSuffix);
  const bool journaled = ReplaceFileDurably(journal, EncodeJournal(plan));
  for (const JournalEntry& e : plan.entries) {
    if (!MoveAside(dir + e.original, dir + e.hidden)) break;  // the split then overwrites what is left
    job.setAside.push_back({dir + e.original, dir + e.hidden});
  }
  if (!journaled || job.setAside.size() == plan.entries.size()) return;
  plan.entries.resize(job.setAside.size());
  if (plan.entries.empty() || !ReplaceFileDurably(journal, EncodeJournal(plan))) ::unlink(journal.c_str());
}

bool IsFile(const std::string& path, const JournalEntry& e, bool sameFile) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (sameFile) return st.st_dev == e.dev && st.st_ino == e.ino;
  return S_ISREG(st.st_mode);
}

// One member of a set whose replacement never finished: the moved file
// goes back over the partial new one; an unused placeholder goes. True
// when a member came back.
bool GiveBack(const std::string& dir, const JournalEntry& e) {
  const std::string hidden = dir + e.hidden;
  if (IsFile(hidden, e, true)) return std::rename(hidden.c_str(), (dir + e.original).c_str()) == 0;
  if (IsFile(hidden, e, false) && GetFileSize64(hidden).value == 0) ::unlink(hidden.c_str());
  return false;
}

// Restores or removes the older set that the journal beside name lists;
// member names the set's members (the partial new ones past the older set
// go when it comes back). The message for the user, or empty.
std::string MendFromJournal(const std::string& name, const std::function<std::string(int)>& member) {
  const std::string journal = HiddenCompanionPath(name, kJournalSuffix);
  Journal j;
  const bool found = ReadJournal(journal, j);
  ::unlink(journal.c_str());
  ::unlink((journal + ".new").c_str());
  if (!found) return {};
  const std::string dir = DirectoryPart(name);
  int restored = 0, removed = 0;
  for (const JournalEntry& e : j.entries) {
    if (e.kind != 'A' || !IsBackupOf(e.original, e.hidden)) continue;
    if (!j.committed)
      restored += GiveBack(dir, e) ? 1 : 0;
    else if (IsFile(dir + e.hidden, e, true) && ::unlink((dir + e.hidden).c_str()) == 0)
      ++removed;
  }
  if (restored > 0)
    for (int n = static_cast<int>(j.entries.size()); n <= 9999 && FileExists(member(n)); ++n) DeleteFile(member(n));
  if (restored > 0) return kLeftoverSetRestoredText + name + kLeftoverSetRestoredTail;
  if (removed > 0) return kLeftoverSetRemovedText + name + kLeftoverSetRemovedTail;
  return {};
}

void Warn(JobRecord& job, const std::string& message) {
  if (!message.empty() && job.ui) job.ui->MessageBox(message, Buttons::Ok, Icon::Warning);
}

// The lock files each running job holds, by job.
Mutex g_held_mutex;
std::vector<std::pair<const JobRecord*, FileLock>>& HeldLocks() REQUIRES(g_held_mutex) {
  static auto* held = new std::vector<std::pair<const JobRecord*, FileLock>>;
  return *held;
}

// The lock the job took first (its set's), or none.
FileLock* FirstHeldLock(const JobRecord& job) REQUIRES(g_held_mutex) {
  for (auto& [owner, lock] : HeldLocks())
    if (owner == &job) return &lock;
  return nullptr;
}

// Removes what a 'T' note names: the temporary file, or, when the note was
// taken just before it was made, an empty one of its form beside the file.
bool RemoveNotedTemporary(const JournalEntry& e) {
  if (!e.hidden.empty())
    return IsTemporaryOf(e.original, e.hidden) && IsFile(e.hidden, e, false) && ::unlink(e.hidden.c_str()) == 0;
  const std::string dir = DirectoryPart(e.original);
  bool removed = false;
  for (const std::string& name : NamesStartingWith(dir, FileNamePart(HiddenCompanionPath(e.original, ".")))) {
    const std::string path = dir + name;
    if (IsTemporaryOf(e.original, path) && IsFile(path, e, false) && GetFileSize64(path).value == 0 &&
        ::unlink(path.c_str()) == 0)
      removed = true;
  }
  return removed;
}

// A rebuild killed before its end leaves the name of its hidden temporary
// file in the lock file, which the next job on the set now holds.
std::string MendRebuildTemporary(const JobRecord& job) {
  MutexLock guard(g_held_mutex);
  FileLock* lock = FirstHeldLock(job);
  auto decoded = lock ? DecodeJournal(lock->Recorded()) : std::nullopt;
  if (!decoded) return {};
  lock->Record({});
  std::string removedBeside;
  for (const JournalEntry& e : decoded->entries)
    if (e.kind == 'T' && RemoveNotedTemporary(e)) removedBeside = e.original;
  return removedBeside.empty() ? std::string() : kLeftoverTemporaryRemovedText + removedBeside;
}

// A standard split killed while it made its parity leaves the parity's
// hidden temporary file, named after no set; one that nothing holds open
// is no live job's. True when any went.
bool RemoveAbandonedParityFiles(const std::string& dir) {
  const std::string prefix = ".tessaline-parity-";
  bool removed = false;
  for (const std::string& name : NamesStartingWith(dir, prefix))
    if (IsRandomTail(name, prefix.size()) && IsAbandonedFile(dir + name) && ::unlink((dir + name).c_str()) == 0)
      removed = true;
  return removed;
}

// Locks name for the job. A name another job holds is asked about until
// that job has ended or the user gives up (without a person: at once).
// A folder where no lock file can be made cannot be written by any job:
// the job goes on.
bool HoldName(JobRecord& job, const std::string& name) {
  for (;;) {
    FileLock lock = FileLock::TryAcquire(HiddenCompanionPath(name, kLockSuffix));
    if (lock.state() == FileLock::State::Held) {
      MutexLock guard(g_held_mutex);
      HeldLocks().emplace_back(&job, std::move(lock));
      return true;
    }
    if (lock.state() == FileLock::State::Unavailable) return true;
    if (!job.ui) return false;
    if (job.ui->MessageBox(kSegmentsBusyText + name, Buttons::RetryCancel, Icon::Error) != Answer::Retry) return false;
  }
}

}  // namespace

bool ConfirmFirstSegmentOverwrite(JobRecord& job, const std::string& sourcePath, const std::string& firstName) {
  if (!FileExists(firstName)) return true;
  const Answer a = job.ui->MessageBox(
      "A file with the same name as the first split segment\nalready exists in the Destination Directory.\n\n"
      "Do you want to overwrite this file?\n\n" +
          firstName + "\n",
      Buttons::YesNo, Icon::Error, DefaultButton::Second);
  if (a != Answer::Yes) return false;
  SetAsideOlderSet(job, sourcePath, firstName);
  return true;
}

void ResolveSetAside(JobRecord& job, bool succeeded) {
  if (!job.setAside.empty()) {
    // Once the journal says committed, a job stopped from here on leaves
    // the new set: the next one deletes what is left of the older.
    const std::string journal = HiddenCompanionPath(job.setAside.front().original, kJournalSuffix);
    Journal j;
    if (succeeded && ReadJournal(journal, j)) {
      j.committed = true;
      ReplaceFileDurably(journal, EncodeJournal(j));
    }
    for (const auto& f : job.setAside) {
      if (succeeded)
        ::unlink(f.backup.c_str());
      else
        std::rename(f.backup.c_str(), f.original.c_str());
    }
    ::unlink(journal.c_str());
  }
  job.setAside.clear();
  ReleaseJobNames(job);
}

bool HoldSplitNames(JobRecord& job, const std::string& sourcePath) {
  const std::string first = BuildSegmentFileName(job, sourcePath, 0);
  if (!HoldName(job, first)) return false;
  std::string message = MendFromJournal(first, [&](int n) { return BuildSegmentFileName(job, sourcePath, n); });
  // Part of the same mend when the set was: one line says it.
  if (RemoveAbandonedParityFiles(DirectoryPart(first)) && message.empty())
    message = kLeftoverParityRemovedText + DirectoryPart(first);
  Warn(job, message);
  return true;
}

bool HoldRebuildNames(JobRecord& job) {
  const std::string base = job.rebuildBasePath;
  const std::string first = SegmentName(base, 0);
  if (!HoldName(job, first)) return false;
  Warn(job, MendFromJournal(first, [&](int n) { return SegmentName(base, n); }));
  Warn(job, MendRebuildTemporary(job));
  return true;
}

void ReleaseJobNames(JobRecord& job) {
  MutexLock guard(g_held_mutex);
  auto& held = HeldLocks();
  for (auto& [owner, lock] : held)
    if (owner == &job) lock.Release();
  std::erase_if(held, [&](const auto& entry) { return entry.first == &job; });
}

void NoteRebuildTemporary(const JobRecord& job, const std::string& outputPath, const std::string& tempPath) {
  MutexLock guard(g_held_mutex);
  FileLock* lock = FirstHeldLock(job);
  if (!lock) return;  // no lock file (a set on a read-only disc): nothing to note it in
  Journal j;
  j.entries.push_back({'T', outputPath, tempPath, 0, 0});
  lock->Record(EncodeJournal(j));
}

void ForgetRebuildTemporary(const JobRecord& job) {
  MutexLock guard(g_held_mutex);
  if (FileLock* lock = FirstHeldLock(job)) lock->Record({});
}

namespace {

// A header cut short (the split was killed while writing it) reads as
// zeros past its end, as the placeholder it started as.
bool ReadIndexHeader(const std::string& name, IndexHeader& h) {
  File f = File::OpenRead(name, AccessHint::Normal);
  return f.IsOpen() && f.Read(h.bytes, kIndexHeaderSize) >= 0;
}

bool LooksUnfinished(const IndexHeader& h) {
  bool allZero = true;
  for (uint8_t b : h.bytes) allZero &= b == 0;
  if (allZero) return true;
  return h.Magic() == MagicKind::Current && h.CrcMatches() && h.SegmentCount() == 0;
}

}  // namespace

bool SplitWasInterrupted(const std::string& basePath) {
  static const JobRecord kStandardNames;
  IndexHeader h0, h1;
  const bool has0 = ReadIndexHeader(BuildSegmentFileName(kStandardNames, basePath, 0), h0);
  if (has0 && !LooksUnfinished(h0)) return false;
  // Segment 0001 is read only when the index file cannot tell.
  const bool has1 = ReadIndexHeader(BuildSegmentFileName(kStandardNames, basePath, 1), h1);
  if (has1 && h1.Magic() == MagicKind::Current && h1.CrcMatches() && h1.SegmentCount() > 0) return false;
  if (has0) return true;
  return has1 && LooksUnfinished(h1);
}

void ReportFatalIoError(JobRecord& job, const std::string& fileName, std::string message, File* stream1, File* stream2,
                        const std::string& basePath, int lastNumber, FatalContext context) {
  if (message.empty()) {
    message = FatalReadWriteError(fileName, errno);
  }
  if (job.ui) job.ui->MessageBox(message, Buttons::Ok, Icon::Error);
  if (stream1) stream1->Close();
  if (stream2) stream2->Close();
  if (!basePath.empty()) {
    if (context == FatalContext::Split)
      DeletePartialSegments(job, basePath, lastNumber);
    else
      DeleteFile(basePath);
  }
}

}  // namespace tess
