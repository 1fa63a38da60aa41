// What the service benchmarks share: the real `tallo-agent serve` in a temporary home on
// loopback, child processes with an exact environment, a blocking phone client and a reader of
// the service's log.
//
// Nothing here is thread-safe unless a member says so; each object belongs to one thread.
#pragma once

#include <sys/types.h>
#include <sys/un.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "base/process.h"
#include "crypto/crypto.h"
#include "lan/lan.h"

namespace tallo::bench {

using Clock = std::chrono::steady_clock;

// Milliseconds between two points in time, as a double.
double Millis(Clock::duration d);

// Starts `argv` (argv[0] a path) with exactly the environment `env` ("NAME=value" entries).
// Standard input comes from `stdin_path`, standard output and standard error are appended to
// `out_path`; an empty path means /dev/null. Fails with "fork/exec PATH: cause".
Result<Child> Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    const std::string& stdin_path = "", const std::string& out_path = "");

// The agent program the benchmark measures: `flag_value` when given, else the one this tree
// built (compile definition TALLO_AGENT_BIN).
std::string AgentPath(const std::string& flag_value);

// Reads the service's log incrementally and counts lines containing a text; a line still being
// written is counted once it is complete.
class LogTail {
 public:
  explicit LogTail(std::string path) : path_(std::move(path)) {}
  // Reads what was appended since the last call; returns the running count of complete lines
  // that contain `needle` (the needle must be the same on every call).
  Result<size_t> Count(std::string_view needle);

 private:
  std::string path_;
  uint64_t offset_ = 0;
  std::string partial_;
  std::string chunk_;
  size_t count_ = 0;
};

// The LAN port named by the service's ready line ("... LAN on HOST:PORT, hook socket ready,
// ...") in a log, or 0 when the log has no such line yet.
uint16_t ReadyPort(std::string_view log);

// Figures of a running process from /proc (Linux).
struct ProcUsage {
  double cpu_seconds = 0;     // utime + stime of all its threads
  double run_seconds = 0;     // time on a CPU by the scheduler's account (ns resolution)
  uint64_t rss_kib = 0;       // VmRSS
  uint64_t peak_rss_kib = 0;  // VmHWM
};
// Fails when the process is gone or /proc cannot be read.
Result<ProcUsage> ReadProcUsage(pid_t pid);

// The address of the Unix socket at `path`; fails when the path does not fit.
Result<sockaddr_un> SocketAddress(const std::string& path);
// Connects to the socket and writes `data` whole, a stalled connect or write bounded by 5 s;
// false on any failure. Thread-safe.
bool WriteConnection(const sockaddr_un& addr, std::string_view data);

// Open-file limits a service is started with (soft, then hard), set by a shell before it runs.
struct DescriptorLimit {
  int soft = 0;
  int hard = 0;
};

// One `tallo-agent serve` in a temporary directory:
//   DIR/home                       HOME of the service (and of hook processes started with env())
//   DIR/home/.tallo/pairing-secret a fresh secret in the file key store (TALLO_KEYSTORE=file)
//   DIR/bin                        an empty directory, the whole PATH: no dns-sd, no
//                                  avahi-publish-service, so no mDNS responder is ever started
//   DIR/serve.log                  the service's standard output and standard error
// The service listens on 127.0.0.1 with a port the kernel picks, read back from its ready line.
// One at a time per process: SIGINT, SIGTERM or SIGHUP to the benchmark kills the running
// service before the benchmark ends by that signal.
class ServeProcess {
 public:
  // Creates the directory, stores the secret, starts `agent serve --addr 127.0.0.1:0` and waits
  // up to 10 s for the ready line. Errors name the step; a service that ends or stays silent
  // is reported with its log. `extra_env` entries are added to the environment. With `limit`,
  // the service is started by /bin/sh after `ulimit -S -n SOFT && ulimit -H -n HARD`.
  static Result<std::unique_ptr<ServeProcess>> Start(
      const std::string& agent, std::vector<std::string> extra_env = {},
      std::optional<DescriptorLimit> limit = std::nullopt);
  ~ServeProcess();  // kills a service still running, waits for it, removes the directory
  ServeProcess(const ServeProcess&) = delete;
  ServeProcess& operator=(const ServeProcess&) = delete;

  pid_t Pid() const { return serve_.Pid(); }
  uint16_t Port() const { return port_; }
  const std::string& Dir() const { return dir_; }
  const std::string& Home() const { return home_; }
  const std::string& LogPath() const { return log_path_; }
  std::string SocketPath() const { return home_ + "/.tallo/agent.sock"; }
  std::string SecretPath() const { return home_ + "/.tallo/pairing-secret"; }
  // The LAN key a paired phone derives from the stored secret.
  lan::Key Klan() const { return klan_; }
  // The service's environment; hook processes get the same, so they find its socket.
  const std::vector<std::string>& Env() const { return env_; }
  // The whole log as written so far.
  std::string Log() const;

  // Sends SIGTERM and waits up to 5 s. Gives the exit status (0 for a clean stop); a service
  // that does not end in time is killed and reported as an error, as is one ended by a signal.
  Result<int> Stop();

 private:
  ServeProcess() = default;
  Child serve_;
  uint16_t port_ = 0;
  std::string dir_, home_, log_path_;
  crypto::SecretBytes<32> klan_;
  std::vector<std::string> env_;
};

// Makes `n` sessions live in `serve`, which must not have taken any event yet: one
// UserPromptSubmit each of the tool "bench-idle" with the ids "idle-0", "idle-1", ..., 200 event
// lines per connection. Returns once the service has logged all of them; fails after 60 s.
Status OpenSessions(const ServeProcess& serve, size_t n);

// A phone on the LAN channel: a blocking loopback TCP connection that opens every frame with
// the LAN key. Move-only; closes its socket on destruction.
class Phone {
 public:
  static Result<Phone> Connect(uint16_t port, lan::Key klan);
  Phone(Phone&& other) noexcept;
  Phone& operator=(Phone&&) = delete;
  ~Phone();

  // The next frame, opened and decoded, or std::nullopt when no whole frame arrived by
  // `deadline`. Errors: the desktop closed the connection, a read failure, a frame that does
  // not open under the key or does not decode.
  Result<std::optional<lan::Frame>> Next(Clock::time_point deadline);

 private:
  Phone(int fd, lan::Key klan) : fd_(fd), key_(klan) {}
  int fd_ = -1;
  crypto::SecretBytes<32> key_;
  std::string buf_;
};

// The development phone (tools/phone, `tallo-phone`) connected to `serve` on loopback with the
// pairing secret the service stores. Every line it prints is decoded as a frame here. Killed on
// destruction.
class DevPhone {
 public:
  // Starts it; fails only when it cannot be started.
  static Result<DevPhone> Start(const ServeProcess& serve);

  // The next frame it printed, or std::nullopt when none came by `deadline`. Errors: it ended
  // (the error names its exit status and what it wrote to standard error), or a line that is
  // not a frame.
  Result<std::optional<lan::Frame>> Next(Clock::time_point deadline);
  // The next state frame, heartbeats passed over; std::nullopt when none came by `deadline`.
  Result<std::optional<lan::Frame>> NextState(Clock::time_point deadline);
  bool Running() const { return child_.Running(); }

 private:
  explicit DevPhone(Child child) : child_(std::move(child)) {}
  Child child_;
};

// Runs `agent hook ARGS` in `serve`'s environment with `input` on standard input, bounded by
// 10 s; the hook prints nothing and exits 0, anything else is an error that says what happened.
Status RunHook(const ServeProcess& serve, const std::vector<std::string>& args,
               std::string_view input);

// A TCP connection to 127.0.0.1:`port` from the loopback address `source` (127.x.y.z), started
// without waiting for it (the socket is non-blocking). Empty when no socket could be made or
// bound to `source`, or the connect failed at once.
UniqueFd ConnectFrom(const std::string& source, uint16_t port);
// Whether a connection ConnectFrom started is established, waiting for it up to `deadline`.
bool Established(int fd, Clock::time_point deadline);
// Whether the other end has closed the connection, checked without waiting.
bool ClosedByPeer(int fd);

// The state named for `tool` in a state frame, or "" when the frame has no such slot.
std::string SlotState(const lan::Frame& frame, std::string_view tool);

// The p-th percentile (0-100, nearest rank) of `values`, which it sorts; 0 for none.
double Percentile(std::vector<double>& values, double p);

}  // namespace tallo::bench
