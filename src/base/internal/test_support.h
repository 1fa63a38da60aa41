// Helpers shared by the base tests (in a namespace of their own: base has no module namespace
// to put a `testing` in, and tallo::testing would hide GoogleTest's for every module).
#pragma once

#include <span>
#include <string>

#include "base/fs.h"

namespace tallo::base_testing {

// A ByteSink over a plain string that checks how a reader uses it: every Commit keeps at most
// what the last Room gave.
class StringSink final : public ByteSink {
 public:
  std::span<char> Room(size_t n) override {
    room_at_ = text.size();
    room_ = n;
    text.resize(room_at_ + n);
    return {text.data() + room_at_, n};
  }
  void Commit(size_t n) override {
    if (n > room_) misuses++;
    text.resize(room_at_ + std::min(n, room_));
    room_ = 0;
  }

  std::string text;  // what was committed
  int misuses = 0;   // Commits of more than the room given

 private:
  size_t room_at_ = 0;
  size_t room_ = 0;
};

}  // namespace tallo::base_testing
