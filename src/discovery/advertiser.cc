#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/fs.h"
#include "discovery/discovery.h"
#include "platform/platform.h"

namespace tallo::discovery {
namespace {

constexpr std::string_view kServiceType = "_tallo._tcp";

// The record of a running tool: its process id, then its arguments, each ended by a NUL byte
// (an argument may hold any other byte).
std::string EncodeRecord(pid_t pid, const std::vector<std::string>& argv) {
  std::string out = std::to_string(pid);
  out.push_back('\0');
  for (const auto& a : argv) {
    out += a;
    out.push_back('\0');
  }
  return out;
}

std::vector<std::string> SplitRecord(const std::string& text) {
  std::vector<std::string> fields;
  size_t at = 0;
  for (size_t nul; (nul = text.find('\0', at)) != std::string::npos; at = nul + 1) {
    fields.push_back(text.substr(at, nul - at));
  }
  return fields;
}

// Neither advertisement tool is there: names every tool looked for (with why each lookup
// failed) and what to install; `dns_sd` is the lookup error of dns-sd.
Error NoAdvertiser(const Error& dns_sd) {
  if (platform::Current() == platform::Os::kMac) {
    return Error::Wrap(fmt::format("discovery: no advertiser found: dns-sd is missing ({}); it is "
                                   "part of macOS (/usr/bin/dns-sd), so check PATH",
                                   dns_sd.Message()),
                       dns_sd);
  }
  auto avahi = platform::ResolveTool(platform::Tool::kAvahiPublish);
  return Error::Wrap(
      fmt::format("discovery: no advertiser found: neither dns-sd nor avahi-publish-service is "
                  "installed ({}; {}); install the avahi-utils package",
                  dns_sd.Message(),
                  avahi ? "avahi-publish-service appeared meanwhile" : avahi.error().Message()),
      dns_sd);
}

}  // namespace

Advertiser::Advertiser(Advertiser&& other) noexcept
    : child_(std::move(other.child_)), record_(std::exchange(other.record_, {})) {}

Advertiser& Advertiser::operator=(Advertiser&& other) noexcept {
  if (this != &other) {
    Stop();
    child_ = std::move(other.child_);
    record_ = std::exchange(other.record_, {});
  }
  return *this;
}

void Advertiser::Stop() {
  child_.KillAndWait();
  if (!record_.empty()) ::unlink(std::exchange(record_, {}).c_str());
}

Result<Advertiser> Advertise(std::string_view instance, uint16_t port, std::string_view fingerprint,
                             const std::string& record) {
  auto argv =
      platform::AdvertiseCommand(instance, kServiceType, port, "fp=" + std::string(fingerprint));
  if (!argv) return Fail(NoAdvertiser(argv.error()));
  ChildOptions options;
  options.argv = *argv;
  options.end_with_parent = true;
  auto child = Child::Start(options);
  if (!child) return Fail(Error::Prefix("discovery: start dns-sd", child.error()));
  if (!record.empty()) {
    ReplaceOptions mode;
    mode.mode = 0600;
    if (!ReplaceFile(record, EncodeRecord(child->Pid(), *argv), mode)) {
      return Advertiser(std::move(*child), "");
    }
  }
  return Advertiser(std::move(*child), record);
}

std::optional<pid_t> StopStaleAdvertiser(const std::string& record) {
  const std::optional<std::string> read = ReadSmallFile(record);
  if (!read) return std::nullopt;
  const std::string& text = *read;
  ::unlink(record.c_str());

  std::vector<std::string> fields = SplitRecord(text);
  if (fields.size() < 2) return std::nullopt;
  pid_t pid = 0;
  const auto [end, ec] =
      std::from_chars(fields[0].data(), fields[0].data() + fields[0].size(), pid);
  if (ec != std::errc() || end != fields[0].data() + fields[0].size() || pid <= 1)
    return std::nullopt;
  const std::vector<std::string> recorded(fields.begin() + 1, fields.end());
  // The process id may have been given to another program since: only a process that still
  // runs the recorded arguments is the tool.
  auto running = platform::ProcessArguments(pid);
  if (!running || running->size() < recorded.size() ||
      !std::equal(recorded.begin(), recorded.end(),
                  running->end() - static_cast<long>(recorded.size()))) {
    return std::nullopt;
  }
  if (::kill(pid, SIGKILL) != 0) return std::nullopt;
  return pid;
}

}  // namespace tallo::discovery
