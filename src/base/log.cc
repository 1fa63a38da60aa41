/*
 * Formats local timestamps for log prefixes and RFC 3339 strings and writes log lines to standard
 * error. Both formatters share LocalTm, which converts the time point through localtime_r.
 */
#include "base/log.h"

#include <unistd.h>

#include <ctime>

namespace tallo {

namespace {
std::tm LocalTm(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}
}  // namespace

std::string LogPrefix(std::chrono::system_clock::time_point t) {
  const std::tm tm = LocalTm(t);
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void LogLine(std::string_view message) {
  std::string line = LogPrefix(std::chrono::system_clock::now());
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  size_t off = 0;
  while (off < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
    // A failed or zero-length write drops the rest of the line; after a partial write the loop
    // goes on from the offset reached.
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

std::string Rfc3339Local(std::chrono::system_clock::time_point t) {
  const std::tm tm = LocalTm(t);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // tm_gmtoff is seconds east of UTC; -19800 gives sign '-', 19800 / 3600 = 5 hours and 1800 / 60
  // = 30 minutes, so "-05:30".
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  const char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return out + fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
}

}  // namespace tallo
