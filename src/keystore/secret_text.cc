#include <sodium.h>

#include "keystore/internal/backend.h"

namespace tallo::keystore {

void WipeString(std::string& s) {
  // Growing to the capacity never reallocates, and it brings the bytes past size() (and a
  // moved-from short string's inline buffer) into reach of the wipe.
  s.resize(s.capacity());
  sodium_memzero(s.data(), s.size());
  s.clear();
}

SecretText::SecretText(std::string&& text) : text_(std::move(text)) { WipeString(text); }

SecretText::SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) { WipeString(other.text_); }

SecretText& SecretText::operator=(SecretText&& other) noexcept {
  if (this != &other) {
    WipeString(text_);
    text_ = std::move(other.text_);
    WipeString(other.text_);
  }
  return *this;
}

SecretText::~SecretText() { WipeString(text_); }

}  // namespace tallo::keystore
