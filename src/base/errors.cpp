/*
 * Gives each shared base error kind its display text, which ErrorChain::of finds by
 * argument-dependent lookup and stores once, when a chain is built. It also decides whether an I/O
 * failure concerns this computer's own files. The functions keep no state.
 */
#include "base/errors.hpp"

#include <cerrno>

#include <fmt/format.h>

namespace zovazizor {

std::string to_string(const IoError& e) {
  // With only one of the two parts set, that part stands alone; with both, the text reads "writing
  // a.tmp: No space left on device".
  if (e.what.empty()) return e.code.message();
  if (!e.code) return e.what;
  return fmt::format("{}: {}", e.what, e.code.message());
}

bool IoError::is_local_file() const {
  if (local_file) return true;
  // The cases below are errno numbers, so the same number in another category would mean something
  // else.
  if (code.category() != std::generic_category() && code.category() != std::system_category())
    return false;
  switch (code.value()) {
    case ENOSPC:
    case EDQUOT:
    case EROFS:
      return true;
    default:
      return false;
  }
}

std::string to_string(const PlistError& e) {
  return "property list error: " + e.message;
}

std::string to_string(const JsonError& e) {
  return "JSON error: " + e.message;
}

std::string to_string(const CredentialError& e) {
  return "credential store error: " + e.message;
}

std::string to_string(const HttpError& e) {
  switch (e.kind) {
    case HttpError::Kind::Status:
      // An unset status is written as 0, and an empty message leaves out its colon too.
      return fmt::format("HTTP status {} from {}{}{}", e.status.value_or(0), e.url,
                         e.message.empty() ? "" : ": ", e.message);
    case HttpError::Kind::Connect:
      return fmt::format("error sending request for url ({}): connection failed: {}", e.url,
                         e.message);
    case HttpError::Kind::Timeout:
      return fmt::format("error sending request for url ({}): operation timed out", e.url);
    case HttpError::Kind::Send:
      return fmt::format("error sending request for url ({}): {}", e.url, e.message);
    case HttpError::Kind::Body:
      return fmt::format("error reading response body from {}: {}", e.url, e.message);
    case HttpError::Kind::Other:
      break;
  }
  return fmt::format("HTTP error for {}: {}", e.url, e.message);
}

std::string to_string(const TimeoutError& e) {
  return e.what + " timed out";
}

}  // namespace zovazizor
