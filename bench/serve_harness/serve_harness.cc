/*
 * Runs one real service for the benchmarks and gives them ways to drive and observe it.
 * ServeProcess::Start builds a temporary home holding a fresh pairing secret, spawns the agent,
 * records its pid in g_serve_pid for the interrupt handler, and polls the log until ReadyPort
 * finds the LAN port. Callers then use its socket path, port, key and environment: OpenSessions
 * writes encoded events over the Unix socket and waits for LogTail to count them in the log, Phone
 * reads sealed length-prefixed frames over TCP, and DevPhone reads frames printed one per line by
 * a child. ReadProcUsage samples /proc and Percentile summarises timings. Start must succeed
 * before any of these; Stop or the destructor clears g_serve_pid again.
 */
#include "serve_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <utility>

#include "agentipc/agentipc.h"
#include "base/text.h"
#include "crypto/crypto.h"
#include "lan/lan.h"
#include "pairing/pairing.h"

namespace tallo::bench {

namespace {

constexpr std::string_view kReadyText = "hook socket ready";
constexpr std::string_view kLanOn = "LAN on ";

Error Errno(std::string_view op, std::string_view path) {
  return Error::FromErrno(errno, op, path);
}

// Refuses to overwrite: O_EXCL makes open fail if the path already exists. Short writes are
// continued, EINTR is retried, and a zero-byte write counts as failure so the loop cannot spin.
Status WriteNewFile(const std::string& path, std::string_view data, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return Fail(Errno("open", path));
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // errno is captured before close, because close could overwrite it.
      const Error e = Errno("write", path);
      ::close(fd);
      return Fail(e);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) return Fail(Errno("close", path));
  return {};
}

// Gives "" when the file cannot be opened, and stops quietly at a read error, so a missing file
// and an empty one read the same.
std::string ReadFile(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

uint16_t ReadyPort(std::string_view log) {
  const size_t ready = log.find(kReadyText);
  if (ready == std::string_view::npos) return 0;
  // Searching backward from the ready text finds the line feed that ends the previous line, so
  // only the ready line itself is parsed.
  const size_t line_start =
      log.rfind('\n', ready) == std::string_view::npos ? 0 : log.rfind('\n', ready) + 1;
  const std::string_view line = log.substr(line_start, ready - line_start);
  const size_t on = line.find(kLanOn);
  const size_t comma = line.rfind(',');
  if (on == std::string_view::npos || comma == std::string_view::npos || comma < on) return 0;
  const std::string_view addr = line.substr(on + kLanOn.size(), comma - on - kLanOn.size());
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return 0;
  // Text with no digits parses as 0, and 70000 fails the range check, so both give 0.
  const long port = std::strtol(std::string(addr.substr(colon + 1)).c_str(), nullptr, 10);
  return port > 0 && port < 65536 ? static_cast<uint16_t>(port) : 0;
}

namespace {

// The service of this process, for the signal handler below; one at a time.
std::atomic<pid_t> g_serve_pid{-1};

// A benchmark interrupted (Ctrl-C, a test timeout) takes its service down with it.
extern "C" void OnInterrupt(int sig) {
  // Only a positive pid is signalled: kill with -1 would reach every process the benchmark may
  // signal. The handler then restores the default action and re-raises, so the benchmark still
  // ends by the same signal.
  if (const pid_t pid = g_serve_pid.load(); pid > 0) ::kill(pid, SIGKILL);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void GuardAgainstInterrupts() {
  // A function-local static runs its initialiser once, so repeated Starts install the handlers
  // only once.
  static const bool kInstalled = [] {
    struct sigaction sa{};
    sa.sa_handler = OnInterrupt;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
    return true;
  }();
  (void)kInstalled;
}

// A status of 128 or more is read as 128 plus a signal number: 137 gives "signal 9".
std::string DescribeStatus(int status) {
  if (status >= 128) return "signal " + std::to_string(status - 128);
  return "exit status " + std::to_string(status);
}

}  // namespace

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

Result<Child> Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    const std::string& stdin_path, const std::string& out_path) {
  ChildOptions options;
  options.argv = argv;
  options.env = env;
  // Only a non-empty stdin path is set; the output path is passed on even when empty.
  if (!stdin_path.empty()) options.stdin_path = stdin_path;
  options.output_path = out_path;
  return Child::Start(options);
}

std::string AgentPath(const std::string& flag_value) {
  if (!flag_value.empty()) return flag_value;
#ifdef TALLO_AGENT_BIN
  return TALLO_AGENT_BIN;
#else
  return "tallo-agent";
#endif
}

// Each call reopens the file and preads from offset_, so only bytes appended since the last call
// are scanned and count_ keeps growing across calls. Text after the last line feed waits in
// partial_ and is joined with the next read, so a needle cut between reads is still found once.
Result<size_t> LogTail::Count(std::string_view needle) {
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Errno("open", path_));
  // The 1 MiB buffer is allocated on first use and reused by later calls.
  if (chunk_.empty()) chunk_.resize(1 << 20);
  for (;;) {
    const ssize_t n = ::pread(fd, chunk_.data(), chunk_.size(), static_cast<off_t>(offset_));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const Error e = Errno("read", path_);
      ::close(fd);
      return Fail(e);
    }
    if (n == 0) break;
    offset_ += static_cast<uint64_t>(n);
    std::string_view data(chunk_.data(), static_cast<size_t>(n));
    for (size_t nl; (nl = data.find('\n')) != std::string_view::npos;) {
      // With nothing pending, the line is searched in place without copying.
      if (partial_.empty()) {
        if (data.substr(0, nl).find(needle) != std::string_view::npos) ++count_;
      } else {
        partial_.append(data.substr(0, nl));
        if (partial_.find(needle) != std::string::npos) ++count_;
        partial_.clear();
      }
      data.remove_prefix(nl + 1);
    }
    // The unfinished tail can be the whole chunk when a line is longer than 1 MiB; partial_ keeps
    // growing until its line feed arrives.
    partial_.append(data);
  }
  ::close(fd);
  return count_;
}

Result<sockaddr_un> SocketAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // One byte is kept free for the terminating NUL, which the zeroed struct already supplies.
  if (path.size() >= sizeof addr.sun_path) return Fail("socket path too long: " + path);
  std::copy(path.begin(), path.end(), addr.sun_path);
  return addr;
}

bool WriteConnection(const sockaddr_un& addr, std::string_view data) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Bounds a connect or write to a service that stopped reading.
  const timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  while (ok && !data.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE failure instead of a SIGPIPE that would end
    // the benchmark.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
    } else {
      data.remove_prefix(static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return ok;
}

// Events go in batches of 200 per connection: n = 450 uses connections of 200, 200 and 50. n = 0
// opens none and returns on the first count.
Status OpenSessions(const ServeProcess& serve, size_t n) {
  constexpr size_t kPerConnection = 200;
  constexpr auto kLimit = std::chrono::seconds(60);
  auto addr = SocketAddress(serve.SocketPath());
  if (!addr) return Fail(addr.error());
  for (size_t first = 0; first < n; first += kPerConnection) {
    std::string lines;
    for (size_t i = first; i < std::min(n, first + kPerConnection); ++i) {
      agentipc::Event ev;
      ev.tool = "bench-idle";
      ev.kind = "UserPromptSubmit";
      ev.session_id = "idle-" + std::to_string(i);
      ev.ts = 1;
      lines += agentipc::EncodeEvent(ev);
      lines += '\n';
    }
    if (!WriteConnection(*addr, lines))
      return Fail("cannot send the sessions' events to " + serve.SocketPath());
  }
  LogTail tail(serve.LogPath());
  const auto deadline = Clock::now() + kLimit;
  for (;;) {
    auto logged = tail.Count(" hook event: ");
    if (!logged) return Fail(logged.error());
    // The count covers every " hook event: " line since the log began, so events taken earlier
    // would end this wait too soon.
    if (*logged >= n) return {};
    if (Clock::now() > deadline) {
      return Fail("the service took in " + std::to_string(*logged) + " of " + std::to_string(n) +
                  " sessions' events within 60 s");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

Result<std::unique_ptr<ServeProcess>> ServeProcess::Start(const std::string& agent,
                                                          std::vector<std::string> extra_env,
                                                          std::optional<DescriptorLimit> limit) {
  // libsodium must be initialised before the secret is generated.
  if (!crypto::Init()) return Fail("libsodium cannot be initialised");
  std::unique_ptr<ServeProcess> s(new ServeProcess());
  const char* tmp = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp; mkdtemp replaces the XXXXXX in place.
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/tallo-bench-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) return Fail(Errno("mkdtemp", templ));
  // dir_ is set right after creation, so any later failure destroys s and the destructor removes
  // the directory.
  s->dir_ = templ;
  s->home_ = s->dir_ + "/home";
  s->log_path_ = s->dir_ + "/serve.log";
  // Order matters: home must exist before home/.tallo.
  for (const auto& [path, mode] : {std::pair{s->home_, 0700}, std::pair{s->home_ + "/.tallo", 0700},
                                   std::pair{s->dir_ + "/bin", 0755}}) {
    if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) return Fail(Errno("mkdir", path));
  }

  auto secret = pairing::NewSecret();
  if (!secret) return Fail(Error::Prefix("new secret", secret.error()));
  auto material = pairing::Derive(*secret);
  if (!material) return Fail(Error::Prefix("derive", material.error()));
  s->klan_ = std::move(material->klan);
  auto written = WriteNewFile(s->home_ + "/.tallo/pairing-secret",
                              crypto::SecretString(Hex(secret->Span())).View(), 0600);
  if (!written) return Fail(written.error());

  s->env_ = {"HOME=" + s->home_, "TALLO_KEYSTORE=file", "PATH=" + s->dir_ + "/bin"};
  // Sanitizer settings reach the service, so an instrumented build reports what it finds.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name); v != nullptr) {
      s->env_.push_back(std::string(name) + "=" + v);
    }
  }
  for (auto& e : extra_env) s->env_.push_back(std::move(e));

  GuardAgainstInterrupts();
  std::vector<std::string> argv = {agent, "serve", "--addr", "127.0.0.1:0"};
  if (limit) {
    // Example: soft 256 and hard 512 run "ulimit -S -n 256 && ulimit -H -n 512 && exec "$0" "$@"".
    // sh binds $0 to the agent and $@ to its arguments, and exec replaces the shell, so the
    // spawned pid becomes the agent itself.
    argv.insert(argv.begin(), {"/bin/sh", "-c",
                               "ulimit -S -n " + std::to_string(limit->soft) + " && ulimit -H -n " +
                                   std::to_string(limit->hard) + " && exec \"$0\" \"$@\""});
  }
  auto serve = Spawn(argv, s->env_, "", s->log_path_);
  if (!serve) return Fail(serve.error());
  s->serve_ = std::move(*serve);
  g_serve_pid = s->serve_.Pid();

  const auto deadline = Clock::now() + std::chrono::seconds(10);
  // Pauses double from 100 µs up to a 5 ms cap (100, 200, 400 ...) until the 10 s deadline.
  for (auto pause = std::chrono::microseconds(100);;
       pause = std::min(pause * 2, std::chrono::microseconds(5000))) {
    const std::string log = s->Log();
    if (const uint16_t port = ReadyPort(log); port != 0) {
      s->port_ = port;
      return s;
    }
    // A zero wait only checks for an exit. Clearing g_serve_pid after a reaped exit keeps the
    // handler from killing a reused pid.
    if (auto status = s->serve_.Wait(std::chrono::milliseconds(0))) {
      g_serve_pid = -1;
      return Fail("serve ended during start-up (" + DescribeStatus(*status) + "); its log:\n" +
                  log);
    }
    if (Clock::now() >= deadline) {
      return Fail("serve printed no ready line within 10 s; its log:\n" + log);
    }
    std::this_thread::sleep_for(pause);
  }
}

ServeProcess::~ServeProcess() {
  // g_serve_pid is cleared before the kill, so a late interrupt cannot signal a pid that has been
  // reaped.
  if (serve_.Running()) {
    g_serve_pid = -1;
    serve_.KillAndWait();
  }
  if (!dir_.empty()) {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string ServeProcess::Log() const { return ReadFile(log_path_); }

Result<int> ServeProcess::Stop() {
  if (!serve_.Running()) return Fail("serve is not running");
  if (!serve_.Signal(SIGTERM)) return Fail(Errno("kill", std::to_string(serve_.Pid())));
  auto status = serve_.Wait(std::chrono::seconds(5));
  g_serve_pid = -1;
  if (!status) {
    serve_.KillAndWait();
    return Fail("serve did not stop within 5 s of SIGTERM");
  }
  // A status of 128 or more counts as a signal death (see DescribeStatus), not as an exit code.
  if (*status >= 128) return Fail("serve ended by " + DescribeStatus(*status));
  return *status;
}

Result<Phone> Phone::Connect(uint16_t port, lan::Key klan) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Errno("socket", "tcp"));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    const Error e = Errno("connect", "127.0.0.1:" + std::to_string(port));
    ::close(fd);
    return Fail(e);
  }
  return Phone(fd, klan);
}

Phone::Phone(Phone&& other) noexcept
    : fd_(other.fd_), key_(std::move(other.key_)), buf_(std::move(other.buf_)) {
  // Setting other.fd_ to -1 stops the moved-from object's destructor from closing the socket.
  other.fd_ = -1;
}

Phone::~Phone() {
  if (fd_ >= 0) ::close(fd_);
}

// A frame is a length prefix followed by a body sealed with the LAN key. If the prefix parses to
// 100, the frame is handled once buf_ holds the prefix plus 100 bytes; otherwise more bytes are
// received until the deadline. Bytes left after a frame stay in buf_ for the next call.
Result<std::optional<lan::Frame>> Phone::Next(Clock::time_point deadline) {
  for (;;) {
    if (buf_.size() >= lan::kLengthSize) {
      std::array<uint8_t, lan::kLengthSize> prefix{};
      std::copy_n(buf_.begin(), prefix.size(), prefix.begin());
      auto n = lan::ParseFrameLength(prefix);
      if (!n) return Fail(n.error());
      if (buf_.size() >= lan::kLengthSize + *n) {
        auto plain = lan::OpenBody(key_, std::string_view(buf_).substr(lan::kLengthSize, *n));
        // The frame is erased before its open result is checked, so a frame that fails to open is
        // dropped, not met again.
        buf_.erase(0, lan::kLengthSize + *n);
        if (!plain) return Fail(plain.error());
        auto frame = lan::DecodeFrame(*plain);
        if (!frame) return Fail(frame.error());
        return std::optional<lan::Frame>(std::move(*frame));
      }
    }
    const auto left = deadline - Clock::now();
    // A passed deadline is not an error: any partial frame stays buffered.
    if (left <= Clock::duration::zero()) return std::optional<lan::Frame>();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    // Example: 1.5 s left becomes {1, 500000000}.
    const timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::ppoll(&p, 1, &ts, nullptr);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return Fail(Errno("poll", "phone"));
    if (ready == 0) continue;  // the deadline check above ends the wait
    char tmp[65536];
    const ssize_t got = ::recv(fd_, tmp, sizeof tmp, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Fail(Errno("recv", "phone"));
    if (got == 0) return Fail("the desktop closed the connection");
    buf_.append(tmp, static_cast<size_t>(got));
  }
}

Result<ProcUsage> ReadProcUsage(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  ProcUsage u;
  const std::string stat = ReadFile(proc + "/stat");
  // The last ')' is used because the command name in parentheses may itself contain spaces or ')'.
  const size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return Fail("cannot read " + proc + "/stat");
  // After the command name: field 3 (state) first; utime and stime are fields 14 and 15.
  std::vector<std::string_view> fields;
  std::string_view rest = std::string_view(stat).substr(paren + 1);
  while (!rest.empty()) {
    const size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    // For the last field find returns npos; min clamps it to the rest of the text.
    const size_t end = std::min(rest.find(' '), rest.size());
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  if (fields.size() < 13) return Fail("malformed " + proc + "/stat");
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  // fields[0] is field 3, so fields[11] and fields[12] are utime and stime. With 250 and 50 ticks
  // at 100 ticks per second, that is 3.0 s.
  u.cpu_seconds = (std::strtod(std::string(fields[11]).c_str(), nullptr) +
                   std::strtod(std::string(fields[12]).c_str(), nullptr)) /
                  ticks;

  std::error_code ec;
  // The first number in each thread's schedstat is its CPU time in nanoseconds, summed over all
  // threads. A missing task directory leaves the loop empty, and an unreadable file adds 0.
  for (const auto& task : std::filesystem::directory_iterator(proc + "/task", ec)) {
    const std::string sched = ReadFile(task.path().string() + "/schedstat");
    u.run_seconds += std::strtod(sched.c_str(), nullptr) / 1e9;
  }

  const std::string status = ReadFile(proc + "/status");
  for (const auto& [key, dest] :
       {std::pair{"VmRSS:", &u.rss_kib}, std::pair{"VmHWM:", &u.peak_rss_kib}}) {
    const size_t at = status.find(key);
    if (at == std::string::npos) return Fail("no " + std::string(key) + " in " + proc + "/status");
    *dest = std::strtoull(status.c_str() + at + std::strlen(key), nullptr, 10);
  }
  return u;
}

Result<DevPhone> DevPhone::Start(const ServeProcess& serve) {
  ChildOptions options;
  options.argv = {TALLO_PHONE_BIN,
                  "--secret-file",
                  serve.SecretPath(),
                  "--addr",
                  "127.0.0.1:" + std::to_string(serve.Port()),
                  "--timeout",
                  "600"};
  options.env = serve.Env();
  // Both pipes are read: standard output for frame lines, standard error for the text of an error
  // when it ends.
  options.pipe_out = true;
  options.pipe_err = true;
  auto child = Child::Start(options);
  if (!child) return Fail(child.error());
  return DevPhone(std::move(*child));
}

Result<std::optional<lan::Frame>> DevPhone::Next(Clock::time_point deadline) {
  // Rounding up keeps 0.4 ms remaining from becoming a zero wait; a passed deadline is clamped to
  // 0.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  auto line = child_.NextOutLine(std::max(left, std::chrono::milliseconds(0)));
  if (!line) {
    // Before the deadline, its output ended: so does the phone, soon.
    const bool ended = Clock::now() < deadline;
    if (auto status = child_.Wait(ended ? std::chrono::seconds(5) : std::chrono::seconds(0))) {
      return Fail("tallo-phone ended (" + DescribeStatus(*status) + "): " + child_.Err());
    }
    return std::optional<lan::Frame>();
  }
  auto frame = lan::DecodeFrame(*line);
  if (!frame) return Fail("tallo-phone printed no frame: " + *line);
  return std::optional<lan::Frame>(std::move(*frame));
}

Result<std::optional<lan::Frame>> DevPhone::NextState(Clock::time_point deadline) {
  for (;;) {
    auto frame = Next(deadline);
    // Other frame types are skipped. Every call shares one deadline, so the total wait stays
    // bounded.
    if (!frame || !*frame || (*frame)->type == lan::kFrameState) return frame;
  }
}

Status RunHook(const ServeProcess& serve, const std::vector<std::string>& args,
               std::string_view input) {
  RunOptions options;
  // This uses the agent this tree built, not one passed to ServeProcess::Start.
  options.argv = {AgentPath(""), "hook"};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env = serve.Env();
  options.input = std::string(input);
  options.timeout = std::chrono::seconds(10);
  auto run = Run(options);
  if (!run) return Fail(run.error());
  if (!run->Ok() || !run->out.empty() || !run->err.empty()) {
    return Fail("hook " + ExitError(*run).Message() + "; it wrote: " + run->out + run->err);
  }
  return {};
}

UniqueFd ConnectFrom(const std::string& source, uint16_t port) {
  // Non-blocking, so connect returns EINPROGRESS at once. Binding to a distinct 127.x.y.z source
  // lets many connections come from different addresses.
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  if (::inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
      ::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) {
    return UniqueFd();
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 &&
      errno != EINPROGRESS) {
    return UniqueFd();
  }
  return fd;
}

bool Established(int fd, Clock::time_point deadline) {
  // POLLOUT means the connect finished, whether or not it succeeded; SO_ERROR tells which. A
  // timeout or poll error gives false.
  if (!PollUntil(fd, POLLOUT, deadline).value_or(false)) return false;
  int err = 0;
  socklen_t len = sizeof err;
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

bool ClosedByPeer(int fd) {
  // POLLRDHUP reports that the peer shut down its writing even when no data is waiting; the zero
  // timeout never blocks.
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

std::string SlotState(const lan::Frame& frame, std::string_view tool) {
  // The first slot with a matching tool wins.
  for (const auto& s : frame.slots) {
    if (s.tool == tool) return s.state;
  }
  return "";
}

double Percentile(std::vector<double>& values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // Nearest rank: for 100 values and p = 99, rank is ceil(99) = 99 and index 98, the 99th
  // smallest. p = 0 gives the minimum, and the index is clamped so p above 100 gives the maximum.
  const double rank = std::ceil(p / 100.0 * static_cast<double>(values.size()));
  const size_t idx = rank < 1 ? 0 : static_cast<size_t>(rank) - 1;
  return values[std::min(idx, values.size() - 1)];
}

}  // namespace tallo::bench
