#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace base {

// What kind of failure an error reports, for callers that must tell the
// end of input apart from a real fault. Most errors are kGeneric.
enum class ErrorKind {
  kGeneric,
  kEndOfInput,     // the input ended before the first byte of a new item ("EOF")
  kUnexpectedEnd,  // the input ended inside an item ("unexpected EOF")
  kTooLarge,       // an item passed a size limit that its reader was given
  // A message passed one of the limits a server was given: its head (request
  // line and header block), or its body. Servers answer the two differently.
  kHeaderTooLarge,
  kBodyTooLarge,
  kDeadline,  // a deadline passed before the work was done
  // A wait or a piece of work cut short at the caller's request (a plugin's
  // request cancelled by its caller, a host call interrupted).
  kInterrupted,
  kShutdown,  // work given up because the process is shutting down
  // Input that breaks its syntax: a path variable that is no number, a query
  // with a bad escape, JSON that does not parse.
  kMalformed,
  // Well-formed input whose content breaks a rule: a JSON member missing,
  // unknown or of the wrong type, a value out of its range.
  kInvalid,
};

// An error value. A default-constructed Error is absent and means success;
// every other Error is present, even one whose message is empty.
//
// The message is what "%s" and "%v" print. An error may also offer a detailed
// form (a chain of causes, a location), which "%+v" prints; without one "%+v"
// prints the message. An error may carry a process exit status (the shell ends
// the process with it); 0 means none.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kGeneric)
      : present_(true), kind_(kind), message_(std::move(message)) {}

  // An error with a detailed form for "%+v".
  static Error WithDetail(std::string message, std::string detail) {
    Error e(std::move(message));
    e.detail_ = std::move(detail);
    return e;
  }
  // An error that asks the process to end with `status`.
  static Error WithExitStatus(std::string message, int status) {
    Error e(std::move(message));
    e.exitStatus_ = status;
    return e;
  }

  explicit operator bool() const { return present_; }
  const std::string& message() const { return message_; }
  // The detailed form, or the message when the error offers none.
  const std::string& detailed() const { return detail_.empty() ? message_ : detail_; }
  ErrorKind kind() const { return kind_; }
  bool IsEndOfInput() const { return present_ && kind_ == ErrorKind::kEndOfInput; }
  bool IsUnexpectedEnd() const { return present_ && kind_ == ErrorKind::kUnexpectedEnd; }
  int exitStatus() const { return exitStatus_; }

  friend bool operator==(const Error& a, const Error& b) {
    return a.present_ == b.present_ && a.kind_ == b.kind_ && a.message_ == b.message_;
  }

 private:
  bool present_ = false;
  ErrorKind kind_ = ErrorKind::kGeneric;
  int exitStatus_ = 0;
  std::string message_;
  std::string detail_;
};

// The end-of-input condition: a reader met the end before the first byte.
inline Error EndOfInput() { return Error("EOF", ErrorKind::kEndOfInput); }
// The input ended in the middle of an item.
inline Error UnexpectedEnd() { return Error("unexpected EOF", ErrorKind::kUnexpectedEnd); }

// A result and its error travel together; `value` is meaningful only when
// `err` is absent unless the operation documents otherwise.
template <typename T>
struct Result {
  T value{};
  Error err;
};

}  // namespace base
