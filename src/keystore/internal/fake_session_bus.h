// Test support: a session bus on a Unix socket that speaks just enough D-Bus to answer (or
// refuse) the Secret Service probe. Header-only so it stays out of the library.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace tallo::keystore::testing {

class FakeSessionBus {
 public:
  enum class Mode { kAnswer, kAnswerBigEndian, kErrorReply, kSilent, kRejectAuth, kGarbage };

  // Listens on `path` until destroyed; every connection is served in `mode`.
  FakeSessionBus(std::string path, Mode mode) : path_(std::move(path)), mode_(mode) {
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    path_.copy(sa.sun_path, sizeof sa.sun_path - 1);
    ::unlink(path_.c_str());
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listen_fd_, 4) != 0) {
      std::abort();
    }
    if (::pipe(stop_) != 0) std::abort();
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeSessionBus() {
    (void)!::write(stop_[1], "x", 1);
    thread_.join();
    ::close(listen_fd_);
    ::close(stop_[0]);
    ::close(stop_[1]);
    ::unlink(path_.c_str());
  }
  std::string Address() const { return "unix:path=" + path_; }
  int Connections() const { return connections_; }
  // Everything the clients sent, connection after connection.
  std::string Received() {
    std::lock_guard lock(mu_);
    return received_;
  }

  struct Field {
    uint8_t code;
    char sig;
    std::string text;   // for 's', 'o', 'g'
    uint32_t number{};  // for 'u'
  };
  // One message with an optional string body, marshalled independently of the client code.
  static std::string Message(bool little, uint8_t type, uint32_t serial, std::vector<Field> fields,
                             const std::string& body_string = "") {
    std::string m;
    auto pad = [&](size_t a) {
      while (m.size() % a) m += '\0';
    };
    auto u32 = [&](uint32_t v) {
      for (int i = 0; i < 4; ++i) m += static_cast<char>((v >> (8 * (little ? i : 3 - i))) & 0xff);
    };
    std::string body;
    if (!body_string.empty()) {
      fields.push_back({8, 'g', "s"});
      const auto n = static_cast<uint32_t>(body_string.size());
      for (int i = 0; i < 4; ++i) body += static_cast<char>((n >> (8 * (little ? i : 3 - i))) & 0xff);
      body += body_string;
      body += '\0';
    }
    m += little ? 'l' : 'B';
    m += static_cast<char>(type);
    m += '\1';  // no reply expected
    m += '\1';
    u32(static_cast<uint32_t>(body.size()));
    u32(serial);
    u32(0);
    for (const Field& f : fields) {
      pad(8);
      m += static_cast<char>(f.code);
      m += '\1';
      m += f.sig;
      m += '\0';
      if (f.sig == 'u') {
        pad(4);
        u32(f.number);
      } else if (f.sig == 'g') {
        m += static_cast<char>(f.text.size());
        m += f.text;
        m += '\0';
      } else {
        pad(4);
        u32(static_cast<uint32_t>(f.text.size()));
        m += f.text;
        m += '\0';
      }
    }
    const auto len = static_cast<uint32_t>(m.size() - 16);
    for (int i = 0; i < 4; ++i) m[12 + static_cast<size_t>(i)] = static_cast<char>((len >> (8 * (little ? i : 3 - i))) & 0xff);
    pad(8);
    return m + body;
  }

 private:
  // Waits for `fd` or the stop pipe; false when stopped or after 10 s without progress.
  bool Ready(int fd) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    return ::poll(p, 2, 10'000) > 0 && p[1].revents == 0;
  }
  // Reads until `buf` contains `marker`; false when the client went away.
  bool ReadUntil(int fd, std::string& buf, const std::string& marker) {
    while (buf.find(marker) == std::string::npos) {
      if (!Ready(fd)) return false;
      char chunk[1024];
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) return false;
      buf.append(chunk, static_cast<size_t>(n));
    }
    return true;
  }
  // Records what the client sent so far before answering, so a test that saw the answer also
  // sees what was asked.
  void Record(std::string& buf) {
    std::lock_guard lock(mu_);
    received_ += buf;
    buf.clear();
  }
  void Send(int fd, std::string& buf, const std::string& data) {
    Record(buf);
    (void)!::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
  }

  void Serve() {
    while (Ready(listen_fd_)) {
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      ++connections_;
      std::string buf;
      Handle(fd, buf);
      Record(buf);
      ::close(fd);
    }
  }

  void Handle(int fd, std::string& buf) {
    if (!ReadUntil(fd, buf, "\r\n")) return;
    if (mode_ == Mode::kRejectAuth) return Send(fd, buf, "REJECTED EXTERNAL\r\n");
    Send(fd, buf, "OK 1234567890abcdef1234567890abcdef\r\n");
    if (!ReadUntil(fd, buf, "Ping")) return;
    const bool little = mode_ != Mode::kAnswerBigEndian;
    const std::string hello_reply = Message(little, 2, 1, {{5, 'u', "", 1}, {6, 's', ":1.42"}}, ":1.42");
    const std::string acquired = Message(little, 4, 2,
                                         {{1, 'o', "/org/freedesktop/DBus"},
                                          {2, 's', "org.freedesktop.DBus"},
                                          {3, 's', "NameAcquired"}},
                                         ":1.42");
    switch (mode_) {
      case Mode::kAnswer:
      case Mode::kAnswerBigEndian:
        return Send(fd, buf, hello_reply + acquired + Message(little, 2, 3, {{5, 'u', "", 2}}));
      case Mode::kErrorReply:
        return Send(fd, buf, hello_reply + Message(little, 3, 3,
                                              {{4, 's', "org.freedesktop.DBus.Error.ServiceUnknown"},
                                               {5, 'u', "", 2}},
                                              "The name org.freedesktop.secrets was not provided"));
      case Mode::kGarbage:
        return Send(fd, buf, std::string(16, 'X'));
      case Mode::kSilent:
        ReadUntil(fd, buf, std::string(1, '\xff') + "never");  // until the client hangs up
        return;
      case Mode::kRejectAuth:
        return;
    }
  }

  std::string path_;
  Mode mode_;
  int listen_fd_ = -1;
  int stop_[2] = {-1, -1};
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::string received_;
  std::thread thread_;
};

}  // namespace tallo::keystore::testing
