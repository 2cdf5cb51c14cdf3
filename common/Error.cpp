#include "common/Error.h"

namespace tavrin {

Error Error::New(std::string message, ErrorKind kind) {
  return Error(std::make_shared<const Node>(Node{std::move(message), kind, nullptr}));
}

Error Error::WithCause(std::string message, const Error& cause) {
  return Error(std::make_shared<const Node>(Node{std::move(message), ErrorKind::Generic, cause.node_}));
}

Error Error::Wrap(std::string_view prefix, const Error& cause) {
  std::string message(prefix);
  message += cause.Message();
  return WithCause(std::move(message), cause);
}

const std::string& Error::Message() const {
  static const std::string kNil = "<nil>";
  return node_ ? node_->message : kNil;
}

ErrorKind Error::Kind() const { return node_ ? node_->kind : ErrorKind::Generic; }

bool Error::Is(ErrorKind kind) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n->kind == kind) return true;
  }
  return false;
}

Error Error::Cause() const { return node_ ? Error(node_->cause) : Error(); }

}  // namespace tavrin
