// A test-only preload (LD_PRELOAD) that holds a program at an exact point
// without a hook in the program: the first open of a path ending with
// $TESS_TEST_HOLD_OPEN stops the whole process (SIGSTOP) before the open is
// made. The test acts while it is stopped and lets it go on with SIGCONT.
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
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>

namespace {

std::atomic<bool> g_held{false};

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

void HoldBeforeOpen(const char* path) {
  const char* suffix = getenv("TESS_TEST_HOLD_OPEN");
  if (suffix == nullptr || *suffix == '\0' || path == nullptr || !EndsWith(path, suffix)) return;
  if (g_held.exchange(true)) return;
  raise(SIGSTOP);
  // A signal sent while the process was stopped may be waiting for a
  // sigwait thread; the open goes on once that thread has taken it, so the
  // program has seen the signal before it moves past this point. The bound
  // only keeps a program that never takes it from hanging.
  const timespec tick{0, 1000000};
  for (int i = 0; i < 10000 && StopSignalPending(); ++i) nanosleep(&tick, nullptr);
}

bool TakesMode(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

// Holds if path is the one, then calls the definition name stands for after
// this library's own.
template <typename Fn, typename... Args>
int HoldThenCall(const char* name, const char* path, Args... args) {
  HoldBeforeOpen(path);
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name))(args...);
}

using OpenFn = int (*)(const char*, int, ...);
using OpenAtFn = int (*)(int, const char*, int, ...);
using Open2Fn = int (*)(const char*, int);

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
  return HoldThenCall<OpenFn>("open", path, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  TESS_MODE_ARGUMENT(flags);
  return HoldThenCall<OpenFn>("open64", path, path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
  TESS_MODE_ARGUMENT(flags);
  return HoldThenCall<OpenAtFn>("openat", path, dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
  TESS_MODE_ARGUMENT(flags);
  return HoldThenCall<OpenAtFn>("openat64", path, dir, path, flags, mode);
}

// The fortified forms a program built with _FORTIFY_SOURCE calls.
int __open_2(const char* path, int flags) { return HoldThenCall<Open2Fn>("__open_2", path, path, flags); }
int __open64_2(const char* path, int flags) { return HoldThenCall<Open2Fn>("__open64_2", path, path, flags); }

}  // extern "C"
