#include "base/openssl.hpp"

#include <openssl/err.h>

namespace zovazizor {

std::string openssl_error(std::string_view what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string reason;
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    reason = buf;
  }
  if (what.empty()) return code != 0 ? reason : "unknown OpenSSL error";
  std::string text(what);
  if (code != 0) text += ": " + reason;
  return text;
}

}  // namespace zovazizor
