/*
 * Deliberate copies of secret holders, and SecretString's writing by Append or by Room followed by
 * Commit.
 */
#include <algorithm>

#include "crypto/crypto.h"

namespace tallo::crypto {

SecretString SecretString::Clone() const {
  SecretString copy;
  copy.Append(View());
  return copy;
}

void SecretString::Append(std::string_view text) {
  Reserve(bytes_.size() + text.size());
  bytes_.append(text);
}

std::span<char> SecretString::Room(size_t n) {
  room_at_ = bytes_.size();
  Resize(room_at_ + n);
  return {bytes_.data() + room_at_, n};
}

// Keeps at most room_at_ plus n bytes and never grows: after Room(100) on "ab", Commit(2) leaves 4
// bytes.
void SecretString::Commit(size_t n) { bytes_.resize(std::min(bytes_.size(), room_at_ + n)); }

SecretBuffer SecretBuffer::Clone() const {
  SecretBuffer copy;
  copy.Reserve(bytes_.size());
  copy.bytes_.assign(bytes_.begin(), bytes_.end());
  return copy;
}

}  // namespace tallo::crypto
