// Helpers shared by this module's tests: golden vectors, hex, loopback sockets, and running an
// io_context until something has happened (bounded, never a fixed sleep).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "testutil/testutil.h"

namespace tallo::lan::testing {

inline const nlohmann::json& Vectors() { return testutil::Vectors(); }

// The named entry of a vector list, e.g. Vector("seal", "heartbeat_frame_wire").
inline const nlohmann::json& Vector(const char* list, std::string_view name) {
  for (const auto& entry : Vectors().at(list)) {
    if (entry.at("name").get<std::string>() == name) return entry;
  }
  throw std::runtime_error("no such vector");
}

// A frame's 4-byte big-endian length prefix.
inline std::string Prefix(uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

inline std::string FromHex(std::string_view hex) {
  const std::vector<uint8_t> bytes = DecodeHex(hex).value();
  return std::string(bytes.begin(), bytes.end());
}

inline std::array<uint8_t, 32> KeyFromHex(std::string_view hex) {
  const std::string raw = FromHex(hex);
  std::array<uint8_t, 32> key{};
  for (size_t i = 0; i < key.size() && i < raw.size(); ++i) key[i] = static_cast<uint8_t>(raw[i]);
  return key;
}

// KLAN of the "counting" secret.
inline std::array<uint8_t, 32> TestKey() {
  return KeyFromHex(Vector("secrets", "counting").at("klan_hex").get<std::string>());
}
inline std::array<uint8_t, 32> OtherKey() {
  return KeyFromHex(Vector("secrets", "zeros").at("klan_hex").get<std::string>());
}

// Runs `io` until `done()` holds or `limit` has passed; returns done().
template <class Pred>
bool RunUntil(asio::io_context& io, Pred done,
              std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (io.stopped()) io.restart();
    io.run_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Runs one awaitable on `io` to its end (bounded) and returns its result; nullopt on timeout.
template <class T>
std::optional<T> Await(asio::io_context& io, asio::awaitable<T> op) {
  // The result lives in shared state so a timed-out operation never writes to a dead frame.
  auto out = std::make_shared<std::optional<T>>();
  asio::co_spawn(
      io,
      [out, op = std::move(op)]() mutable -> asio::awaitable<void> {
        out->emplace(co_await std::move(op));
      },
      asio::detached);
  RunUntil(io, [&] { return out->has_value(); });
  return *out;
}

// Two connected loopback sockets on `io`: {client side, accepted side}.
inline std::pair<asio::ip::tcp::socket, asio::ip::tcp::socket> SocketPair(asio::io_context& io) {
  using asio::ip::tcp;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept();
  return {std::move(client), std::move(server)};
}

}  // namespace tallo::lan::testing
