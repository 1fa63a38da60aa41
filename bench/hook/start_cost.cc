// start_cost: what starting a process costs, as the kernel counts it, for several commands side
// by side.
//
// Usage: start_cost [--runs N] [--input FILE] -- COMMAND [ARG...] [-- COMMAND [ARG...]]...
// Runs each COMMAND N times (default 50), taking turns so that a change in the machine's load
// affects all of them alike; standard input from FILE (or /dev/null), standard output and error
// to /dev/null. Prints one line per command:
//   PROGRAM faults MIN MEDIAN MAX cpu_us MIN MEDIAN MAX wall_us MIN MEDIAN MAX
// with the minor page faults and the user plus system time from the rusage of each ended child
// (wait4), and the time from fork to the end of wait4. Exit status 1 if a run could not be started
// or did not exit with status 0; 2 on a usage error.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

struct RunCost {
  long faults = 0;
  long cpu_us = 0;
  long wall_us = 0;
};

struct Series {
  std::vector<char*> argv;  // null-terminated
  std::vector<long> faults, cpu_us, wall_us;
};

long MicrosNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1'000'000L + ts.tv_nsec / 1000;
}

// One run of argv; false when it could not run or did not exit with status 0.
bool RunOnce(char* const* argv, const char* input, RunCost& cost) {
  const long start = MicrosNow();
  const pid_t pid = ::fork();
  if (pid < 0) return false;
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
  if (::wait4(pid, &status, 0, &usage) != pid) return false;
  cost.wall_us = MicrosNow() - start;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  cost.faults = usage.ru_minflt;
  cost.cpu_us = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1'000'000L +
                usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
  return true;
}

void PrintFigure(const char* name, std::vector<long>& values) {
  std::sort(values.begin(), values.end());
  std::printf(" %s %ld %ld %ld", name, values.front(), values[values.size() / 2], values.back());
}

}  // namespace

int main(int argc, char** argv) {
  long runs = 50;
  const char* input = "/dev/null";
  int i = 1;
  for (; i + 1 < argc && std::strcmp(argv[i], "--") != 0; i += 2) {
    if (std::strcmp(argv[i], "--runs") == 0) {
      runs = std::strtol(argv[i + 1], nullptr, 10);
    } else if (std::strcmp(argv[i], "--input") == 0) {
      input = argv[i + 1];
    } else {
      break;
    }
  }
  std::vector<Series> series;
  if (i < argc && std::strcmp(argv[i], "--") == 0) {
    for (++i; i < argc; ++i) {
      if (std::strcmp(argv[i], "--") == 0 || series.empty()) series.emplace_back();
      if (std::strcmp(argv[i], "--") != 0) series.back().argv.push_back(argv[i]);
    }
  }
  const bool complete =
      std::all_of(series.begin(), series.end(), [](const Series& s) { return !s.argv.empty(); });
  if (series.empty() || !complete || runs < 1) {
    std::fprintf(stderr,
                 "usage: start_cost [--runs N] [--input FILE] -- COMMAND [ARG...] "
                 "[-- COMMAND [ARG...]]...\n");
    return 2;
  }
  for (Series& s : series) s.argv.push_back(nullptr);

  for (long r = 0; r < runs; ++r) {
    for (Series& s : series) {
      RunCost cost;
      if (!RunOnce(s.argv.data(), input, cost)) {
        std::fprintf(stderr, "start_cost: %s did not run or exit with status 0\n", s.argv[0]);
        return 1;
      }
      s.faults.push_back(cost.faults);
      s.cpu_us.push_back(cost.cpu_us);
      s.wall_us.push_back(cost.wall_us);
    }
  }
  for (Series& s : series) {
    std::printf("%s", s.argv[0]);
    PrintFigure("faults", s.faults);
    PrintFigure("cpu_us", s.cpu_us);
    PrintFigure("wall_us", s.wall_us);
    std::printf("\n");
  }
  return 0;
}
