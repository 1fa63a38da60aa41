// tallo-phone: a development stand-in for the phone app on the LAN channel.
//
// It derives the LAN key from the pairing secret (taken from a pairing payload or given as
// text), connects to the desktop's LAN server, opens every frame, checks that it is a frame
// (version 1, known type) and prints its JSON as one line on standard output.
//
// Exit status: 0 after a "bye" frame, after --count frames, or when the desktop closes the
// connection after at least one frame; 1 on any error (connection, authentication, a bad frame,
// a close before any frame); 2 on a flag error; 3 when --timeout passes first.
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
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

Result<std::string> ReadAll(const std::string& path) {
  if (path == "-") {
    return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Error::FromErrno(errno, "open", path));
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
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
  std::array<uint8_t, 32> klan{};
  uint64_t count = 0;
};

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
  std::string secret_text;
  if (!payload_file->empty() || !payload->empty()) {
    std::string text = *payload;
    if (!payload_file->empty()) {
      auto read = ReadAll(*payload_file);
      if (!read) Die(read.error().Message());
      text = std::move(*read);
    }
    auto p = phone::ParsePayload(text);
    crypto::WipeString(text);
    if (!p) Die(p.error().Message());
    if (p->exp > 0 && p->exp < std::time(nullptr)) {
      std::fprintf(stderr, "tallo-phone: note: this pairing code expired at %lld\n",
                   static_cast<long long>(p->exp));
    }
    if (*use_payload_addr) {
      if (p->addr.empty()) Die("pairing payload lists no address");
      o.addr = p->addr.front();
    }
    secret_text = std::move(p->s);
  } else if (!secret_file->empty()) {
    auto read = ReadAll(*secret_file);
    if (!read) Die(read.error().Message());
    secret_text = std::move(*read);
  } else {
    secret_text = *secret;
  }
  auto s = pairing::DecodeSecret(secret_text);
  crypto::WipeString(secret_text);
  if (!s) Die(s.error().Message());
  auto material = pairing::Derive(*s);
  crypto::Wipe(s->data(), s->size());
  if (!material) Die(fmt::format("derive key material: {}", material.error().Message()));
  o.klan = material->klan;
  crypto::Wipe(&*material, sizeof(*material));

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
  crypto::Wipe(o.klan.data(), o.klan.size());
  if (timed_out && !status) {
    std::fprintf(stderr, "tallo-phone: timed out after %s seconds\n", timeout->c_str());
    return kExitTimeout;
  }
  return status.value_or(kExitError);
}
