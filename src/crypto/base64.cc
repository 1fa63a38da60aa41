#include <algorithm>

#include <sodium.h>

#include "crypto/crypto.h"

namespace tallo::crypto {
namespace {

int SodiumVariant(Base64Variant variant) {
  return variant == Base64Variant::kStandard ? sodium_base64_VARIANT_ORIGINAL
                                             : sodium_base64_VARIANT_URLSAFE_NO_PADDING;
}

}  // namespace

std::string EncodeBase64(std::span<const uint8_t> bytes, Base64Variant variant) {
  static_cast<void>(Init());
  const int v = SodiumVariant(variant);
  std::string out(sodium_base64_encoded_len(bytes.size(), v), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), v);
  out.resize(out.size() - 1);  // the encoded length counts the terminating NUL
  return out;
}

Result<std::vector<uint8_t>> DecodeBase64(std::string_view text, Base64Variant variant) {
  static_cast<void>(Init());
  // libsodium's decoder takes a byte above 0x7f for the alphabet's last character ("_" or "/"),
  // so such bytes never reach it.
  if (std::any_of(text.begin(), text.end(),
                  [](char c) { return static_cast<unsigned char>(c) > 0x7f; })) {
    return Fail("base64: invalid text");
  }
  // Every 4 characters carry 3 bytes; a shorter tail carries fewer.
  std::vector<uint8_t> out(text.size() / 4 * 3 + 3);
  size_t len = 0;
  // No characters to ignore and no end pointer: the decoder must take the whole text, and it
  // checks the padding and that unused trailing bits are zero.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                        SodiumVariant(variant)) != 0) {
    Wipe(out.data(), out.size());
    return Fail("base64: invalid text");
  }
  out.resize(len);
  return out;
}

Status DecodeBase64Exact(std::string_view text, Base64Variant variant, std::span<uint8_t> out) {
  Wipe(out.data(), out.size());
  auto decoded = DecodeBase64(text, variant);
  if (!decoded) return Fail(decoded.error());
  const SecretBuffer bytes(std::move(*decoded));
  if (bytes.size() != out.size())
    return Fail("base64: text does not hold " + std::to_string(out.size()) + " bytes");
  std::ranges::copy(bytes.Span(), out.begin());
  return {};
}

}  // namespace tallo::crypto
