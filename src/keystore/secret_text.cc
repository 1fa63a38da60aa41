/*
 * Holds text that is wiped wherever it is left behind: the source string on construction and move,
 * the old value before assignment, and the held text on destruction.
 */
#include "crypto/crypto.h"
#include "keystore/internal/backend.h"

namespace tallo::keystore {

SecretText::SecretText(std::string&& text) : text_(std::move(text)) { crypto::WipeString(text); }

SecretText::SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) {
  crypto::WipeString(other.text_);
}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
  if (this != &other) {
    crypto::WipeString(text_);
    text_ = std::move(other.text_);
    crypto::WipeString(other.text_);
  }
  return *this;
}

SecretText::~SecretText() { crypto::WipeString(text_); }

}  // namespace tallo::keystore
