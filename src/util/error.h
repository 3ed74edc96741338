// The one error type of the native side.
//
// An Error carries a chain of short context messages, innermost first: the root cause
// ("no such table: kv") and then each layer's note on what it was doing ("init schema",
// "open db file"). Only the outermost message reaches the page (`outer()`); the full chain
// (`chain()`) is for the application log. Messages never contain secrets.
//
// A caller that must tell one failure from another asks its `kind()`, never its text: the
// raising code names the kind (a peer's answer that does not parse, a bound exceeded, a
// connection closed, a time limit passed) and it stays with the error through every
// context added on the way out.
//
// How failures travel, two forms:
// - Thrown util::Error: the rule. Each layer adds its context; the command dispatcher
//   answers the outer message to the page and logs the chain.
// - std::expected, where a failure is an ordinary answer the caller acts on at once:
//   `Result<T>` (a util::Error as the value) where it is our error, for instance one
//   carried out of a worker thread or one outcome among several; or a small code of the
//   system's or the module's own where the caller maps it to what a peer expects (an errno
//   of util/files' system wrappers, util::ReadFailure, the drive's Fault for the kernel);
//   never a bare message string, but in the drive backend's answers (drive/backend.h).
#pragma once

#include <exception>
#include <source_location>
#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace util {

// What kind of failure an Error is, for callers that act on it; most are Other.
enum class ErrorKind : unsigned char {
  Other,
  Unparsable,  // a peer's or the user's input is not in the form it must have
  TooLarge,    // input beyond a bound this side holds to
  Closed,      // the peer closed the connection
  TimedOut,    // a time limit passed
  Refused,     // the peer refused the request, or lacks what it needs; the message says how
};

class Error : public std::exception {
 public:
  explicit Error(std::string message, std::source_location where = std::source_location::current())
      : where_(where) {
    chain_.push_back(std::move(message));
  }
  Error(ErrorKind kind, std::string message, std::source_location where = std::source_location::current())
      : kind_(kind), where_(where) {
    chain_.push_back(std::move(message));
  }

  // Adds an outer context message; returns *this so that `throw e.context("x")` reads well.
  Error& context(std::string message) & {
    chain_.push_back(std::move(message));
    return *this;
  }
  Error&& context(std::string message) && {
    chain_.push_back(std::move(message));
    return std::move(*this);
  }

  // The outermost message: what the page sees.
  const std::string& outer() const { return chain_.back(); }
  // The innermost message: the root cause.
  const std::string& root() const { return chain_.front(); }
  // "outer: ...: root", for logs and diagnostics.
  std::string chain() const;
  const std::vector<std::string>& messages() const { return chain_; }

  ErrorKind kind() const { return kind_; }
  // Names the kind of an error caught on the way out (its messages stay as they are).
  Error&& as(ErrorKind kind) && {
    kind_ = kind;
    return std::move(*this);
  }

  const char* what() const noexcept override { return chain_.back().c_str(); }
  // Where the root cause was raised (reported when an error escapes as a panic).
  const std::source_location& where() const { return where_; }

 private:
  std::vector<std::string> chain_;
  ErrorKind kind_ = ErrorKind::Other;
  std::source_location where_;
};

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }

// Runs `fn`; any util::Error it throws gets `message` as a further context, and any other
// std::exception is wrapped (its what() as the root, `message` outside it).
template <typename Fn>
decltype(auto) with_context(const std::string& message, Fn&& fn) {
  try {
    return std::forward<Fn>(fn)();
  } catch (Error& e) {
    e.context(message);
    throw;
  } catch (const std::exception& e) {
    throw Error(e.what()).context(message);
  }
}

}  // namespace util
