#include "signin/report_hooks.hpp"

#include <atomic>
#include <typeindex>
#include <vector>

namespace zovazizor::signin {

namespace {
std::atomic<bool> installed{false};
}

std::string http_error_report(const HttpError& e) {
  using K = HttpError::Kind;
  std::string own;
  std::vector<std::string> causes;
  switch (e.kind) {
    case K::Status:
      // A status answer has no underlying cause: the reason phrase is part
      // of what the server said.
      own = to_string(e);
      break;
    case K::Connect:
      own = "error sending request for url (" + e.url + ")";
      causes = {"connection failed", e.message};
      break;
    case K::Timeout:
      own = "error sending request for url (" + e.url + ")";
      causes = {"operation timed out"};
      break;
    case K::Send:
      own = "error sending request for url (" + e.url + ")";
      causes = {e.message};
      break;
    case K::Body:
      own = "error reading response body from " + e.url;
      causes = {e.message};
      break;
    case K::Other:
      own = "HTTP error for " + e.url;
      causes = {e.message};
      break;
  }
  std::string out = own + "\n";
  for (const auto& cause : causes)
    if (!cause.empty()) out += "Caused by: " + cause + "\n";
  return out;
}

Status install_report_hooks() {
  if (installed.exchange(true))
    return fail(ErrorChain::message("hooks are already installed globally")
                    .context("Failed to install error reporting hooks"));
  set_report_formatter(typeid(HttpError), [](const ErrorNode& node) {
    const auto* error = node.get<HttpError>();
    return error ? http_error_report(*error) : node.text();
  });
  return {};
}

}  // namespace zovazizor::signin
