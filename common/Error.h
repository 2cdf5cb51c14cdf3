// Error values with a cause chain.
//
// An Error is either nil (no error) or a message plus an optional cause. A
// wrapped error keeps its cause reachable, so a time-out, an end of stream or
// a cancellation is still recognised after any number of wraps (Is()).
// Errors are immutable; copies share their nodes.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace tavrin {

enum class ErrorKind {
  Generic,
  Timeout,      // a deadline passed ("i/o timeout")
  EndOfStream,  // the peer closed its end ("EOF")
  Canceled,     // a cancellation token fired ("context canceled")
};

class Error {
 public:
  Error() = default;  // nil

  static Error New(std::string message, ErrorKind kind = ErrorKind::Generic);
  // message is the whole text of the new error; cause stays reachable.
  static Error WithCause(std::string message, const Error& cause);
  // The common "context: cause text" shape: prefix + cause.Message().
  static Error Wrap(std::string_view prefix, const Error& cause);

  explicit operator bool() const { return node_ != nullptr; }
  bool IsNil() const { return node_ == nullptr; }

  // "<nil>" for no error.
  const std::string& Message() const;
  ErrorKind Kind() const;  // of this link only
  // True when this error or any error in its cause chain has the kind.
  bool Is(ErrorKind kind) const;
  bool IsTimeout() const { return Is(ErrorKind::Timeout); }
  bool IsEndOfStream() const { return Is(ErrorKind::EndOfStream); }
  bool IsCanceled() const { return Is(ErrorKind::Canceled); }
  Error Cause() const;

 private:
  struct Node {
    std::string message;
    ErrorKind kind;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

}  // namespace tavrin
