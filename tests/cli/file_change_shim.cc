// Preloaded into the terminal program by the tests: counts the calls that
// change files (write, pwrite, rename, unlink, ftruncate on descriptors
// past standard error) and, at the one numbered TESS_SHIM_AT, stops the
// process (TESS_SHIM_ACTION=stop) or kills it with SIGKILL before the call
// runs. A run with TESS_SHIM_COUNT_FILE set writes its count there at exit,
// so a test can choose points inside a job without timing it.

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<long> g_count{0};

long At() {
  static const long at = [] {
    const char* v = std::getenv("TESS_SHIM_AT");  // NOLINT(concurrency-mt-unsafe) read once, before threads matter
    return v ? std::atol(v) : 0L;
  }();
  return at;
}

void Step() {
  const long n = ++g_count;
  if (n != At()) return;
  const char* action = std::getenv("TESS_SHIM_ACTION");  // NOLINT(concurrency-mt-unsafe) as above
  ::kill(::getpid(), action && std::strcmp(action, "stop") == 0 ? SIGSTOP : SIGKILL);
}

template <typename F>
F Next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

__attribute__((destructor)) void WriteCount() {
  const char* path = std::getenv("TESS_SHIM_COUNT_FILE");  // NOLINT(concurrency-mt-unsafe) at exit
  if (!path) return;
  char text[32];
  const int n = std::snprintf(text, sizeof text, "%ld\n", g_count.load());
  const int fd = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC, 0600));
  if (fd < 0) return;
  ::syscall(SYS_write, fd, text, n);
  ::syscall(SYS_close, fd);
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* buf, size_t n) {
  static auto real = Next<ssize_t (*)(int, const void*, size_t)>("write");
  if (fd > 2) Step();
  return real(fd, buf, n);
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t at) {
  static auto real = Next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  Step();
  return real(fd, buf, n, at);
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off64_t at) {
  static auto real = Next<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
  Step();
  return real(fd, buf, n, at);
}

int rename(const char* from, const char* to) {
  static auto real = Next<int (*)(const char*, const char*)>("rename");
  Step();
  return real(from, to);
}

int unlink(const char* path) {
  static auto real = Next<int (*)(const char*)>("unlink");
  Step();
  return real(path);
}

int ftruncate(int fd, off_t length) {
  static auto real = Next<int (*)(int, off_t)>("ftruncate");
  Step();
  return real(fd, length);
}

}  // extern "C"
