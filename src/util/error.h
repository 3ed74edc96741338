// The one error type of the native side.
//
// An Error carries a chain of short context messages, innermost first: the root cause
// ("no such table: kv") and then each layer's note on what it was doing ("init schema",
// "open db file"). Only the outermost message reaches the page (`outer()`); the full chain
// (`chain()`) is for the application log. Messages never contain secrets.
//
// Errors travel as exceptions inside a module and are turned into `Result` values or an
// error string at a command boundary.
#pragma once

#include <exception>
#include <source_location>
#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace util {

class Error : public std::exception {
 public:
  explicit Error(std::string message, std::source_location where = std::source_location::current())
      : where_(where) {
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

  const char* what() const noexcept override { return chain_.back().c_str(); }
  // Where the root cause was raised (reported when an error escapes as a panic).
  const std::source_location& where() const { return where_; }

 private:
  std::vector<std::string> chain_;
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

// Turns the current exception (inside a catch block) into an Error.
Error current_error();

}  // namespace util
