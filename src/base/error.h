// Errors as values: a message, optionally the error it wraps, and an identity.
//
// Every module prefixes its messages with its own name ("lan: ", "keystore: ", ...) and appends
// the wrapped cause after ": ". Distinguished errors (ErrNoPairingSecret, ErrAnotherAgent) are
// single values made once; Is() walks the cause chain and compares identity, so a wrapped one is
// still recognised. Copies of an Error share identity with the original.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace tallo {

class Error {
 public:
  // A new error with its own identity and no cause.
  static Error New(std::string message);
  // A new error whose message is already fully formatted and which keeps `cause` reachable.
  static Error Wrap(std::string message, Error cause);
  // "prefix: <cause message>", keeping the cause: the usual "module: what: %w" form.
  static Error Prefix(std::string_view prefix, Error cause);
  // The text of strerror(errnum) in Go's lower-case style, e.g. "no such file or directory".
  static Error FromErrno(int errnum);
  // "op path: <strerror>", e.g. "open /x: permission denied".
  static Error FromErrno(int errnum, std::string_view op, std::string_view path);

  const std::string& Message() const;
  // The wrapped error, or nullptr.
  const Error* Cause() const;
  // True if this error or any error in its cause chain is `target` (by identity).
  bool Is(const Error& target) const;
  // The errno this error (or its cause chain) was made from, or 0.
  int Errno() const;

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error::New(std::move(message)));
}

}  // namespace tallo
