// The general error kinds that the base wrappers produce. Product layers add
// their own kinds next to their code; these are the ones every layer shares.
#pragma once

#include <optional>
#include <string>
#include <system_error>

#include "base/error.hpp"

namespace zovazizor {

// An operating-system I/O failure (file, socket, process).
struct IoError {
  std::error_code code;
  std::string what;  // what was being done, e.g. "writing settings.json.tmp"
  // Set by code that reads or writes files on this computer, so that a full
  // disk or a refused data folder is not mistaken for a lost connection.
  bool local_file = false;
  // True when the failure is about this computer's own files: marked as such,
  // or a code that only file systems give (no space, quota, read-only).
  bool is_local_file() const;
};
std::string to_string(const IoError& e);

// A failure of the property-list reader or writer.
struct PlistError {
  std::string message;
  // Set by the writer for a text or key that is not valid UTF-8, which callers
  // that speak to a peer report apart from other writer failures.
  bool not_utf8 = false;
};
std::string to_string(const PlistError& e);

// A failure of the JSON reader or writer.
struct JsonError {
  std::string message;
};
std::string to_string(const JsonError& e);

// A failure of the credential store other than "no entry".
struct CredentialError {
  std::string message;
};
std::string to_string(const CredentialError& e);

// A failure of the HTTP client.
struct HttpError {
  enum class Kind { Connect, Timeout, Send, Status, Body, Other };
  Kind kind = Kind::Other;
  // Set for Kind::Status, and for Kind::Body when the status line had arrived
  // before the body broke off or its announced length was refused.
  std::optional<int> status;
  std::string url;
  std::string message;
  bool is_connect() const { return kind == Kind::Connect; }
  bool is_timeout() const { return kind == Kind::Timeout; }
  bool is_request() const { return kind == Kind::Send; }
  bool is_status() const { return kind == Kind::Status; }
};
std::string to_string(const HttpError& e);

// An operation that did not finish within its time limit.
struct TimeoutError {
  std::string what;
};
std::string to_string(const TimeoutError& e);

inline std::unexpected<ErrorChain> fail_io(std::error_code ec, std::string what) {
  return fail(IoError{ec, std::move(what)});
}
// An I/O failure on a file of this computer (see IoError::local_file): the
// one way such an error is made, so none reads as a lost connection.
inline ErrorChain file_io_error(std::error_code ec, std::string what) {
  return ErrorChain::of(IoError{ec, std::move(what), true});
}
inline std::unexpected<ErrorChain> fail_file_io(std::error_code ec, std::string what) {
  return std::unexpected<ErrorChain>(file_io_error(ec, std::move(what)));
}

}  // namespace zovazizor
