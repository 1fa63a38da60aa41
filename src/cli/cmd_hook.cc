// The hook command: runs on every AI-tool hook event, so it starts lean, prints nothing and
// always ends with status 0.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <exception>

#include "base/flags.h"
#include "cli/commands.h"
#include "hook/hook.h"

namespace tallo::cli {

namespace {

[[noreturn]] void QuietExit() { ::_exit(0); }

extern "C" void OnFatalSignal(int) { ::_exit(0); }

// From here on nothing reaches the AI tool's terminal, and every way of ending is status 0.
void SilenceAndGuard() {
  const int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    ::dup2(null_fd, STDOUT_FILENO);
    ::dup2(null_fd, STDERR_FILENO);
    if (null_fd > STDERR_FILENO) ::close(null_fd);
  } else {
    ::close(STDOUT_FILENO);
    ::close(STDERR_FILENO);
  }

  // A stack of its own, so that even a stack overflow ends quietly.
  static char alt_stack[64 * 1024];
  stack_t ss{};
  ss.ss_sp = alt_stack;
  ss.ss_size = sizeof alt_stack;
  ::sigaltstack(&ss, nullptr);

  struct sigaction sa{};
  sa.sa_handler = OnFatalSignal;
  sa.sa_flags = SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int sig :
       {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS, SIGTRAP, SIGHUP, SIGINT, SIGQUIT, SIGTERM,
        SIGALRM, SIGXCPU, SIGXFSZ, SIGUSR1, SIGUSR2, SIGVTALRM, SIGPROF}) {
    ::sigaction(sig, &sa, nullptr);
  }
  ::signal(SIGPIPE, SIG_IGN);
  std::set_terminate(QuietExit);
}

}  // namespace

void cmdHook(Args args) {
  SilenceAndGuard();
  try {
    FlagSet flags("hook", nullptr);
    const std::string* tool = flags.String("tool", "claude", "source tool identifier");
    const std::string* event = flags.String(
        "event", "", "Claude Code hook event name (falls back to stdin hook_event_name)");
    if (flags.Parse(args) == FlagSet::Outcome::kOk) hook::Run(*tool, *event);
  } catch (...) {
  }
  QuietExit();
}

}  // namespace tallo::cli
