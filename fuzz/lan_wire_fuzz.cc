// The LAN frame reader's byte level: the 4-byte length prefix (lan::ParseFrameLength), the
// opening of a frame body (lan::OpenBody) and of the address blob (lan::OpenBlob), read from
// the input as a peer's byte stream. Then the input as a plaintext: sealed and opened again it
// must come back unchanged, and any altered byte or another key must make the opening fail.
#include <array>
#include <span>

#include "fuzz_check.h"
#include "lan/lan.h"
#include "lan_key.h"

using namespace tallo;

namespace {

void ReadStream(std::string_view stream, lan::Key key) {
  while (stream.size() >= lan::kLengthSize) {
    std::array<uint8_t, lan::kLengthSize> prefix;
    std::copy_n(stream.begin(), prefix.size(), reinterpret_cast<char*>(prefix.data()));
    stream.remove_prefix(prefix.size());
    const auto n = lan::ParseFrameLength(prefix);
    if (!n) return;
    FUZZ_CHECK(*n >= lan::kNonceSize && *n <= lan::kMaxFrameBody);
    if (stream.size() < *n) return;
    const auto plain = lan::OpenBody(key, stream.substr(0, *n));
    if (plain) FUZZ_CHECK(plain->size() + lan::kNonceSize + lan::kTagSize == *n);
    stream.remove_prefix(*n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  const lan::Key key = fuzz::CountingMaterial().klan;
  ReadStream(text, key);
  const auto blob = lan::OpenBlob({data, size}, key);
  if (blob) FUZZ_CHECK(blob->size() + lan::kBlobNonceSize + lan::kBlobTagSize == size);

  if (size > lan::kMaxPlaintext) return 0;
  const auto wire = lan::SealFrame(key, text);
  FUZZ_CHECK(wire.has_value());
  FUZZ_CHECK(wire->size() == lan::kLengthSize + lan::kNonceSize + size + lan::kTagSize);
  const auto* prefix = reinterpret_cast<const uint8_t*>(wire->data());
  const auto n = lan::ParseFrameLength(std::span<const uint8_t, lan::kLengthSize>(prefix, 4));
  FUZZ_CHECK(n.has_value() && *n == wire->size() - lan::kLengthSize);
  const std::string_view body = std::string_view(*wire).substr(lan::kLengthSize);
  const auto opened = lan::OpenBody(key, body);
  FUZZ_CHECK(opened.has_value() && *opened == text);
  FUZZ_CHECK(!lan::OpenBody(fuzz::CountingMaterial().sign_pub, body).has_value());
  std::string altered(body);
  const size_t at = size == 0 ? 0 : data[0] % altered.size();
  altered[at] = static_cast<char>(altered[at] ^ (size > 1 ? (data[1] | 1) : 0x80));
  FUZZ_CHECK(!lan::OpenBody(key, altered).has_value());

  const auto sealed = lan::SealBlob(text, key);
  FUZZ_CHECK(sealed.has_value());
  const auto unsealed = lan::OpenBlob(*sealed, key);
  FUZZ_CHECK(unsealed.has_value() &&
             std::string_view(reinterpret_cast<const char*>(unsealed->data()), unsealed->size()) ==
                 text);
  return 0;
}
