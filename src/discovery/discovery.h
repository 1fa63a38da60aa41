// Finding the service on the local network: the DNS-SD advertisement of "_tallo._tcp" with the
// signing key's fingerprint in its TXT entry.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/process.h"

// The DNS-SD (Bonjour) advertisement of the LAN state server: service type "_tallo._tcp" in
// domain "local", with one TXT entry "fp=<fingerprint>", registered by an outside tool kept
// running as a child process for as long as the advertisement lasts.
//
// The tool is `dns-sd -R` (platform::Tool::kDnsSd). When it is not available and the platform
// is Linux, `avahi-publish-service` (platform::Tool::kAvahiPublish) publishes the same service.
// Nothing watches the child: if it ends by itself the advertisement is gone until the next
// Advertise.
namespace tallo::discovery {

// A running advertisement; owns its child process. Move-only. Destroying it stops it. Not safe
// for concurrent use.
class Advertiser {
 public:
  // An absent advertiser: Stop does nothing.
  Advertiser() = default;
  Advertiser(Advertiser&& other) noexcept;
  Advertiser& operator=(Advertiser&& other) noexcept;
  ~Advertiser() { Stop(); }
  // Kills the child (SIGKILL, no grace period) and waits for it; its exit status is ignored.
  // Removes the record file, if there is one. Returns at once when there is no child or it has
  // already been stopped, and promptly when the child has already ended by itself.
  void Stop();
  // The child's process id, or -1 when absent or stopped.
  pid_t Pid() const { return child_.Pid(); }

 private:
  friend Result<Advertiser> Advertise(std::string_view instance, uint16_t port,
                                      std::string_view fingerprint, const std::string& record);
  Advertiser(Child child, std::string record)
      : child_(std::move(child)), record_(std::move(record)) {}
  Child child_;
  std::string record_;
};

// Starts advertising `instance` on `port` with the TXT entry "fp=" + fingerprint, without
// waiting for the tool. Errors: when no tool is available, on Linux "discovery: no advertiser
// found: neither dns-sd nor avahi-publish-service is installed (<both lookup errors>); install
// the avahi-utils package", on macOS "discovery: no advertiser found: dns-sd is missing (<lookup
// error>); it is part of macOS (/usr/bin/dns-sd), so check PATH"; "discovery: start dns-sd:
// <cause>" when the tool cannot be started.
//
// The tool never outlives the caller for long: on Linux it is killed when the thread that called
// Advertise ends (the parent-death signal; call it from the service's main thread), even when
// the service is killed outright. Where that is not available, a `record` file helps: the
// tool's process id and arguments are written there (mode 0600; a failure to write it is
// ignored), Stop removes it, and the next start's StopStaleAdvertiser stops a tool that a
// killed service left behind. The record holds the process id in decimal, then each argument,
// every field ended by a NUL byte.
Result<Advertiser> Advertise(std::string_view instance, uint16_t port, std::string_view fingerprint,
                             const std::string& record = "");

// Stops the advertisement tool that a record file names if its process still runs the recorded
// arguments (for a script, after its interpreter's), killing it with SIGKILL; removes the
// record in every case. Returns the stopped tool's process id, or nullopt when there was none.
// Only the one running service (the holder of the service lock) may call it: a record it finds
// was left by a service that has ended.
std::optional<pid_t> StopStaleAdvertiser(const std::string& record);

// The short fingerprint of the desktop's signing public key that the DNS-SD advertisement
// carries in its "fp=" TXT entry, so that the phone can check it found the paired desktop.

// 16 lowercase hex digits: the first 8 bytes of SHA-256("tallo/lan-fp/v1" || sign_pub).
// Thread-safe.
std::string Fingerprint(std::span<const uint8_t, 32> sign_pub);

}  // namespace tallo::discovery
