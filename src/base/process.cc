#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#if __has_include(<sys/prctl.h>)
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <array>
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

int WaitBlocking(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// How a child's standard streams, working directory and process group are set up before it
// runs its program. Streams are set up in order 0, 1, 2: each is either a copy of a descriptor
// (of this process, or a stream of the child already set up) or a file opened by the child.
struct Setup {
  struct Stream {
    int from = -1;     // descriptor to copy; -1: open `path`
    std::string path;  // opened with `flags` and `mode`
    int flags = O_RDONLY;
    mode_t mode = 0;
  };
  std::array<Stream, 3> streams;
  std::string dir;
  bool new_group = false;
  bool end_with_parent = false;

  void Wire(int child_fd, int pipe_end, int flags) {
    Stream& s = streams[static_cast<size_t>(child_fd)];
    s.from = pipe_end;
    s.path = "/dev/null";
    s.flags = flags;
  }
};

// The signals a parent may hold back or ignore; a child starts with their default actions and
// with no signal blocked (SIGPIPE is ignored by programs that run children).
constexpr int kDefaultSignals[] = {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// posix_spawn's file actions, released when done.
struct FileActions {
  posix_spawn_file_actions_t actions;
  explicit FileActions(const Setup& setup) {
    posix_spawn_file_actions_init(&actions);
    for (int fd = 0; fd < 3; ++fd) {
      const Setup::Stream& s = setup.streams[static_cast<size_t>(fd)];
      if (s.from >= 0) {
        posix_spawn_file_actions_adddup2(&actions, s.from, fd);
      } else {
        posix_spawn_file_actions_addopen(&actions, fd, s.path.c_str(), s.flags, s.mode);
      }
    }
    if (!setup.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, setup.dir.c_str());
    // A child must not inherit the service's sockets (Asio does not open them close-on-exec): a
    // long-lived child such as the advertisement tool would otherwise keep the hook socket alive
    // after a crash of the service.
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
    // macOS: POSIX_SPAWN_CLOEXEC_DEFAULT in SpawnAttributes does the same.
  }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
};

struct SpawnAttributes {
  posix_spawnattr_t attr;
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
    for (int sig : kDefaultSignals) sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&attr, &defaults);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

Result<pid_t> PosixSpawn(const std::string& path, char* const* args, char* const* envp,
                         const Setup& setup) {
  FileActions actions(setup);
  SpawnAttributes attrs(setup.new_group);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions.actions, &attrs.attr, args, envp);
  if (rc != 0) return Fail(Error::Prefix("fork/exec " + path, Error::FromErrno(rc)));
  return pid;
}

#if defined(PR_SET_PDEATHSIG)
// Closes every descriptor from `first` on but `keep`.
void CloseFrom(int first, int keep) {
#if defined(SYS_close_range)
  if (keep >= first) {
    if (keep > first) ::syscall(SYS_close_range, first, keep - 1, 0);
    if (::syscall(SYS_close_range, keep + 1, ~0U, 0) == 0) return;
  } else if (::syscall(SYS_close_range, first, ~0U, 0) == 0) {
    return;
  }
#endif
  rlimit lim{};
  const int last = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < (1u << 20)
                       ? static_cast<int>(lim.rlim_cur)
                       : (1 << 20);
  for (int fd = first; fd < last; ++fd) {
    if (fd != keep) ::close(fd);
  }
}

// The child's side of ForkExec, between fork and exec: only async-signal-safe calls, no
// allocation. Never returns; a failure is reported through `report` as an errno value.
[[noreturn]] void RunChild(const std::string& path, char* const* args, char* const* envp,
                           const Setup& setup, pid_t parent, int report) {
  const auto fail = [report](int err) {
    while (::write(report, &err, sizeof err) < 0 && errno == EINTR) {
    }
    ::_exit(127);
  };
  if (setup.end_with_parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before the signal was asked for.
    if (::getppid() != parent) ::_exit(127);
  }
  if (setup.new_group && ::setpgid(0, 0) != 0) fail(errno);
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  for (int sig : kDefaultSignals) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int fd = 0; fd < 3; ++fd) {
    const Setup::Stream& s = setup.streams[static_cast<size_t>(fd)];
    if (s.from == fd) {
      ::fcntl(fd, F_SETFD, 0);
    } else if (s.from >= 0) {
      if (::dup2(s.from, fd) < 0) fail(errno);
    } else {
      const int opened = ::open(s.path.c_str(), s.flags, s.mode);
      if (opened < 0) fail(errno);
      if (opened != fd) {
        if (::dup2(opened, fd) < 0) fail(errno);
        ::close(opened);
      }
    }
  }
  if (!setup.dir.empty() && ::chdir(setup.dir.c_str()) != 0) fail(errno);
  CloseFrom(3, report);
  ::execve(path.c_str(), args, envp);
  fail(errno);
  ::_exit(127);
}

// fork and exec, for what posix_spawn cannot ask for: the parent-death signal.
Result<pid_t> ForkExec(const std::string& path, char* const* args, char* const* envp,
                       const Setup& setup) {
  Pipe report;
  if (auto st = MakePipe(report); !st) return Fail(Error::Prefix("fork/exec " + path, st.error()));
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return Fail(Error::Prefix("fork/exec " + path, Error::FromErrno(errno)));
  if (pid == 0) RunChild(path, args, envp, setup, parent, report.w.Get());
  report.w.Reset();
  int err = 0;
  ssize_t got;
  while ((got = ::read(report.r.Get(), &err, sizeof err)) < 0 && errno == EINTR) {
  }
  if (got == static_cast<ssize_t>(sizeof err)) {
    WaitBlocking(pid);
    return Fail(Error::Prefix("fork/exec " + path, Error::FromErrno(err)));
  }
  return pid;
}
#endif

Result<pid_t> Spawn(const std::vector<std::string>& argv,
                    const std::optional<std::vector<std::string>>& env, const Setup& setup) {
  if (argv.empty()) return Fail("exec: no command");
  auto args = Pointers(argv);
  std::vector<char*> envp;
  if (env) envp = Pointers(*env);
  char* const* environment = env ? envp.data() : environ;
#if defined(PR_SET_PDEATHSIG)
  if (setup.end_with_parent) return ForkExec(argv[0], args.data(), environment, setup);
#endif
  return PosixSpawn(argv[0], args.data(), environment, setup);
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
  const bool has_input = options.input || options.input_view;
  if (has_input) {
    if (auto s = MakePipe(in); !s) return Fail(s.error());
  }
  if (options.capture_out || options.merge_err) {
    if (auto s = MakePipe(out); !s) return Fail(s.error());
  }
  if (options.capture_err && !options.merge_err) {
    if (auto s = MakePipe(err); !s) return Fail(s.error());
  }

  Setup setup;
  setup.Wire(STDIN_FILENO, in.r.Get(), O_RDONLY);
  setup.Wire(STDOUT_FILENO, out.w.Get(), O_WRONLY);
  setup.Wire(STDERR_FILENO, options.merge_err ? out.w.Get() : err.w.Get(), O_WRONLY);
  setup.dir = options.dir;
  // Run waits for its child, so only this process's death can leave the child behind: then the
  // child goes too.
  setup.end_with_parent = true;
  auto spawned = Spawn(options.argv, options.env, setup);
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
  std::string_view pending = options.input_view ? *options.input_view
                             : options.input    ? std::string_view(*options.input)
                                                : std::string_view();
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
      ssize_t r;
      if (is_out && options.out_sink) {
        const std::span<char> room = options.out_sink->Room(4096);
        r = ::read(fd.Get(), room.data(), room.size());
        const int read_errno = errno;
        options.out_sink->Commit(r > 0 ? static_cast<size_t>(r) : 0);
        errno = read_errno;
      } else {
        std::string& sink = is_out ? result.out : result.err;
        char buf[4096];
        r = ::read(fd.Get(), buf, sizeof buf);
        if (r > 0) sink.append(buf, static_cast<size_t>(r));
      }
      if (r <= 0 && !(r < 0 && errno == EINTR)) fd.Reset();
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
    if (!name.empty())
      name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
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
Child::Child(Child&& other) noexcept
    : state_(std::exchange(other.state_, std::make_unique<State>())) {}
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
  Setup setup;
  if (options.pipe_in) {
    setup.Wire(STDIN_FILENO, in.r.Get(), O_RDONLY);
  } else {
    setup.streams[STDIN_FILENO] = {-1, options.stdin_path, O_RDONLY, 0};
  }
  if (!options.output_path.empty()) {
    setup.streams[STDOUT_FILENO] = {-1, options.output_path, O_WRONLY | O_CREAT | O_APPEND, 0600};
    setup.streams[STDERR_FILENO].from = STDOUT_FILENO;
  } else {
    setup.Wire(STDOUT_FILENO, out.w.Get(), O_WRONLY);
    setup.Wire(STDERR_FILENO, err.w.Get(), O_WRONLY);
  }
  setup.dir = options.dir;
  setup.new_group = options.new_process_group;
  setup.end_with_parent = options.end_with_parent;
  auto pid = Spawn(options.argv, options.env, setup);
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

std::optional<std::string> Child::NextOutLine(std::chrono::milliseconds limit) {
  return state_->NextLine(true, limit);
}
std::optional<std::string> Child::NextErrLine(std::chrono::milliseconds limit) {
  return state_->NextLine(false, limit);
}

Result<std::string> LookPath(const std::string& name) {
  auto executable = [](const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string::npos) {
    if (executable(name)) return name;
    return Fail(Error::New("exec: " + Quote(name) + ": executable file not found"));
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  while (true) {
    const size_t colon = dirs.find(':');
    const std::string_view dir =
        colon == 0 || dirs.empty() ? std::string_view(".") : dirs.substr(0, colon);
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
