// Errors travel as values: an Error carries the text the user or the log sees.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace kv {

// What failed, where a caller acts on more than the text.
enum class ErrorKind {
  Other,
  SaveFailed,   // state.json could not be written (a full or read-only flash)
  TLS,          // the TLS handshake or the server's certificate was refused
  Connect,      // nobody took the connection (refused, no route)
  Resolve,      // the host name did not resolve
  Timeout,      // the time limit passed before the answer was complete
  Network,      // another failure of the transfer (a reset, a broken answer)
  Refused,      // the other side said no: a 4xx answer, a pairing code it does not know
  Unavailable,  // the other side failed: a 5xx answer
  CoreMissing,  // the core program is not where the agent looks for it
};

struct Error {
  std::string text;
  ErrorKind kind = ErrorKind::Other;
  // A transport failure: the HTTP client's own words (English), which end
  // `text` as long as layers only add prefixes; empty otherwise.
  std::string detail;

  Error() = default;
  explicit Error(std::string t, ErrorKind k = ErrorKind::Other) : text(std::move(t)), kind(k) {}

  // "prefix: cause", the way a layer adds context to an error it passes on;
  // the kind and the detail stay.
  Error wrap(std::string_view prefix) const {
    Error e(std::string(prefix) + ": " + text, kind);
    e.detail = detail;
    return e;
  }
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

// The error's text, or empty text when there is none.
inline std::string errString(const Status& s) { return s ? std::string() : s.error().text; }

}  // namespace kv
