// tallo-relay: a development stand-in for the cloud relay, bound to loopback only.
//
// It accepts POST /v1/report, checks both report signatures with the public key derived from
// the pairing secret, opens the sealed LAN-address blob with KLAN, writes one JSON line per
// report to standard output and answers with the status it is told to use. A report whose
// upload signature (l2sig) does not verify is refused with 403, as the real relay would, but is
// still logged. Flags choose the answers (--status, a --statuses script, --body) and a delay
// before each answer (--delay-ms) to exercise the agent's time-out.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/flags.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "crypto/crypto.h"
#include "pairing/pairing.h"
#include "relay/report_reader.h"

namespace tallo::relay {
namespace {

// A head still without its blank line past 16 KiB gets 431. A declared body over 64 KiB gets 413
// before any of it is read.
constexpr size_t kMaxHead = 16 * 1024;
constexpr size_t kMaxBody = 64 * 1024;

[[noreturn]] void Die(std::string_view message) {
  std::fprintf(stderr, "tallo-relay: %.*s\n", static_cast<int>(message.size()), message.data());
  std::exit(1);
}

// The whole file, read straight into a text that wipes itself, since it holds the secret.
Result<crypto::SecretString> ReadSecretFile(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  crypto::SecretString text;
  // An open failure and a read failure give the same message, without the errno text.
  if (!fd || !ReadInto(fd.Get(), text, path)) return Fail("cannot read " + path);
  return text;
}

// The pairing secret from --secret, --secret-file or --payload-file (the `pair --emit` line).
Result<pairing::Secret> LoadSecret(const std::string& secret, const std::string& secret_file,
                                   const std::string& payload_file) {
  // The first non-empty source wins, in this order. Giving more than one is not an error here.
  if (!secret.empty()) return pairing::DecodeSecret(secret);
  if (!secret_file.empty()) {
    auto text = ReadSecretFile(secret_file);
    if (!text) return Fail(text.error());
    return pairing::DecodeSecret(text->View());
  }
  if (!payload_file.empty()) {
    auto text = ReadSecretFile(payload_file);
    if (!text) return Fail(text.error());
    auto j = ParseJson(TrimSpace(text->View()));
    std::string plain;
    const bool has_s = j && j->is_object() && ReadString(*j, "s", plain);
    const crypto::SecretString s(std::move(plain));
    // A missing, wrong-typed or empty "s" all give this one message.
    if (!has_s || s.empty()) {
      return Fail(payload_file + " holds no pairing payload with an \"s\" key");
    }
    return pairing::DecodeSecret(s.View());
  }
  return Fail("give the pairing secret with --secret, --secret-file or --payload-file");
}

bool IsLoopbackHost(const std::string& host) {
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// status answers accepted reports once script is used up. body_set is simply whether --body was
// non-empty.
struct Config {
  pairing::Material material;
  int status = 204;
  std::vector<int> script;
  std::string body;
  bool body_set = false;
  std::chrono::milliseconds delay{0};
};

// One object is shared by every connection thread. Only next_ and standard output change after
// start, and mu_ guards both.
class Relay {
 public:
  explicit Relay(Config config) : config_(std::move(config)) {}

  // Handles one connection: one request, one answer, then close.
  void Serve(int fd) {
    std::string request;
    char buf[4096];
    size_t head_end = std::string::npos;
    while (head_end == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // A connection that ends or fails before the head is complete is closed without an answer.
      if (n <= 0) return Close(fd);
      request.append(buf, static_cast<size_t>(n));
      head_end = request.find("\r\n\r\n");
      if (head_end == std::string::npos && request.size() > kMaxHead)
        return Answer(fd, 431, "request head too large\n");
    }
    // Whatever was read past the four-byte "\r\n\r\n" is the start of the body.
    const RequestHead head = ParseRequestHead(std::string_view(request).substr(0, head_end));
    std::string body = request.substr(head_end + 4);
    const std::string& line = head.request_line;
    // Only Content-Length bodies are read.
    if (head.chunked) return Answer(fd, 411, "length required\n");
    const size_t length = head.content_length;
    if (length > kMaxBody) return Answer(fd, 413, "report too large\n");
    // The loop reads until at least `length` bytes are in, then the resize drops any excess. For
    // example, 12 bytes read with a length of 10 keeps 10.
    while (body.size() < length) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return Close(fd);
      body.append(buf, static_cast<size_t>(n));
    }
    body.resize(length);
    // Method and path are checked only after the body has been read. The space in "POST /v1/report
    // " keeps /v1/reports from matching, so it gets 404.
    if (!line.starts_with("POST ")) return Answer(fd, 405, "method not allowed\n");
    if (!line.starts_with("POST /v1/report ")) return Answer(fd, 404, "not found\n");

    const auto [status, text] = Check(body);
    // The delay comes after logging, so the log line appears before the answer is held back.
    if (config_.delay.count() > 0) std::this_thread::sleep_for(config_.delay);
    Answer(fd, status, text);
  }

 private:
  // Verifies and logs one report; gives the answer.
  std::pair<int, std::string> Check(const std::string& body) {
    // CheckReport gets the current Unix time in whole seconds.
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const ReportCheck check =
        CheckReport(body, config_.material,
                    static_cast<uint64_t>(std::chrono::floor<std::chrono::seconds>(now).count()));
    // A report that cannot be read as one is still logged, with 400.
    if (!check.report) {
      Log(ReportLogLine(check, 400));
      return {400, "bad report\n"};
    }
    int status;
    std::string text;
    {
      std::lock_guard lock(mu_);
      // A failed l2sig gives 403 and uses up no script entry.
      if (!check.l2ok) {
        status = 403;
        text = "l2sig does not verify\n";
      } else {
        // Script entries are used in order across all connections. With --statuses 410,204, the
        // third accepted report gets config_.status.
        status = next_ < config_.script.size() ? config_.script[next_++] : config_.status;
        text = config_.body_set ? config_.body : "";
      }
    }
    Log(ReportLogLine(check, status));
    return {status, text};
  }

  // Check releases mu_ before calling this. std::mutex is not recursive, so locking it twice would
  // deadlock.
  void Log(const std::string& line) {
    std::lock_guard lock(mu_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

  // The loop handles partial sends. MSG_NOSIGNAL turns a closed peer into an error return instead
  // of SIGPIPE, and any error just ends the write before the close.
  static void Answer(int fd, int status, const std::string& text) {
    const std::string out = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) +
                            "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                            std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text;
    size_t off = 0;
    while (off < out.size()) {
      const ssize_t n = ::send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    Close(fd);
  }

  static void Close(int fd) {
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
  }

  // Any other status gets the phrase "Status", so a script entry such as 299 still makes a
  // well-formed status line.
  static const char* Reason(int status) {
    switch (status) {
      case 200: return "OK";
      case 202: return "Accepted";
      case 204: return "No Content";
      case 400: return "Bad Request";
      case 403: return "Forbidden";
      case 404: return "Not Found";
      case 405: return "Method Not Allowed";
      case 410: return "Gone";
      case 411: return "Length Required";
      case 413: return "Content Too Large";
      case 431: return "Request Header Fields Too Large";
      default: return "Status";
    }
  }

  Config config_;
  std::mutex mu_;  // guards next_ and standard output
  size_t next_ = 0;
};

int Main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  FlagSet fs("tallo-relay");
  auto* addr = fs.String("addr", "127.0.0.1:8787",
                         "listen address, loopback only (port 0 picks a free port)");
  auto* secret = fs.String("secret", "",
                           "pairing secret, 64 hex digits or base64url (prefer the file forms: "
                           "arguments are visible to other users)");
  auto* secret_file =
      fs.String("secret-file", "", "file holding the pairing secret as hex or base64url");
  auto* payload_file =
      fs.String("payload-file", "", "file holding the JSON line that pair --emit prints");
  auto* status =
      fs.Int("status", 204, "HTTP status for accepted reports once the script is used up");
  auto* statuses =
      fs.String("statuses", "",
                "comma-separated HTTP statuses for the first accepted reports, e.g. 410,204,202");
  auto* body = fs.String("body", "", "response text for accepted reports (default: none)");
  auto* delay_ms = fs.Int("delay-ms", 0, "milliseconds to wait before each answer");
  fs.ParseOrExit(args);

  if (auto st = crypto::Init(); !st) Die(st.error().Message());
  Config config;
  {
    // The secret goes once the keys are derived.
    auto s = LoadSecret(*secret, *secret_file, *payload_file);
    if (!s) Die(s.error().Message());
    auto material = pairing::Derive(*s);
    if (!material) Die("derive key material: " + material.error().Message());
    config.material = std::move(*material);
  }
  // Unlike --statuses, --status is not range-checked.
  config.status = static_cast<int>(*status);
  config.delay = std::chrono::milliseconds(*delay_ms);
  config.body = *body;
  config.body_set = !body->empty();
  // Each item is trimmed and must be a whole decimal from 100 to 599. "410, 204" gives {410, 204}.
  // "410,,204" fails on the empty item. A trailing comma, as in "410,", leaves rest empty and ends
  // the loop without error.
  for (std::string_view rest = *statuses; !rest.empty();) {
    const size_t comma = rest.find(',');
    const std::string item(TrimSpace(rest.substr(0, comma)));
    char* end = nullptr;
    const long v = std::strtol(item.c_str(), &end, 10);
    if (item.empty() || *end != '\0' || v < 100 || v > 599)
      Die("bad --statuses entry " + Quote(item));
    config.script.push_back(static_cast<int>(v));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }

  // The last colon separates the port, so "[::1]:0" splits into "[::1]" and "0" before the
  // brackets are removed.
  const size_t colon = addr->rfind(':');
  if (colon == std::string::npos) Die("bad --addr " + Quote(*addr) + ", want host:port");
  std::string host = addr->substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  // IsLoopbackHost and AI_NUMERICHOST accept only numeric addresses, so the name is mapped here.
  if (host == "localhost") host = "127.0.0.1";
  if (!IsLoopbackHost(host))
    Die("refusing to listen on " + Quote(*addr) + ": loopback addresses only");
  const int port = std::atoi(addr->c_str() + colon + 1);

  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* ai = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &ai) != 0)
    Die("bad --addr " + Quote(*addr));
  const int fd = ::socket(ai->ai_family, SOCK_STREAM, 0);
  const int one = 1;
  // SO_REUSEADDR lets a restarted relay bind the same port while the old connections linger.
  if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (fd < 0 || ::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, 64) != 0) {
    Die("listen " + *addr + ": " + Error::FromErrno(errno).Message());
  }
  ::freeaddrinfo(ai);
  // The bound port is read back because with port 0 the system chose it.
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  const int bound_port =
      ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  // An IPv6 host is bracketed again, so the printed address has the host:port form --addr takes.
  const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  std::fprintf(stderr, "tallo-relay: listening on %s:%d\n", shown.c_str(), bound_port);
  // Flushed at once, so a parent reading standard error learns the port before the first request.
  std::fflush(stderr);

  // The accept loop never returns, so relay outlives every detached thread that refers to it.
  Relay relay(std::move(config));
  for (;;) {
    const int c = ::accept(fd, nullptr, nullptr);
    if (c < 0) {
      // Only interrupted or aborted accepts are retried. Any other error ends the process.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      Die("accept: " + Error::FromErrno(errno).Message());
    }
    std::thread([&relay, c] { relay.Serve(c); }).detach();
  }
}

}  // namespace
}  // namespace tallo::relay

int main(int argc, char** argv) { return tallo::relay::Main(argc, argv); }
