/*
 * Plays media files in a headless Chromium child process and returns what its page measured.
 * PlayInChromium writes a local page, starts the browser, opens and attaches to a tab, navigates
 * it, waits for the page's result, takes the optional screenshot and parses the result, in that
 * order. Messages are JSON text put together by hand and ended by a NUL byte; answers are matched
 * by id and searched as text, with no JSON parser. One deadline bounds these steps together, and
 * the Browser object owns the process and both pipe ends until its destructor ends them.
 */
#include "tests/support/headless_browser.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "tests/support/test_util.h"

extern char** environ;

namespace tess::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The protocol's fds in the browser: it reads commands on 3, answers on 4.
constexpr int kCommandFd = 3, kAnswerFd = 4;

// Quotes s for two readers: the script inside the page and the JSON of the protocol messages. A
// newline becomes backslash and n, because a raw one may not stand inside either kind of string.
std::string JsString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

// Escapes byte by byte, so a UTF-8 name works too: a space becomes %20 and the bytes C3 A9 become
// %C3%A9. Slashes stay, while '#', '?' and '%' are escaped, since a URL parser would give them a
// meaning. The unsigned char keeps isalnum defined and c >> 4 within 0 to 15 for bytes above 127.
std::string FileUrl(const std::string& path) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '.' || c == '_' || c == '-') {
      out += char(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The page: window.result settles to one tab-separated line per file once
// each has ended or failed.
std::string Page(const std::vector<std::string>& files, double rate) {
  std::string list;
  for (const std::string& f : files) list += (list.empty() ? "" : ",") + JsString(FileUrl(f));
  std::ostringstream page;
  // The cells of a line must keep the order ParseResult reads them in, and tabs and newlines in
  // the error text become spaces so that they cannot split a line. The rate is set twice because
  // loading a new src resets playbackRate to defaultPlaybackRate. A promise settles once, so the
  // first of ended, error or a refused play() decides a file's line.
  page << "<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head>"
       << "<body style=\"margin:0;background:#000;overflow:hidden\">"
       << "<video id=\"v\" muted playsinline style=\"display:block;width:320px;height:240px\"></video><script>\n"
       << "const files = [" << list << "];\n"
       << "const rate = " << rate << ";\n"
       << R"js(window.result = (async () => {
  const v = document.getElementById('v');
  v.defaultPlaybackRate = rate;
  const lines = [];
  for (let i = 0; i < files.length; ++i) {
    lines.push(await new Promise(resolve => {
      const line = (ended, error) => [i, ended ? 1 : 0, String(error).replace(/[\t\n]/g, ' '), v.duration,
        v.currentTime, v.videoWidth, v.videoHeight, v.webkitVideoDecodedByteCount,
        v.webkitAudioDecodedByteCount].join('\t');
      v.onended = () => resolve(line(true, ''));
      v.onerror = () => resolve(line(false, v.error ? 'media error ' + v.error.code + ': ' + v.error.message
                                                     : 'media error'));
      v.src = files[i];
      v.playbackRate = rate;
      v.play().catch(e => resolve(line(false, 'play(): ' + e)));
    }));
  }
  return lines.join('\n');
})();
</script></body></html>
)js";
  return page.str();
}

// The text of the first string member named key of a protocol message,
// unescaped; "" when there is none.
std::string StringMember(const std::string& msg, const std::string& key) {
  // The mark has no space after the colon, so this relies on the browser writing compact JSON. The
  // first match at whatever depth wins.
  const std::string mark = "\"" + key + "\":\"";
  const size_t at = msg.find(mark);
  if (at == std::string::npos) return "";
  std::string out;
  // An escaped quote is consumed together with its backslash below, so the loop ends at the quote
  // that closes the string.
  for (size_t i = at + mark.size(); i < msg.size() && msg[i] != '"'; ++i) {
    if (msg[i] != '\\' || i + 1 >= msg.size()) {
      out += msg[i];
      continue;
    }
    const char e = msg[++i];
    switch (e) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'u':
        if (i + 4 < msg.size()) {
          const unsigned code = unsigned(std::strtoul(msg.substr(i + 1, 4).c_str(), nullptr, 16));
          out += code < 0x80 ? char(code) : '?';
          i += 4;
        }
        break;
      // Covers the escapes that stand for themselves: quote, backslash and slash.
      default: out += e; break;
    }
  }
  return out;
}

// Collects six bits per character and puts out a byte whenever eight are there. For "TWFu", T is
// 19 and W is 22, so bits is 19 * 64 + 22 = 1238 with 12 bits held; 1238 >> 4 is 77, 'M', and four
// bits wait for the next character. Older bits shifted out at the top of the unsigned value were
// already used.
std::string Base64Decode(const std::string& in) {
  std::string out;
  unsigned bits = 0;
  int have = 0;
  for (char c : in) {
    int v = -1;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    if (c >= '0' && c <= '9') v = c - '0' + 52;
    if (c == '+') v = 62;
    if (c == '/') v = 63;
    // Skips the '=' padding; the bits left over at the end are never put out.
    if (v < 0) continue;
    bits = (bits << 6) | unsigned(v);
    have += 6;
    if (have >= 8) {
      have -= 8;
      out += char((bits >> have) & 0xFF);
    }
  }
  return out;
}

std::vector<PlayedFile> ParseResult(const std::string& text, const std::vector<std::string>& files) {
  std::vector<PlayedFile> out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> f;
    std::istringstream cells(line);
    std::string cell;
    while (std::getline(cells, cell, '\t')) f.push_back(cell);
    // An empty result has no lines and so gives no files, which PlayInChromium sees as a count
    // that does not match.
    if (f.size() < 9) continue;
    PlayedFile p;
    const size_t i = size_t(std::atoi(f[0].c_str()));
    // The page sends the index, not the name, so the caller gets back exactly the path it passed.
    p.file = i < files.size() ? files[i] : f[0];
    p.ended = f[1] == "1";
    p.error = f[2];
    // A file that failed before its length was known has the duration "NaN" in the page, which
    // atof turns into a NaN.
    p.duration = std::atof(f[3].c_str());
    p.position = std::atof(f[4].c_str());
    p.width = std::atoi(f[5].c_str());
    p.height = std::atoi(f[6].c_str());
    // JavaScript's join writes undefined as an empty cell. Such a counter becomes -1, to tell it
    // from a real count of 0 bytes.
    p.videoBytes = f[7].empty() || f[7] == "undefined" ? -1 : std::atoll(f[7].c_str());
    p.audioBytes = f[8].empty() || f[8] == "undefined" ? -1 : std::atoll(f[8].c_str());
    out.push_back(p);
  }
  return out;
}

// A browser started with the protocol on a pipe, in a process group of
// its own so that its helpers go with it.
class Browser {
 public:
  // A failed start is not reported here; the caller asks running() before the first Call.
  Browser(const std::string& program, const TempDir& dir) : dir_(dir) { Start(program); }
  ~Browser() { Stop(); }
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  bool running() const { return pid_ > 0; }

  // Sends a command (to the page's session when session is not empty) and
  // waits for its answer until deadline; "" with why set on failure.
  std::string Call(const std::string& method, const std::string& params, const std::string& session,
                   Clock::time_point deadline, std::string* why) {
    // Ids grow by one per call, so a late answer to a call that timed out cannot be taken for the
    // answer to a newer one.
    const int id = ++lastId_;
    std::string msg = "{\"id\":" + std::to_string(id) + ",";
    if (!session.empty()) msg += "\"sessionId\":" + JsString(session) + ",";
    // params is pasted in as it is and must already be valid JSON.
    msg += "\"method\":\"" + method + "\",\"params\":" + params + "}";
    msg += '\0';
    // A pipe may take only part of a long message, so the rest is written until the NUL is out
    // too.
    for (size_t done = 0; done < msg.size();) {
      const ssize_t n = ::write(toBrowser_, msg.data() + done, msg.size() - done);
      if (n <= 0) {
        *why = method + ": the browser stopped reading";
        return "";
      }
      done += size_t(n);
    }
    // The comma after the number keeps id 1 from matching id 12. The comparison needs the browser
    // to write the id first in its answer.
    const std::string head = "{\"id\":" + std::to_string(id) + ",";
    for (;;) {
      // One read can bring several messages or a part of one. Complete ones are cut off here, and
      // what follows the last NUL stays in input_ for a later read or call.
      for (size_t end; (end = input_.find('\0')) != std::string::npos;) {
        std::string answer = input_.substr(0, end);
        input_.erase(0, end + 1);
        if (answer.compare(0, head.size(), head) != 0) continue;  // an event, or an older answer
        // The same words inside a string value do not match, because their quotes are escaped
        // there.
        if (answer.find("\"error\":{") != std::string::npos) {
          *why = method + ": " + answer.substr(0, 400);
          return "";
        }
        return answer;
      }
      if (!ReadSome(deadline)) {
        *why = method + (Clock::now() >= deadline ? ": no answer in time" : ": the browser ended");
        return "";
      }
    }
  }

  // Waits ten seconds at most, or less when the deadline is nearer. Past the deadline the command
  // is still written, but its answer is not waited for. Failure is ignored because Stop ends the
  // process in either case.
  void Close(Clock::time_point deadline) {
    std::string why;
    Call("Browser.close", "{}", "", std::min(deadline, Clock::now() + std::chrono::seconds(10)), &why);
  }

  std::string Log() const {
    const std::vector<uint8_t> bytes = ReadFile(dir_ / "browser.log");
    std::string text(bytes.begin(), bytes.end());
    return text.size() > 3000 ? text.substr(text.size() - 3000) : text;
  }

 private:
  // On failure pid_ stays -1, which is how running() learns of it.
  void Start(const std::string& program) {
    int commands[2], answers[2];
    // Close-on-exec keeps the parent's pipe ends out of the browser. With its own copy of the
    // write end it would never see its command pipe end when Stop closes toBrowser_.
    if (::pipe2(commands, O_CLOEXEC) != 0) return;
    if (::pipe2(answers, O_CLOEXEC) != 0) {
      ::close(commands[0]);
      ::close(commands[1]);
      return;
    }
    // Out of the way of 3 and 4 first, so that neither dup2 below
    // overwrites the other's source.
    const int cmdRead = ::fcntl(commands[0], F_DUPFD_CLOEXEC, 10);
    const int ansWrite = ::fcntl(answers[1], F_DUPFD_CLOEXEC, 10);
    ::close(commands[0]);
    ::close(answers[1]);
    toBrowser_ = commands[1];
    fromBrowser_ = answers[0];
    // --remote-debugging-pipe is what makes Chromium talk on fds 3 and 4. The autoplay policy lets
    // the page call play() without a click, and the profile in dir_ keeps a run apart from any
    // other Chromium profile.
    const std::vector<std::string> argv = {program,
                                           "--headless=new",
                                           "--no-sandbox",  // as root, as CI runs
                                           "--disable-gpu",
                                           "--disable-dev-shm-usage",
                                           "--no-first-run",
                                           "--no-default-browser-check",
                                           "--disable-extensions",
                                           "--disable-background-networking",
                                           "--mute-audio",
                                           "--autoplay-policy=no-user-gesture-required",
                                           "--allow-file-access-from-files",
                                           "--window-size=320,240",
                                           "--user-data-dir=" + (dir_ / "profile"),
                                           "--remote-debugging-pipe",
                                           "about:blank"};
    // These pointers go into argv's strings, so argv must live until posix_spawn returns. The
    // nullptr ends the list.
    std::vector<char*> cargv;
    cargv.reserve(argv.size() + 1);
    for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    const std::string log = dir_ / "browser.log";
    // The child carries these out in the order added: stdout must be the log before fd 2 is made a
    // copy of it. dup2 clears close-on-exec on the new fd, so 3 and 4 survive the exec.
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_adddup2(&fa, cmdRead, kCommandFd);
    posix_spawn_file_actions_adddup2(&fa, ansWrite, kAnswerFd);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // 0 makes the child's own pid its group id, which lets Stop signal the whole group as -pid_.
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, cargv[0], &fa, &attr, cargv.data(), environ) == 0) pid_ = pid;
    // The parent also closes its copies of the browser's ends below. While it held ansWrite,
    // reading fromBrowser_ could never report the end of the browser.
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(cmdRead);
    ::close(ansWrite);
  }

  // Adds whatever one read brings to input_, without regard to message borders. False means time
  // is up, an error or a closed pipe; Call looks at the clock to word the reason.
  bool ReadSome(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p = {fromBrowser_, POLLIN, 0};
    if (::poll(&p, 1, int(left)) <= 0) return false;
    char buf[65536];
    const ssize_t n = ::read(fromBrowser_, buf, sizeof buf);
    if (n <= 0) return false;
    input_.append(buf, size_t(n));
    return true;
  }

  // Waits a while for the browser to end after Browser.close, then ends
  // what is left of its group.
  void Stop() {
    if (toBrowser_ >= 0) ::close(toBrowser_);
    if (fromBrowser_ >= 0) ::close(fromBrowser_);
    // With pid_ at -1 the kill below would be aimed at process 1.
    if (pid_ <= 0) return;
    int status = 0;
    // Polls up to 100 times 50 ms, about five seconds, so that a browser told to close can end by
    // itself.
    for (int i = 0; i < 100 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }

  // Holds the log and the profile; the directory must outlive this object.
  const TempDir& dir_;
  pid_t pid_ = -1;
  int toBrowser_ = -1, fromBrowser_ = -1;
  int lastId_ = 0;
  std::string input_;
};

// The page's answer, asked again while the first document is replaced by
// the page (an evaluation in it ends with its context).
std::string AwaitResult(Browser& b, const std::string& session, Clock::time_point deadline, std::string* why) {
  // Runs in the page and looks every 50 ms until the file: document has set window.result, since
  // about:blank may still be loaded. With awaitPromise the answer comes only once all files are
  // done.
  const std::string expression =
      "new Promise(r => { const p = () => location.protocol === 'file:' && window.result ? window.result.then(r) "
      ": setTimeout(p, 50); p(); })";
  const std::string params =
      "{\"expression\":" + JsString(expression) + ",\"awaitPromise\":true,\"returnByValue\":true}";
  while (Clock::now() < deadline) {
    // An empty answer means the call failed, for example because navigation destroyed the context,
    // so it is tried again after a pause while time is left.
    const std::string answer = b.Call("Runtime.evaluate", params, session, deadline, why);
    if (!answer.empty() && answer.find("\"exceptionDetails\"") == std::string::npos)
      return StringMember(answer, "value");
    if (!answer.empty()) *why = "the page failed: " + answer.substr(0, 400);
    if (!b.running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return "";
}

}  // namespace

std::string ChromiumPath() {
  for (const char* name : {"chromium", "chromium-browser"}) {
    // The name is passed as the shell's $0 and not pasted into the command text. "chromium" is
    // preferred when both names exist.
    const CommandResult r = RunCommand({"sh", "-c", "command -v \"$0\"", name});
    if (r.exitCode == 0 && !r.out.empty()) return r.out.substr(0, r.out.find('\n'));
  }
  return "";
}

BrowserRun PlayInChromium(const std::vector<std::string>& files, const std::string& screenshot, double rate,
                          int timeoutSeconds) {
  BrowserRun run;
  const std::string program = ChromiumPath();
  if (program.empty()) {
    run.why = "chromium is not installed";
    return run;
  }
  const auto deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
  // Declared before b, so that it is destroyed after the browser has been stopped.
  TempDir dir;
  WriteFile(dir / "play.html", Page(files, rate));
  Browser b(program, dir);
  if (!b.running()) {
    run.why = "chromium did not start";
    return run;
  }
  std::string why;
  // Creating and attaching go to the browser itself, hence the empty session. With flatten, later
  // commands reach the tab through the sessionId that Call adds.
  const std::string target =
      StringMember(b.Call("Target.createTarget", "{\"url\":\"about:blank\"}", "", deadline, &why), "targetId");
  const std::string session =
      target.empty()
          ? ""
          : StringMember(b.Call("Target.attachToTarget", "{\"targetId\":" + JsString(target) + ",\"flatten\":true}", "",
                                deadline, &why),
                         "sessionId");
  std::string result;
  // The size is set before navigating, so the page is laid out at 320x240 from the start, the same
  // as its video box and the screenshot's clip. The chain stops at the first failed call and
  // leaves its reason in why.
  if (!session.empty() &&
      !b.Call("Emulation.setDeviceMetricsOverride",
              "{\"width\":320,\"height\":240,\"deviceScaleFactor\":1,\"mobile\":false}", session, deadline, &why)
           .empty() &&
      !b.Call("Page.navigate", "{\"url\":" + JsString(FileUrl(dir / "play.html")) + "}", session, deadline, &why)
           .empty())
    result = AwaitResult(b, session, deadline, &why);
  // Has to come before Close, while the page still shows the last file.
  if (!result.empty() && !screenshot.empty()) {
    const std::string shot =
        b.Call("Page.captureScreenshot",
               "{\"format\":\"png\",\"clip\":{\"x\":0,\"y\":0,\"width\":320,\"height\":240,\"scale\":1}}", session,
               deadline, &why);
    if (!shot.empty()) WriteFile(screenshot, Base64Decode(StringMember(shot, "data")));
  }
  b.Close(deadline);
  run.played = ParseResult(result, files);
  // ok says that each file got a line, not that it played: a file with a media error counts too,
  // so callers must look at ended and error.
  run.ok = run.played.size() == files.size() && (screenshot.empty() || PathExists(screenshot));
  if (!run.ok)
    run.why = (why.empty() ? "the page answered for " + std::to_string(run.played.size()) + " files" : why) +
              "\n--- browser log ---\n" + b.Log();
  return run;
}

}  // namespace tess::testing
