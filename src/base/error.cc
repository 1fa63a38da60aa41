/*
 * Each Error holds a shared, immutable node with a message, an optional cause and an errno. Copies
 * share the node, so node pointer equality is the identity that Is compares. Cause and Errno walk
 * the nodes from outer to inner.
 */
#include "base/error.h"

#include <cstring>

namespace tallo {

struct Error::Node {
  std::string message;
  std::shared_ptr<const Error> cause;
  int errnum = 0;
};

Error Error::New(std::string message) {
  return Error(std::make_shared<const Node>(Node{std::move(message), nullptr, 0}));
}

Error Error::Wrap(std::string message, Error cause) {
  return Error(std::make_shared<const Node>(
      Node{std::move(message), std::make_shared<const Error>(std::move(cause)), 0}));
}

Error Error::Prefix(std::string_view prefix, Error cause) {
  std::string message(prefix);
  message += ": ";
  message += cause.Message();
  return Wrap(std::move(message), std::move(cause));
}

Error Error::FromErrno(int errnum) {
  std::string text = std::strerror(errnum);
  // Go prints system errors in lower case ("connection refused"); keep the house style.
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && !(text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return Error(std::make_shared<const Node>(Node{std::move(text), nullptr, errnum}));
}

Error Error::FromErrno(int errnum, std::string_view op, std::string_view path) {
  std::string prefix(op);
  if (!path.empty()) {
    prefix += ' ';
    prefix += path;
  }
  return Prefix(prefix, FromErrno(errnum));
}

const std::string& Error::Message() const {
  static const std::string kEmpty;
  // A moved-from Error has no node, so it reads as an empty message with no cause.
  return node_ ? node_->message : kEmpty;
}

const Error* Error::Cause() const { return node_ ? node_->cause.get() : nullptr; }

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->node_ == target.node_) return true;
  }
  return false;
}

int Error::Errno() const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    // The outermost nonzero errno wins, and nodes made by New or Wrap store 0 and are skipped.
    if (e->node_ && e->node_->errnum != 0) return e->node_->errnum;
  }
  return 0;
}

}  // namespace tallo
