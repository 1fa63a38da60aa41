#include "base/accept_retry.h"

#include <algorithm>
#include <cerrno>
#include <string_view>

namespace tallo {

bool IsTransientAcceptError(const std::error_code& ec) {
  // Asio reports system errors in a category of its own; this library does not depend on Asio,
  // so that category is recognised by its name.
  if (ec.category() != std::system_category() &&
      std::string_view(ec.category().name()) != "asio.system") {
    return false;
  }
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EAGAIN:
    case EPROTO: return true;
    default: return false;
  }
}

std::chrono::milliseconds AcceptBackoff::Next() {
  const auto now = next_;
  next_ = std::min(next_ * 2, kMax);
  return now;
}

}  // namespace tallo
