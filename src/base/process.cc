#include "base/process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/text.h"

extern char** environ;

namespace tallo {
namespace {

struct Pipe {
  int r = -1, w = -1;
  ~Pipe() { CloseBoth(); }
  void CloseBoth() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
    r = w = -1;
  }
};

Status MakePipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(Error::FromErrno(errno, "pipe", ""));
  p.r = fds[0];
  p.w = fds[1];
  return {};
}

std::vector<char*> ArgvPointers(const std::vector<std::string>& argv) {
  std::vector<char*> ptrs;
  ptrs.reserve(argv.size() + 1);
  for (const auto& a : argv) ptrs.push_back(const_cast<char*>(a.c_str()));
  ptrs.push_back(nullptr);
  return ptrs;
}

// A child must not inherit the service's sockets (Asio does not open them close-on-exec): a
// long-lived child such as the advertisement tool would otherwise keep the hook socket alive
// after a crash of the service.
void CloseOtherDescriptors(posix_spawn_file_actions_t& actions) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#else
  (void)actions;  // macOS: POSIX_SPAWN_CLOEXEC_DEFAULT in SpawnAttributes does the same
#endif
}

struct SpawnAttributes {
  posix_spawnattr_t attr;
  // Children start with no blocked signals and default actions for the signals a parent may
  // hold back or ignore (SIGPIPE is ignored by programs that run children).
  SpawnAttributes() {
    posix_spawnattr_init(&attr);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#ifdef POSIX_SPAWN_CLOEXEC_DEFAULT
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
    posix_spawnattr_setflags(&attr, flags);
    sigset_t none, defaults;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&attr, &defaults);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr); }
};

int WaitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

Result<RunResult> Run(const RunOptions& options) {
  if (options.argv.empty()) return Fail("exec: no command");
  Pipe in, out, err;
  if (options.input) {
    if (auto s = MakePipe(in); !s) return Fail(s.error());
  }
  if (options.capture_out) {
    if (auto s = MakePipe(out); !s) return Fail(s.error());
  }
  if (options.capture_err) {
    if (auto s = MakePipe(err); !s) return Fail(s.error());
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  auto wire = [&](int child_fd, int pipe_end, int flags) {
    if (pipe_end >= 0) {
      posix_spawn_file_actions_adddup2(&actions, pipe_end, child_fd);
    } else {
      posix_spawn_file_actions_addopen(&actions, child_fd, "/dev/null", flags, 0);
    }
  };
  wire(STDIN_FILENO, in.r, O_RDONLY);
  wire(STDOUT_FILENO, out.w, O_WRONLY);
  wire(STDERR_FILENO, err.w, O_WRONLY);
  CloseOtherDescriptors(actions);

  auto argv = ArgvPointers(options.argv);
  pid_t pid = -1;
  SpawnAttributes attrs;
  const int rc = ::posix_spawn(&pid, options.argv[0].c_str(), &actions, &attrs.attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Fail(Error::Prefix("fork/exec " + options.argv[0], Error::FromErrno(rc)));

  // Close the child's ends in the parent, then feed stdin and drain both outputs together so
  // that neither side can block the other.
  if (in.r >= 0) ::close(in.r), in.r = -1;
  if (out.w >= 0) ::close(out.w), out.w = -1;
  if (err.w >= 0) ::close(err.w), err.w = -1;

  RunResult result;
  std::string_view pending = options.input ? std::string_view(*options.input) : std::string_view();
  if (in.w >= 0 && pending.empty()) ::close(in.w), in.w = -1;
  // Partial writes keep the loop turning: a blocking write of a large input would wait for the
  // child, which may itself wait for us to drain its output.
  if (in.w >= 0) ::fcntl(in.w, F_SETFL, ::fcntl(in.w, F_GETFL) | O_NONBLOCK);
  // A child that exits without reading its input must not kill us with SIGPIPE; the write then
  // fails with EPIPE instead. Programs that run children never want the default here.
  static const bool sigpipe_ignored = (::signal(SIGPIPE, SIG_IGN), true);
  (void)sigpipe_ignored;
  while (in.w >= 0 || out.r >= 0 || err.r >= 0) {
    pollfd fds[3];
    int n = 0;
    if (in.w >= 0) fds[n++] = {in.w, POLLOUT, 0};
    if (out.r >= 0) fds[n++] = {out.r, POLLIN, 0};
    if (err.r >= 0) fds[n++] = {err.r, POLLIN, 0};
    if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < n; ++k) {
      if (fds[k].revents == 0) continue;
      if (fds[k].fd == in.w) {
        const ssize_t w = ::write(in.w, pending.data(), pending.size());
        if (w > 0) pending.remove_prefix(static_cast<size_t>(w));
        if (w < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (w <= 0 || pending.empty()) ::close(in.w), in.w = -1;
        continue;
      }
      int& fd = fds[k].fd == out.r ? out.r : err.r;
      std::string& sink = fds[k].fd == out.r ? result.out : result.err;
      char buf[4096];
      const ssize_t r = ::read(fd, buf, sizeof buf);
      if (r > 0) {
        sink.append(buf, static_cast<size_t>(r));
      } else if (!(r < 0 && errno == EINTR)) {
        ::close(fd);
        fd = -1;
      }
    }
  }
  const int status = WaitFor(pid);
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.term_signal = WTERMSIG(status);
  }
  return result;
}

Error ExitError(const RunResult& result) {
  if (result.term_signal != 0) {
    std::string name = ::strsignal(result.term_signal);
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return Error::New("signal: " + name);
  }
  return Error::New("exit status " + std::to_string(result.exit_code));
}

Result<Child> Child::Start(const std::vector<std::string>& argv) {
  if (argv.empty()) return Fail("exec: no command");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  CloseOtherDescriptors(actions);
  auto ptrs = ArgvPointers(argv);
  pid_t pid = -1;
  SpawnAttributes attrs;
  const int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, &attrs.attr, ptrs.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Fail(Error::Prefix("fork/exec " + argv[0], Error::FromErrno(rc)));
  return Child(pid);
}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    KillAndWait();
    pid_ = other.pid_;
    other.pid_ = -1;
  }
  return *this;
}

Child::~Child() { KillAndWait(); }

void Child::KillAndWait() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  WaitFor(pid_);
  pid_ = -1;
}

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
