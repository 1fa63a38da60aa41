// fault_count: the minor page faults of a command's process, as the kernel counts them.
//
// Usage: fault_count [--runs N] [--input FILE] COMMAND [ARG...]
// Runs COMMAND N times (default 50) one after another, standard input from FILE (or /dev/null),
// standard output and error to /dev/null, and prints "faults MIN MEDIAN MAX" from the rusage of
// each ended child (wait4). Exit status 1 if a run could not be started or did not exit with 0.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// One run of argv: its minor faults, or -1 when it could not run or did not exit with 0.
long FaultsOfOneRun(char** argv, const char* input) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const int in = ::open(input, O_RDONLY);
    const int out = ::open("/dev/null", O_WRONLY);
    if (in < 0 || out < 0) ::_exit(127);
    ::dup2(in, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    ::execv(argv[0], argv);
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid) return -1;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return usage.ru_minflt;
}

}  // namespace

int main(int argc, char** argv) {
  long runs = 50;
  const char* input = "/dev/null";
  int i = 1;
  for (; i + 1 < argc && argv[i][0] == '-'; i += 2) {
    if (std::strcmp(argv[i], "--runs") == 0) {
      runs = std::strtol(argv[i + 1], nullptr, 10);
    } else if (std::strcmp(argv[i], "--input") == 0) {
      input = argv[i + 1];
    } else {
      break;
    }
  }
  if (i >= argc || argv[i][0] == '-' || runs < 1) {
    std::fprintf(stderr, "usage: fault_count [--runs N] [--input FILE] COMMAND [ARG...]\n");
    return 2;
  }
  std::vector<long> faults;
  for (long r = 0; r < runs; ++r) {
    const long f = FaultsOfOneRun(argv + i, input);
    if (f < 0) {
      std::fprintf(stderr, "fault_count: %s did not run or exit with status 0\n", argv[i]);
      return 1;
    }
    faults.push_back(f);
  }
  std::sort(faults.begin(), faults.end());
  std::printf("faults %ld %ld %ld\n", faults.front(), faults[faults.size() / 2], faults.back());
  return 0;
}
