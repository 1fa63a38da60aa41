// tallo-phone: a development stand-in for the phone app on the LAN channel.
//
// It derives the LAN key from the pairing secret (taken from a pairing payload or given as
// text), connects to the desktop's LAN server, opens every frame, checks that it is a frame
// (version 1, known type) and prints its JSON as one line on standard output.
//
// Exit status: 0 after a "bye" frame, after --count frames, or when the desktop closes the
// connection after at least one frame; 1 on any error (connection, authentication, a bad frame,
// a close before any frame); 2 on a flag error; 3 when --timeout passes first.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/error.h"
#include "base/flags.h"
#include "base/fs.h"
#include "base/text.h"
#include "crypto/crypto.h"
#include "lan/lan.h"
#include "pairing/pairing.h"
#include "phone/decode.h"

namespace {

using namespace tallo;
using asio::ip::tcp;

constexpr int kExitError = 1;
constexpr int kExitTimeout = 3;
constexpr const char* kDefaultAddr = "127.0.0.1:47600";

[[noreturn]] void Die(const std::string& message) {
  std::fprintf(stderr, "tallo-phone: %s\n", message.c_str());
  std::exit(kExitError);
}

// The whole of `path` ("-": standard input), read straight into a text that wipes itself, since
// it holds the secret.
Result<crypto::SecretString> ReadAll(std::string_view path) {
  UniqueFd file;
  if (path != "-") {
    file.Reset(::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return Fail(Error::FromErrno(errno, "open", path));
  }
  crypto::SecretString text;
  if (auto read = ReadInto(file ? file.Get() : STDIN_FILENO, text, path); !read)
    return Fail(read.error());
  return text;
}

// "host:port" or "[v6]:port".
Result<std::pair<std::string, std::string>> SplitAddr(std::string_view addr) {
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == addr.size()) {
    return Fail(fmt::format("address {}: missing port", addr));
  }
  std::string_view host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return std::pair<std::string, std::string>(std::string(host),
                                             std::string(addr.substr(colon + 1)));
}

struct Options {
  std::string addr;
  crypto::SecretBytes<32> klan;
  uint64_t count = 0;
};

// Where the pairing secret comes from: exactly one of these is set. Views of the flags' values,
// so no other plain copy of a secret given on the command line is made.
struct SecretSource {
  std::string_view payload_file, payload, secret_file, secret;
};

// The secret's text from its source. From a payload, it also notes an expired code and, with
// `use_payload_addr`, sets `addr` to the payload's first address.
crypto::SecretString SecretText(const SecretSource& source, bool use_payload_addr,
                                std::string& addr) {
  if (!source.secret.empty()) return crypto::SecretString(std::string(source.secret));
  if (!source.secret_file.empty()) {
    auto read = ReadAll(source.secret_file);
    if (!read) Die(read.error().Message());
    return std::move(*read);
  }
  crypto::SecretString text(std::string(source.payload));
  if (!source.payload_file.empty()) {
    auto read = ReadAll(source.payload_file);
    if (!read) Die(read.error().Message());
    text = std::move(*read);
  }
  auto p = phone::ParsePayload(text.View());
  if (!p) Die(p.error().Message());
  if (p->exp > 0 && p->exp < std::time(nullptr)) {
    std::fprintf(stderr, "tallo-phone: note: this pairing code expired at %lld\n",
                 static_cast<long long>(p->exp));
  }
  if (use_payload_addr) {
    if (p->addr.empty()) Die("pairing payload lists no address");
    addr = p->addr.front();
  }
  return std::move(p->s);
}

// The LAN key of the secret in `text`.
crypto::SecretBytes<32> LanKey(std::string_view text) {
  auto s = pairing::DecodeSecret(text);
  if (!s) Die(s.error().Message());
  auto material = pairing::Derive(*s);
  if (!material) Die(fmt::format("derive key material: {}", material.error().Message()));
  return std::move(material->klan);
}

// Connects and prints frames; returns the exit status.
asio::awaitable<int> Receive(const Options& o) {
  tcp::socket socket(co_await asio::this_coro::executor);
  auto hp = SplitAddr(o.addr);
  if (!hp) Die(hp.error().Message());
  tcp::resolver resolver(socket.get_executor());
  asio::error_code ec;
  auto endpoints = co_await resolver.async_resolve(hp->first, hp->second,
                                                   asio::redirect_error(asio::use_awaitable, ec));
  if (ec) Die(fmt::format("resolve {}: {}", o.addr, lan::ErrorFromAsio(ec).Message()));
  co_await asio::async_connect(socket, endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) Die(fmt::format("connect {}: {}", o.addr, lan::ErrorFromAsio(ec).Message()));
  asio::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);

  auto conn = lan::NewSecureConn(std::move(socket), o.klan);
  if (!conn) Die(conn.error().Message());
  uint64_t frames = 0;
  for (;;) {
    auto plain = co_await conn->ReadFrame();
    if (!plain) {
      if (plain.error().Is(lan::ErrEOF())) {
        if (frames > 0) co_return 0;
        Die("connection closed before any frame");
      }
      if (plain.error().Message().starts_with("lan: authentication failed")) {
        Die(plain.error().Message() + " (wrong pairing secret?)");
      }
      Die(plain.error().Message());
    }
    auto printed = phone::DecodeFrameLine(*plain);
    if (!printed) Die(printed.error().Message());
    std::fwrite(printed->line.data(), 1, printed->line.size(), stdout);
    std::fflush(stdout);
    ++frames;
    if (printed->frame.type == lan::kFrameBye) co_return 0;
    if (o.count > 0 && frames >= o.count) co_return 0;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  FlagSet flags("tallo-phone");
  auto* payload_file = flags.String("payload-file", "",
                                    "file with the pairing payload JSON (the line that "
                                    "tallo-agent pair --emit prints); - reads standard input");
  auto* payload = flags.String(
      "payload", "",
      "pairing payload JSON text (visible to other local users; prefer -payload-file)");
  auto* secret_file =
      flags.String("secret-file", "", "file with the pairing secret text; - reads standard input");
  auto* secret = flags.String("secret", "",
                              "pairing secret: 43 characters of URL-safe base64 or 64 hex digits "
                              "(visible to other local users; prefer -secret-file)");
  auto* addr = flags.String("addr", kDefaultAddr, "desktop LAN address host:port");
  auto* use_payload_addr =
      flags.Bool("use-payload-addr", false,
                 "connect to the first address in the pairing payload instead of -addr");
  auto* count = flags.Uint("count", 0, "exit after this many frames (0: no limit)");
  auto* timeout =
      flags.String("timeout", "", "give up after this many seconds, e.g. 5 or 0.5 (exit status 3)");
  flags.ParseOrExit(args);

  const int sources =
      !payload_file->empty() + !payload->empty() + !secret_file->empty() + !secret->empty();
  if (sources != 1) {
    Die("give exactly one of -payload-file, -payload, -secret-file, -secret");
  }
  if (*use_payload_addr && *addr != kDefaultAddr) {
    Die("-addr and -use-payload-addr exclude each other");
  }
  if (*use_payload_addr && payload_file->empty() && payload->empty()) {
    Die("-use-payload-addr needs -payload-file or -payload");
  }
  double timeout_seconds = 0;
  if (!timeout->empty()) {
    char* end = nullptr;
    timeout_seconds = std::strtod(timeout->c_str(), &end);
    if (end == timeout->c_str() || *end != '\0' || !(timeout_seconds > 0) ||
        timeout_seconds > 1e6) {
      Die(fmt::format("invalid -timeout {}: want a positive number of seconds", Quote(*timeout)));
    }
  }
  if (!crypto::Init()) Die("cannot initialise libsodium");

  Options o;
  o.addr = *addr;
  o.count = *count;
  // The texts of the secret are gone once the key is made.
  o.klan = LanKey(SecretText({.payload_file = *payload_file,
                              .payload = *payload,
                              .secret_file = *secret_file,
                              .secret = *secret},
                             *use_payload_addr, o.addr)
                      .View());

  asio::io_context io;
  std::optional<int> status;
  asio::co_spawn(io, Receive(o), [&](std::exception_ptr e, int code) {
    status = e ? kExitError : code;
    io.stop();
  });
  asio::steady_timer deadline(io);
  bool timed_out = false;
  if (timeout_seconds > 0) {
    deadline.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(timeout_seconds)));
    deadline.async_wait([&](const asio::error_code& ec) {
      if (ec) return;
      timed_out = true;
      io.stop();
    });
  }
  io.run();
  if (timed_out && !status) {
    std::fprintf(stderr, "tallo-phone: timed out after %s seconds\n", timeout->c_str());
    return kExitTimeout;
  }
  return status.value_or(kExitError);
}
