// The frame every command-line probe shares: its options, spelled one way in
// every probe; its output, one JSON value per line on standard output; its
// exit status, 0 on success, 1 with the error's display text on standard
// error, 2 with the usage on a malformed command line.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <functional>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace zovazizor::probe {

// One option a probe takes: `--name VALUE` (or `--name=VALUE`) when `value`
// names the argument, a bare flag when it is empty. Only a repeated option
// may be given more than once.
struct Option {
  std::string_view name;
  std::string_view value = {};
  bool repeated = false;
};

// The options shared by the probes; a probe lists the ones it takes.
// Passwords come from standard input and tokens from files, never from arguments.
inline constexpr Option kCa{"--ca", "PEM"};  // extra trusted roots
inline constexpr Option kDataDir{"--data-dir", "DIR"};
inline constexpr Option kAuthUrl{"--auth-url", "URL"};
inline constexpr Option kAnisetteUrl{"--anisette-url", "URL"};
inline constexpr Option kDeveloperUrl{"--developer-url", "URL"};
inline constexpr Option kBase{"--base", "URL"};  // the web service
inline constexpr Option kAdsid{"--adsid", "ID"};
inline constexpr Option kTokenFile{"--token-file", "FILE"};
inline constexpr Option kKeyring{"--keyring"};  // the real credential store

// One option table of several, e.g. a group of options shared by a few probes
// and a probe's own.
template <std::size_t... N>
constexpr std::array<Option, (N + ...)> join(const Option (&... tables)[N]) {
  std::array<Option, (N + ...)> out{};
  std::size_t i = 0;
  ((std::copy(std::begin(tables), std::end(tables), out.begin() + i), i += N), ...);
  return out;
}

// A parsed command line.
class Args {
 public:
  bool has(std::string_view name) const;
  // The value of a valued option, if given.
  std::optional<std::string> get(std::string_view name) const;
  // Every value of a repeated option, in command-line order.
  std::vector<std::string> all(std::string_view name) const;
  // The words that are not options, in order.
  const std::vector<std::string>& positional() const { return positional_; }

 private:
  friend Result<Args> parse(std::span<const std::string>, std::span<const Option>, std::size_t,
                            std::size_t);
  std::vector<std::pair<std::string, std::string>> options_;
  std::vector<std::string> positional_;
};

// Parses the words after the program name against `options`; options and
// positional words may mix, and "--" ends the options. Unknown options,
// missing values, a second use of a single option and a positional count
// outside [min_positional, max_positional] are errors.
Result<Args> parse(std::span<const std::string> words, std::span<const Option> options,
                   std::size_t min_positional = 0, std::size_t max_positional = 0);

// The shared options' values, read one way for every probe.
struct Common {
  std::optional<std::string> ca;
  std::optional<std::string> data_dir;
  std::optional<std::string> auth_url;
  std::optional<std::string> anisette_url;
  std::optional<std::string> developer_url;
  std::optional<std::string> base;
  std::optional<std::string> adsid;
  std::optional<std::string> token_file;
  bool keyring = false;
};
Common common(const Args& args);

// Prints one JSON value as one line on standard output, flushed at once so a
// reader sees each line as it happens. Objects keep their keys' order.
void print_json(const nlohmann::ordered_json& line);

// The display text of an error; by default the chain's one-line rendering.
using DisplayText = std::function<std::string(const ErrorChain&)>;

// Prints the display text on standard error and gives the exit status 1.
int fail_exit(const ErrorChain& error, const DisplayText& text = {});

// A malformed command line found after parsing (a missing option, a wrong
// combination): probe::main answers it with the usage and exit status 2.
struct UsageProblem {
  std::string text;
};
inline std::string to_string(const UsageProblem& p) {
  return p.text;
}
inline std::unexpected<ErrorChain> bad_usage(std::string text) {
  return std::unexpected(ErrorChain::of(UsageProblem{std::move(text)}));
}

// Prints "NAME: PROBLEM" and the usage on standard error and gives 2.
int usage_exit(std::string_view name, std::string_view problem, std::string_view usage);

// Whether the command line asks for the usage: "--help" before any "--".
bool asks_for_help(std::span<const std::string> words);
// Prints the usage on standard output and gives 0.
int help_exit(std::string_view usage);

// The whole of a probe's main: answers --help, parses, runs `body`, prints
// the JSON value it returns (a null value prints nothing), and gives the
// exit status.
int main(int argc, char** argv, std::string_view usage, std::span<const Option> options,
         std::size_t min_positional, std::size_t max_positional,
         const std::function<Result<nlohmann::json>(const Args&)>& body,
         const DisplayText& text = {});

// Runs one coroutine to completion on a private io_context.
template <class T>
T run_async(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return future.get();
}

}  // namespace zovazizor::probe
