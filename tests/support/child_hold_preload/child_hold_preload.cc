// A test-only preload (LD_PRELOAD) that holds or ends a program at an exact
// point without a hook in the program (support/child_hold.h). Two triggers,
// each set by its environment variable:
// - TESS_TEST_HOLD_OPEN: the first open of a path ending with it stops the
//   whole process (SIGSTOP) before the open is made.
// - TESS_TEST_CHANGE_AT: the file change (write, pwrite, rename, unlink,
//   ftruncate on descriptors past standard error) of that number stops the
//   process (TESS_TEST_CHANGE_ACTION=stop) or kills it (SIGKILL) before the
//   call runs. With TESS_TEST_CHANGE_COUNT_FILE set the count is written
//   there at exit, so a test can choose points inside a job.
// The test acts while the process is stopped and lets it go on with SIGCONT.
//
// Built without sanitizers: it is also loaded into programs that are not
// (the shell that starts the program under test).

// The names defined here are the plain symbols, not the header's redirects
// or fortified inline wrappers.
#undef _FILE_OFFSET_BITS
#undef _FORTIFY_SOURCE

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>

namespace {

std::atomic<bool> g_held{false};
std::atomic<long> g_changes{0};

bool EndsWith(const char* path, const char* suffix) {
  const size_t n = strlen(path), m = strlen(suffix);
  return m <= n && memcmp(path + n - m, suffix, m) == 0;
}

// True while a signal that ends a job is pending for the process.
bool StopSignalPending() {
  sigset_t pending;
  if (sigpending(&pending) != 0) return false;
  return sigismember(&pending, SIGINT) == 1 || sigismember(&pending, SIGTERM) == 1 ||
         sigismember(&pending, SIGHUP) == 1;
}

void Hold() {
  raise(SIGSTOP);
  // A signal sent while the process was stopped may be waiting for a
  // sigwait thread; the call goes on once that thread has taken it, so the
  // program has seen the signal before it moves past this point. The bound
  // only keeps a program that never takes it from hanging.
  const timespec tick{0, 1000000};
  for (int i = 0; i < 10000 && StopSignalPending(); ++i) nanosleep(&tick, nullptr);
}

void BeforeOpen(const char* path) {
  const char* suffix = getenv("TESS_TEST_HOLD_OPEN");
  if (suffix == nullptr || *suffix == '\0' || path == nullptr || !EndsWith(path, suffix)) return;
  if (!g_held.exchange(true)) Hold();
}

long ChangeAt() {
  // Read once, before threads matter.
  static const long at = [] {
    const char* v = getenv("TESS_TEST_CHANGE_AT");
    return v ? atol(v) : 0L;
  }();
  return at;
}

void BeforeChange() {
  if (++g_changes != ChangeAt()) return;
  const char* action = getenv("TESS_TEST_CHANGE_ACTION");
  if (action && strcmp(action, "stop") == 0)
    Hold();
  else
    raise(SIGKILL);
}

// Bypasses the write and open defined here.
__attribute__((destructor)) void WriteChangeCount() {
  const char* path = getenv("TESS_TEST_CHANGE_COUNT_FILE");
  if (!path) return;
  char text[32];
  const int n = snprintf(text, sizeof text, "%ld\n", g_changes.load());
  const int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC, 0600));
  if (fd < 0) return;
  syscall(SYS_write, fd, text, n);
  syscall(SYS_close, fd);
}

// A symbol name as a template argument.
template <size_t N>
struct Symbol {
  constexpr Symbol(const char (&s)[N]) {
    for (size_t i = 0; i < N; ++i) name[i] = s[i];
  }
  char name[N];
};

// Calls the definition that symbol stands for after this library's own.
template <Symbol symbol, typename Fn, typename... Args>
auto CallNext(Args... args) {
  static const Fn next = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, symbol.name));
  return next(args...);
}

bool TakesMode(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

using OpenFn = int (*)(const char*, int, ...);
using OpenAtFn = int (*)(int, const char*, int, ...);
using Open2Fn = int (*)(const char*, int);
using WriteFn = ssize_t (*)(int, const void*, size_t);
using PwriteFn = ssize_t (*)(int, const void*, size_t, off_t);
using Pwrite64Fn = ssize_t (*)(int, const void*, size_t, off64_t);

}  // namespace

// The mode argument of a variadic open, there only when flags create a file.
#define TESS_MODE_ARGUMENT(flags)                \
  mode_t mode = 0;                               \
  if (TakesMode(flags)) {                        \
    va_list ap;                                  \
    va_start(ap, flags);                         \
    mode = static_cast<mode_t>(va_arg(ap, int)); \
    va_end(ap);                                  \
  }

extern "C" {

int open(const char* path, int flags, ...) {
  TESS_MODE_ARGUMENT(flags);
  BeforeOpen(path);
  return CallNext<"open", OpenFn>(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  TESS_MODE_ARGUMENT(flags);
  BeforeOpen(path);
  return CallNext<"open64", OpenFn>(path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
  TESS_MODE_ARGUMENT(flags);
  BeforeOpen(path);
  return CallNext<"openat", OpenAtFn>(dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
  TESS_MODE_ARGUMENT(flags);
  BeforeOpen(path);
  return CallNext<"openat64", OpenAtFn>(dir, path, flags, mode);
}

// The fortified forms a program built with _FORTIFY_SOURCE calls.
int __open_2(const char* path, int flags) {
  BeforeOpen(path);
  return CallNext<"__open_2", Open2Fn>(path, flags);
}

int __open64_2(const char* path, int flags) {
  BeforeOpen(path);
  return CallNext<"__open64_2", Open2Fn>(path, flags);
}

ssize_t write(int fd, const void* buf, size_t n) {
  if (fd > 2) BeforeChange();
  return CallNext<"write", WriteFn>(fd, buf, n);
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t at) {
  BeforeChange();
  return CallNext<"pwrite", PwriteFn>(fd, buf, n, at);
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off64_t at) {
  BeforeChange();
  return CallNext<"pwrite64", Pwrite64Fn>(fd, buf, n, at);
}

int rename(const char* from, const char* to) {
  BeforeChange();
  return CallNext<"rename", int (*)(const char*, const char*)>(from, to);
}

int unlink(const char* path) {
  BeforeChange();
  return CallNext<"unlink", int (*)(const char*)>(path);
}

int ftruncate(int fd, off_t length) {
  BeforeChange();
  return CallNext<"ftruncate", int (*)(int, off_t)>(fd, length);
}

}  // extern "C"
