// Errors travel as values: an Error carries the text the user or the log sees.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace kv {

// What failed, where a caller acts on more than the text.
enum class ErrorKind {
  Other,
  SaveFailed,  // state.json could not be written (a full or read-only flash)
  TLS,         // the TLS handshake or the server's certificate was refused
};

struct Error {
  std::string text;
  ErrorKind kind = ErrorKind::Other;

  Error() = default;
  explicit Error(std::string t, ErrorKind k = ErrorKind::Other) : text(std::move(t)), kind(k) {}

  // "prefix: cause", the way a layer adds context to an error it passes on;
  // the kind stays.
  Error wrap(std::string_view prefix) const { return Error(std::string(prefix) + ": " + text, kind); }
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

// The error's text, or empty text when there is none.
inline std::string errString(const Status& s) { return s ? std::string() : s.error().text; }

}  // namespace kv
