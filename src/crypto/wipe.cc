/*
 * Zeroes memory through libsodium and then hands the range to an optional process-wide observer.
 * It also compares byte spans with libsodium's comparison.
 */
#include <atomic>

#include <sodium.h>

#include "crypto/crypto.h"

namespace tallo::crypto {
namespace {

std::atomic<internal::WipeObserver> wipe_observer{nullptr};

}  // namespace

void Wipe(void* p, size_t n) {
  sodium_memzero(p, n);
  if (const internal::WipeObserver observer = wipe_observer.load(std::memory_order_relaxed)) {
    observer(p, n);
  }
}

bool BytesEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  // Spans of different lengths are unequal; two empty spans are equal without calling libsodium.
  return a.size() == b.size() && (a.empty() || sodium_memcmp(a.data(), b.data(), a.size()) == 0);
}

void internal::SetWipeObserver(WipeObserver observer) { wipe_observer.store(observer); }

}  // namespace tallo::crypto
