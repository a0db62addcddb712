// Errors travel as values: an Error carries the text the user or the log sees.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace kv {

struct Error {
  std::string text;

  Error() = default;
  explicit Error(std::string t) : text(std::move(t)) {}

  // "prefix: cause", the way a layer adds context to an error it passes on.
  Error wrap(std::string_view prefix) const { return Error(std::string(prefix) + ": " + text); }
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

// The error's text, or empty text when there is none.
inline std::string errString(const Status& s) { return s ? std::string() : s.error().text; }

}  // namespace kv
