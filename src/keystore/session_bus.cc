/*
 * Probes whether a D-Bus session bus at a given address has an owner for the secrets service,
 * using raw sockets rather than a D-Bus library. SecretServiceAnswers splits the address into
 * entries, and ConnectEntry opens a non-blocking Unix socket for the first reachable one. AskBus
 * then authenticates, sends Hello and a Peer Ping in one write, and reads replies through Peek
 * until the Ping's answer arrives. Message builds the outgoing headers, while Peek parses incoming
 * headers only far enough to size and classify them. One deadline covers the connect, every send,
 * every receive and every poll.
 */
#include "keystore/internal/session_bus.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

namespace tallo::keystore {
namespace {

using Clock = std::chrono::steady_clock;

#ifdef MSG_NOSIGNAL
// MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE, which
// would end the process.
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;  // SO_NOSIGPIPE is set on the socket instead
#endif

// D-Bus message type codes and header field codes, as written into byte 1 of the header and into
// the field array.
constexpr uint8_t kMethodCall = 1, kMethodReturn = 2, kErrorReply = 3;
constexpr uint8_t kFieldPath = 1, kFieldInterface = 2, kFieldMember = 3, kFieldReplySerial = 5,
                  kFieldDestination = 6;
// Serial of the Ping, which AskBus uses to recognise its answer by the reply-serial field; Hello
// uses serial 1.
constexpr uint32_t kPingSerial = 2;
// Far above any reply this probe expects; a larger message means the peer is not a bus.
constexpr size_t kMaxMessage = 1 << 20;

// Owns a descriptor and closes it on scope exit, so every early return in ConnectEntry and
// SecretServiceAnswers releases the socket.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The remaining time is rounded up to whole milliseconds, so 0.3 ms left becomes a 1 ms poll
// rather than a zero that would end the wait early. An interrupted poll loops with the time
// recomputed. Any event, including an error or a hangup, returns true, so the following send or
// recv reports the cause.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

// Resumes after partial sends and waits for POLLOUT when the non-blocking socket is full; a
// zero-byte send or any other error gives false.
bool SendAll(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), kSendFlags);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitFor(fd, POLLOUT, deadline)) return false;
    } else {
      return false;
    }
  }
  return true;
}

// Appends what arrives next; false on end of stream, error or deadline.
bool Receive(int fd, std::string& buf, Clock::time_point deadline) {
  // Returns after the first chunk of up to 4096 bytes, so callers re-check their buffer after each
  // arrival instead of waiting for a fixed amount.
  for (;;) {
    char chunk[4096];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n > 0) {
      buf.append(chunk, static_cast<size_t>(n));
      return true;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (!WaitFor(fd, POLLIN, deadline)) return false;
  }
}

// Decodes the %XX escapes of a D-Bus address value, accepting either hex case, so "b%2cus" gives
// "b,us". A '%' followed by fewer than two characters, or by a non-hex character as in "%zz",
// gives nullopt.
std::optional<std::string> Unescape(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '%') {
      out += v[i];
      continue;
    }
    if (i + 2 >= v.size()) return std::nullopt;
    unsigned value = 0;
    for (size_t k = 1; k <= 2; ++k) {
      const char c = v[i + k];
      value <<= 4;
      if (c >= '0' && c <= '9') value |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') value |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') value |= static_cast<unsigned>(c - 'A' + 10);
      else return std::nullopt;
    }
    out += static_cast<char>(value);
    i += 2;
  }
  return out;
}

// Connects to one "unix:path=..." or "unix:abstract=..." entry; -1 when it is another kind or
// cannot be reached.
int ConnectEntry(std::string_view entry, Clock::time_point deadline) {
  // Only Unix entries are handled; "tcp:" and other kinds give -1 so the caller moves on to the
  // next entry.
  if (!entry.starts_with("unix:")) return -1;
  entry.remove_prefix(5);
  std::optional<std::string> path;
  bool abstract = false;
  // Walks the comma-separated key=value pairs. Keys other than path and abstract, such as guid,
  // are skipped, and if both path and abstract appear the later one decides. A pair without '='
  // rejects the whole entry.
  while (!entry.empty()) {
    const size_t comma = entry.find(',');
    const std::string_view kv = entry.substr(0, comma);
    entry = comma == std::string_view::npos ? std::string_view() : entry.substr(comma + 1);
    const size_t eq = kv.find('=');
    if (eq == std::string_view::npos) return -1;
    const std::string_view key = kv.substr(0, eq);
    if (key == "path" || key == "abstract") {
      path = Unescape(kv.substr(eq + 1));
      if (!path) return -1;
      abstract = key == "abstract";
    }
  }
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // An abstract name starts after a leading NUL in sun_path and no terminator is counted in its
  // length. A filesystem path gets one counted terminating NUL, so "/tmp/bus" gives
  // offsetof(sun_path) plus 9.
  const size_t offset = abstract ? 1 : 0;
  // A missing or empty path, or one that leaves no room in sun_path, fails instead of being
  // truncated.
  if (!path || path->empty() || offset + path->size() >= sizeof sa.sun_path) return -1;
  std::memcpy(sa.sun_path + offset, path->data(), path->size());
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path->size() + (abstract ? 0 : 1));

  Fd s;
  // The socket is made close-on-exec and non-blocking, so connect cannot wait past the deadline.
  s.fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (s.fd < 0) return -1;
  ::fcntl(s.fd, F_SETFD, FD_CLOEXEC);
  ::fcntl(s.fd, F_SETFL, ::fcntl(s.fd, F_GETFL) | O_NONBLOCK);
#ifdef SO_NOSIGPIPE
  const int one = 1;
  ::setsockopt(s.fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
  // A non-blocking connect may report EINPROGRESS; once the socket is writable, SO_ERROR tells
  // whether the connect actually succeeded.
  if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&sa), len) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN && errno != EINTR) return -1;
    if (!WaitFor(s.fd, POLLOUT, deadline)) return -1;
    int err = 0;
    socklen_t err_len = sizeof err;
    if (::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &err_len) != 0 || err != 0) return -1;
  }
  // Hands the descriptor to the caller and disarms the Fd guard so it is not closed here.
  const int fd = s.fd;
  s.fd = -1;
  return fd;
}

// Little-endian marshalling of a method call without a body.
class Message {
 public:
  // Lays out the fixed 16-byte header: endianness 'l', type, flags, version, body length, serial
  // and field array length. The field array length at offset 12 is first written as zero and
  // patched once the fields are in place.
  Message(uint32_t serial, std::string_view path, std::string_view destination,
          std::string_view interface, std::string_view member) {
    b_ += 'l';
    b_ += static_cast<char>(kMethodCall);
    b_ += '\0';  // flags: a reply is expected, auto-start allowed
    b_ += '\1';  // protocol version
    U32(0);      // body length
    U32(serial);
    U32(0);      // header field array length, patched below
    Field(kFieldPath, 'o', path);
    Field(kFieldDestination, 's', destination);
    Field(kFieldInterface, 's', interface);
    Field(kFieldMember, 's', member);
    // The array length runs from offset 16 to the end of the last field, measured before the final
    // padding to 8, which belongs to neither header nor body.
    const auto fields = static_cast<uint32_t>(b_.size() - 16);
    for (size_t i = 0; i < 4; ++i) b_[12 + i] = static_cast<char>((fields >> (8 * i)) & 0xff);
    Pad(8);
  }
  const std::string& Bytes() const { return b_; }

 private:
  void Pad(size_t a) {
    while (b_.size() % a) b_ += '\0';
  }
  void U32(uint32_t v) {
    for (int i = 0; i < 4; ++i) b_ += static_cast<char>((v >> (8 * i)) & 0xff);
  }
  // Each field starts on an 8-byte boundary: code, signature length 1, the signature character and
  // a NUL, then a u32 length, the string bytes and a NUL. For "/org/freedesktop/DBus" that is 4 +
  // 4 + 21 + 1 = 30 bytes.
  void Field(uint8_t code, char sig, std::string_view value) {
    Pad(8);
    b_ += static_cast<char>(code);
    b_ += '\1';
    b_ += sig;
    b_ += '\0';
    Pad(4);
    U32(static_cast<uint32_t>(value.size()));
    b_ += value;
    b_ += '\0';
  }
  std::string b_;
};

// Records what Peek learns: the status, the full message size once the header lengths are
// readable, the message type, and a reply serial if one is present.
struct Incoming {
  enum Status { kIncomplete, kMalformed, kComplete } status = kIncomplete;
  size_t size = 0;
  uint8_t type = 0;
  std::optional<uint32_t> reply_serial;
};

Incoming Malformed() {
  Incoming m;
  m.status = Incoming::kMalformed;
  return m;
}

// Reads the header of the first message in `b`.
Incoming Peek(std::string_view b) {
  Incoming m;
  if (b.size() < 16) return m;
  // 'l' marks little-endian and 'B' big-endian; any other first byte means the peer is not
  // speaking D-Bus.
  const bool little = b[0] == 'l';
  if (!little && b[0] != 'B') return Malformed();
  // For big-endian input the four bytes are read in reverse, so the last one becomes the least
  // significant.
  auto u32 = [&](size_t at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const uint32_t byte = static_cast<uint8_t>(b[at + static_cast<size_t>(little ? i : 3 - i)]);
      v |= byte << (8 * i);
    }
    return v;
  };
  auto align = [](size_t v, size_t a) { return (v + a - 1) / a * a; };
  const size_t body = u32(4), fields = u32(12);
  // Both lengths are bounded before any arithmetic, so garbage cannot make the caller wait for a
  // huge message that never arrives.
  if (body > kMaxMessage || fields > kMaxMessage) return Malformed();
  const size_t end = 16 + fields;
  // The body starts where the field array ends, rounded up to 8. With 110 bytes of fields, the
  // array ends at 126, the body starts at 128, and a 4-byte body makes the size 132.
  m.size = align(end, 8) + body;
  // Fields are parsed only once the whole message is buffered, so the reads below stay inside `b`.
  if (b.size() < m.size) return m;
  m.type = static_cast<uint8_t>(b[1]);
  for (size_t pos = 16; (pos = align(pos, 8)) < end;) {
    if (pos + 2 > end) return Malformed();
    const auto code = static_cast<uint8_t>(b[pos]);
    const auto sig_len = static_cast<uint8_t>(b[pos + 1]);
    if (sig_len != 1 || pos + 4 > end) return Malformed();
    const char sig = b[pos + 2];
    pos += 4;
    // Only u, s, o and g field values are understood, and anything else marks the message
    // malformed. Of all the fields, only the reply serial is kept.
    switch (sig) {
      case 'u':
        pos = align(pos, 4);
        if (pos + 4 > end) return Malformed();
        if (code == kFieldReplySerial) m.reply_serial = u32(pos);
        pos += 4;
        break;
      case 's':
      case 'o':
        pos = align(pos, 4);
        if (pos + 4 > end) return Malformed();
        pos += 4 + size_t{u32(pos)} + 1;
        break;
      case 'g':
        pos += 1 + size_t{static_cast<uint8_t>(b[pos])} + 1;
        break;
      default:
        return Malformed();
    }
    if (pos > end) return Malformed();
  }
  m.status = Incoming::kComplete;
  return m;
}

// Runs the whole exchange on a connected socket and returns true only for a method return to the
// Ping.
bool AskBus(int fd, Clock::time_point deadline) {
  // SASL EXTERNAL: the bus checks our uid against the socket's peer credentials.
  std::string auth(1, '\0');
  // The D-Bus authentication protocol requires the single leading NUL byte before any command.
  auth += "AUTH EXTERNAL ";
  // The uid is sent as its decimal digits, hex-encoded: uid 501 becomes "353031".
  for (char c : std::to_string(::getuid())) auth += fmt::format("{:02x}", static_cast<unsigned char>(c));
  auth += "\r\n";
  if (!SendAll(fd, auth, deadline)) return false;
  std::string buf;
  size_t eol;
  // Reads until a full authentication line arrives; more than 512 bytes without one ends the
  // probe.
  while ((eol = buf.find("\r\n")) == std::string::npos) {
    if (buf.size() > 512 || !Receive(fd, buf, deadline)) return false;
  }
  // Only "OK" followed by the server's id accepts; a REJECTED line or any other reply fails.
  if (!buf.starts_with("OK ")) return false;
  // Any bytes after the OK line stay in buf as the start of the message stream.
  buf.erase(0, eol + 2);

  // Hello has to come first on a bus connection. The Ping addressed to the secrets name is
  // pipelined after it in the same write, and an error reply to it counts as no answer.
  std::string out = "BEGIN\r\n";
  out += Message(1, "/org/freedesktop/DBus", "org.freedesktop.DBus", "org.freedesktop.DBus", "Hello").Bytes();
  out += Message(kPingSerial, "/org/freedesktop/secrets", "org.freedesktop.secrets", "org.freedesktop.DBus.Peer",
                 "Ping").Bytes();
  if (!SendAll(fd, out, deadline)) return false;
  for (;;) {
    const Incoming m = Peek(buf);
    if (m.status == Incoming::kMalformed) return false;
    if (m.status == Incoming::kIncomplete) {
      if (!Receive(fd, buf, deadline)) return false;
      continue;
    }
    // Only a method return or error reply carrying the Ping's serial decides the result; the Hello
    // reply, signals and anything else are dropped by their size.
    if (m.reply_serial == kPingSerial && (m.type == kMethodReturn || m.type == kErrorReply)) {
      return m.type == kMethodReturn;
    }
    buf.erase(0, m.size);  // the Hello reply, NameAcquired and other signals
  }
}

}  // namespace

// Tries the ';'-separated entries in order and lets the first one that connects decide; no later
// entry is tried when that probe fails. A single deadline is shared across all entries.
bool SecretServiceAnswers(std::string_view address, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!address.empty()) {
    const size_t semi = address.find(';');
    const std::string_view entry = address.substr(0, semi);
    address = semi == std::string_view::npos ? std::string_view() : address.substr(semi + 1);
    Fd conn;
    conn.fd = ConnectEntry(entry, deadline);
    // conn closes the socket after AskBus returns.
    if (conn.fd >= 0) return AskBus(conn.fd, deadline);
  }
  return false;
}

}  // namespace tallo::keystore
