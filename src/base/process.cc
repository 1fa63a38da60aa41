#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <thread>

#include "base/fs.h"
#include "base/text.h"

extern char** environ;

namespace tallo {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Pipe {
  UniqueFd r, w;
};

Status MakePipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(Error::FromErrno(errno, "pipe", ""));
  p.r.Reset(fds[0]);
  p.w.Reset(fds[1]);
  return {};
}

std::vector<char*> Pointers(const std::vector<std::string>& items) {
  std::vector<char*> ptrs;
  ptrs.reserve(items.size() + 1);
  for (const auto& a : items) ptrs.push_back(const_cast<char*>(a.c_str()));
  ptrs.push_back(nullptr);
  return ptrs;
}

// posix_spawn's file actions, released when done.
struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;

  void Wire(int child_fd, int pipe_end, const char* null_path, int flags) {
    if (pipe_end >= 0) {
      posix_spawn_file_actions_adddup2(&actions, pipe_end, child_fd);
    } else {
      posix_spawn_file_actions_addopen(&actions, child_fd, null_path, flags, 0);
    }
  }
  void ChangeDir(const std::string& dir) {
    if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  }
  // A child must not inherit the service's sockets (Asio does not open them close-on-exec): a
  // long-lived child such as the advertisement tool would otherwise keep the hook socket alive
  // after a crash of the service.
  void CloseOthers() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
    // macOS: POSIX_SPAWN_CLOEXEC_DEFAULT in SpawnAttributes does the same.
  }
};

struct SpawnAttributes {
  posix_spawnattr_t attr;
  // Children start with no blocked signals and default actions for the signals a parent may
  // hold back or ignore (SIGPIPE is ignored by programs that run children).
  explicit SpawnAttributes(bool new_group) {
    posix_spawnattr_init(&attr);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#ifdef POSIX_SPAWN_CLOEXEC_DEFAULT
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
    if (new_group) {
      flags |= POSIX_SPAWN_SETPGROUP;
      posix_spawnattr_setpgroup(&attr, 0);
    }
    posix_spawnattr_setflags(&attr, flags);
    sigset_t none, defaults;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&attr, &defaults);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

Result<pid_t> Spawn(const std::vector<std::string>& argv, const std::optional<std::vector<std::string>>& env,
                    FileActions& actions, bool new_group) {
  if (argv.empty()) return Fail("exec: no command");
  actions.CloseOthers();
  auto args = Pointers(argv);
  std::vector<char*> envp;
  if (env) envp = Pointers(*env);
  SpawnAttributes attrs(new_group);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions.actions, &attrs.attr, args.data(),
                               env ? envp.data() : environ);
  if (rc != 0) return Fail(Error::Prefix("fork/exec " + argv[0], Error::FromErrno(rc)));
  return pid;
}

int WaitBlocking(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Writes to a pipe with SIGPIPE held back in this thread only; a SIGPIPE the write raised is
// taken off the thread's pending set, so the write reports EPIPE and nothing else changes.
ssize_t WriteNoSigpipe(int fd, const void* data, size_t size) {
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  const ssize_t n = ::write(fd, data, size);
  const int saved = errno;
  if (n < 0 && saved == EPIPE && !was_pending) {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return n;
}

int PollTimeout(Clock::time_point deadline);

// Sleeps until the child has ended or the deadline passed, where the system can say when a
// process ends (a Linux process descriptor); false where it cannot, so the caller polls.
bool WaitExit(pid_t pid, Clock::time_point deadline) {
#ifdef SYS_pidfd_open
  UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!fd) return false;
  (void)PollUntil(fd.Get(), POLLIN, deadline);
  return true;
#else
  (void)pid;
  (void)deadline;
  return false;
#endif
}

int PollTimeout(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

}  // namespace

Result<RunResult> Run(const RunOptions& options) {
  if (options.argv.empty()) return Fail("exec: no command");
  Pipe in, out, err;
  if (options.input) {
    if (auto s = MakePipe(in); !s) return Fail(s.error());
  }
  if (options.capture_out || options.merge_err) {
    if (auto s = MakePipe(out); !s) return Fail(s.error());
  }
  if (options.capture_err && !options.merge_err) {
    if (auto s = MakePipe(err); !s) return Fail(s.error());
  }

  FileActions actions;
  actions.Wire(STDIN_FILENO, in.r.Get(), "/dev/null", O_RDONLY);
  actions.Wire(STDOUT_FILENO, out.w.Get(), "/dev/null", O_WRONLY);
  actions.Wire(STDERR_FILENO, options.merge_err ? out.w.Get() : err.w.Get(), "/dev/null", O_WRONLY);
  actions.ChangeDir(options.dir);
  auto spawned = Spawn(options.argv, options.env, actions, false);
  if (!spawned) return Fail(spawned.error());
  const pid_t pid = *spawned;
  const Clock::time_point deadline =
      options.timeout.count() > 0 ? Clock::now() + options.timeout : Clock::time_point::max();

  // Close the child's ends here, then feed stdin and drain both outputs together so that
  // neither side can block the other.
  in.r.Reset();
  out.w.Reset();
  err.w.Reset();

  RunResult result;
  std::string_view pending = options.input ? std::string_view(*options.input) : std::string_view();
  if (in.w && pending.empty()) in.w.Reset();
  // Partial writes keep the loop turning: a blocking write of a large input would wait for the
  // child, which may itself wait for us to drain its output.
  if (in.w) ::fcntl(in.w.Get(), F_SETFL, ::fcntl(in.w.Get(), F_GETFL) | O_NONBLOCK);
  while (in.w || out.r || err.r) {
    pollfd fds[3];
    nfds_t n = 0;
    if (in.w) fds[n++] = {in.w.Get(), POLLOUT, 0};
    if (out.r) fds[n++] = {out.r.Get(), POLLIN, 0};
    if (err.r) fds[n++] = {err.r.Get(), POLLIN, 0};
    const int ready = ::poll(fds, n, PollTimeout(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) {
      result.timed_out = true;
      break;
    }
    for (nfds_t k = 0; k < n; ++k) {
      if (fds[k].revents == 0) continue;
      if (fds[k].fd == in.w.Get()) {
        const ssize_t w = WriteNoSigpipe(in.w.Get(), pending.data(), pending.size());
        if (w > 0) pending.remove_prefix(static_cast<size_t>(w));
        if (w < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (w <= 0 || pending.empty()) in.w.Reset();
        continue;
      }
      const bool is_out = fds[k].fd == out.r.Get();
      UniqueFd& fd = is_out ? out.r : err.r;
      std::string& sink = is_out ? result.out : result.err;
      char buf[4096];
      const ssize_t r = ::read(fd.Get(), buf, sizeof buf);
      if (r > 0) {
        sink.append(buf, static_cast<size_t>(r));
      } else if (!(r < 0 && errno == EINTR)) {
        fd.Reset();
      }
    }
  }
  int status = 0;
  if (result.timed_out) {
    ::kill(pid, SIGKILL);
    status = WaitBlocking(pid);
  } else {
    // The outputs have ended; the child may still be finishing. Bound that wait too.
    for (;;) {
      const pid_t got = ::waitpid(pid, &status, deadline == Clock::time_point::max() ? 0 : WNOHANG);
      if (got == pid) break;
      if (got < 0 && errno != EINTR) break;
      if (got == 0) {
        if (Clock::now() >= deadline) {
          result.timed_out = true;
          ::kill(pid, SIGKILL);
          status = WaitBlocking(pid);
          break;
        }
        const timespec pause{0, 2'000'000};
        ::nanosleep(&pause, nullptr);
      }
    }
  }
  if (WIFEXITED(status) && !result.timed_out) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.term_signal = WTERMSIG(status);
  }
  if (result.timed_out) result.exit_code = -1;
  if (!options.capture_out && options.merge_err) result.out.clear();
  return result;
}

Error ExitError(const RunResult& result) {
  if (result.timed_out) return Error::New("timed out");
  if (result.term_signal != 0) {
    std::string name = ::strsignal(result.term_signal);
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return Error::New("signal: " + name);
  }
  return Error::New("exit status " + std::to_string(result.exit_code));
}

struct Child::State {
  pid_t pid = -1;
  UniqueFd in, out, err;
  std::string out_buf, err_buf;
  std::optional<int> exit_status;

  // Reads whatever arrives on either pipe before the deadline; false once it has passed or
  // both pipes have ended.
  bool Pump(Clock::time_point deadline) {
    const int timeout = PollTimeout(deadline);
    if (timeout == 0) return false;
    pollfd p[2];
    nfds_t n = 0;
    if (out) p[n++] = {out.Get(), POLLIN, 0};
    if (err) p[n++] = {err.Get(), POLLIN, 0};
    if (n == 0) return false;
    const int ready = ::poll(p, n, timeout);
    if (ready <= 0) return Clock::now() < deadline;
    for (nfds_t i = 0; i < n; ++i) {
      if (p[i].revents == 0) continue;
      const bool is_out = p[i].fd == out.Get();
      char buf[4096];
      const ssize_t got = ::read(p[i].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        (is_out ? out : err).Reset();
      } else {
        (is_out ? out_buf : err_buf).append(buf, static_cast<size_t>(got));
      }
    }
    return true;
  }

  std::optional<std::string> NextLine(bool from_out, std::chrono::milliseconds limit) {
    std::string& buf = from_out ? out_buf : err_buf;
    const UniqueFd& fd = from_out ? out : err;
    const auto deadline = Clock::now() + limit;
    for (;;) {
      if (const size_t nl = buf.find('\n'); nl != std::string::npos) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return line;
      }
      if (!fd || !Pump(deadline)) return std::nullopt;
    }
  }

  void Reaped(int status) {
    pid = -1;
    exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
};

Child::Child() : state_(std::make_unique<State>()) {}
Child::Child(std::unique_ptr<State> state) : state_(std::move(state)) {}
Child::Child(Child&& other) noexcept : state_(std::exchange(other.state_, std::make_unique<State>())) {}
Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    KillAndWait();
    state_ = std::exchange(other.state_, std::make_unique<State>());
  }
  return *this;
}
Child::~Child() {
  if (state_) KillAndWait();
}

Result<Child> Child::Start(const std::vector<std::string>& argv) {
  ChildOptions options;
  options.argv = argv;
  return Start(options);
}

Result<Child> Child::Start(const ChildOptions& options) {
  Pipe in, out, err;
  if (options.pipe_in) {
    if (auto s = MakePipe(in); !s) return Fail(s.error());
  }
  if (options.pipe_out) {
    if (auto s = MakePipe(out); !s) return Fail(s.error());
  }
  if (options.pipe_err) {
    if (auto s = MakePipe(err); !s) return Fail(s.error());
  }
  FileActions actions;
  if (options.pipe_in) {
    posix_spawn_file_actions_adddup2(&actions.actions, in.r.Get(), STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions.actions, STDIN_FILENO, options.stdin_path.c_str(), O_RDONLY, 0);
  }
  if (!options.output_path.empty()) {
    posix_spawn_file_actions_addopen(&actions.actions, STDOUT_FILENO, options.output_path.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions.actions, STDOUT_FILENO, STDERR_FILENO);
  } else {
    actions.Wire(STDOUT_FILENO, out.w.Get(), "/dev/null", O_WRONLY);
    actions.Wire(STDERR_FILENO, err.w.Get(), "/dev/null", O_WRONLY);
  }
  actions.ChangeDir(options.dir);
  auto pid = Spawn(options.argv, options.env, actions, options.new_process_group);
  if (!pid) return Fail(pid.error());
  auto state = std::make_unique<State>();
  state->pid = *pid;
  state->in = std::move(in.w);
  state->out = std::move(out.r);
  state->err = std::move(err.r);
  return Child(std::move(state));
}

pid_t Child::Pid() const { return state_->pid; }
bool Child::Running() const { return state_->pid > 0; }
bool Child::Signal(int sig) const { return state_->pid > 0 && ::kill(state_->pid, sig) == 0; }
const std::string& Child::Out() const { return state_->out_buf; }
const std::string& Child::Err() const { return state_->err_buf; }

bool Child::WriteInput(std::string_view data) {
  UniqueFd& in = state_->in;
  while (in && !data.empty()) {
    const ssize_t n = WriteNoSigpipe(in.Get(), data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return static_cast<bool>(in);
}

void Child::CloseInput() { state_->in.Reset(); }

void Child::KillAndWait() {
  if (state_->pid <= 0) return;
  ::kill(state_->pid, SIGKILL);
  state_->Reaped(WaitBlocking(state_->pid));
}

std::optional<int> Child::Wait(std::chrono::milliseconds limit) {
  State& s = *state_;
  if (s.pid <= 0) return s.exit_status;
  const auto deadline = Clock::now() + limit;
  // Short pauses first: a child that is about to end is reaped within microseconds.
  for (auto pause = 50us;; pause = std::min<std::chrono::microseconds>(pause * 2, 2ms)) {
    int status = 0;
    const pid_t got = ::waitpid(s.pid, &status, WNOHANG);
    if (got == s.pid) {
      s.Reaped(status);
      break;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    if (s.out || s.err) {
      s.Pump(std::min(deadline, Clock::now() + 20ms));
    } else if (!WaitExit(s.pid, deadline)) {
      std::this_thread::sleep_for(pause);
    }
  }
  const auto drain = Clock::now() + 2s;
  while ((s.out || s.err) && s.Pump(drain)) {
  }
  return s.exit_status;
}

std::optional<std::string> Child::NextOutLine(std::chrono::milliseconds limit) { return state_->NextLine(true, limit); }
std::optional<std::string> Child::NextErrLine(std::chrono::milliseconds limit) { return state_->NextLine(false, limit); }

Result<std::string> LookPath(const std::string& name) {
  auto executable = [](const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string::npos) {
    if (executable(name)) return name;
    return Fail(Error::New("exec: " + Quote(name) + ": executable file not found"));
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  while (true) {
    const size_t colon = dirs.find(':');
    const std::string_view dir = colon == 0 || dirs.empty() ? std::string_view(".") : dirs.substr(0, colon);
    std::string candidate;
    candidate.reserve(dir.size() + 1 + name.size());
    candidate.append(dir).append("/").append(name);
    if (executable(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return Fail(Error::New("exec: " + Quote(name) + ": executable file not found in $PATH"));
}

}  // namespace tallo
