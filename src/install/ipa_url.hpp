// The gate in front of every build download: only the web service's own
// addresses (and, for development, listed hosts or a local test server) are
// accepted; and the syntax test of a bundle identifier.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/url/url.hpp>

namespace zovazizor::install {

// An environment variable's value, none when unset. Read at every call.
using EnvReader = std::function<std::optional<std::string>(const char*)>;
EnvReader process_env_reader();

// The parsed, normalised build address, or the one refusal sentence.
// Pure apart from reading TOLVO_ZOVAZIZOR_LOCAL_IPA and
// TOLVO_ZOVAZIZOR_API_HOSTS; logs nothing.
std::expected<boost::urls::url, std::string> check_ipa_url(
    std::string_view text, const EnvReader& env = process_env_reader());

// The trimmed identifier when the text is a bundle identifier: at most 100
// bytes, two or more non-empty dot-separated parts of A-Z a-z 0-9 "-",
// starting with a letter.
std::optional<std::string> validate_bundle_id(std::string_view text);

// The host of the web service's built-in API address.
std::string_view builtin_api_host();

}  // namespace zovazizor::install
