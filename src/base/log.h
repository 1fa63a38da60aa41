// The service's standard logger: one line per message on standard error, prefixed with the
// local date and time "YYYY/MM/DD HH:MM:SS ". Each line is written with one write call, so
// lines from several threads never interleave.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tallo {

// The prefix for a moment, in local time, including the trailing space.
std::string LogPrefix(std::chrono::system_clock::time_point t);
// Writes one log line (a line feed is added unless the message ends in one).
void LogLine(std::string_view message);

template <class... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}

// RFC 3339 local time with whole seconds and the zone offset ("Z" for UTC).
std::string Rfc3339Local(std::chrono::system_clock::time_point t);

}  // namespace tallo
