/*
 * Turns a probe's command line into checked options and positionals, runs the probe's body on
 * them, and reports the outcome as output plus an exit code. Control starts in main, which looks
 * for a help request before parsing, so help works even when required arguments are absent. Exit
 * code 0 means success or help, 1 a failed body, and 2 a usage error, whether found by the parser
 * or reported by the body as a UsageProblem. JSON results and help go to stdout, errors to stderr.
 */
#include "tools/probe.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <iostream>

#include "base/heap.hpp"
#include "base/json.hpp"

namespace zovazizor::probe {

bool Args::has(std::string_view name) const {
  return std::any_of(options_.begin(), options_.end(),
                     [&](const auto& o) { return o.first == name; });
}

// Searches from the back, so the last occurrence of a repeated option wins: with --x=1 --x=2 this
// returns 2, while all() returns both in command-line order.
std::optional<std::string> Args::get(std::string_view name) const {
  for (auto it = options_.rbegin(); it != options_.rend(); ++it) {
    if (it->first == name) return it->second;
  }
  return std::nullopt;
}

std::vector<std::string> Args::all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : options_) {
    if (n == name) out.push_back(v);
  }
  return out;
}

Result<Args> parse(std::span<const std::string> words, std::span<const Option> options,
                   std::size_t min_positional, std::size_t max_positional) {
  Args args;
  bool options_ended = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    // A lone "-" counts as positional, and after "--" so does every word, even one starting with a
    // dash.
    if (options_ended || !word.starts_with("-") || word == "-") {
      args.positional_.push_back(word);
      continue;
    }
    if (word == "--") {
      options_ended = true;
      continue;
    }
    const std::size_t eq = word.find('=');
    // Without '=', eq is npos and substr yields the whole word. The leading dashes stay in the
    // name, so Option names and lookups must include them.
    const std::string name = word.substr(0, eq);
    const auto spec = std::find_if(options.begin(), options.end(),
                                   [&](const Option& o) { return o.name == name; });
    if (spec == options.end()) return fail_msg("unknown option " + name);
    if (!spec->repeated && args.has(name)) return fail_msg(name + " given twice");
    std::string value;
    // An empty spec value marks a flag; otherwise it is the text that completes the "needs"
    // message.
    if (spec->value.empty()) {
      if (eq != std::string::npos) return fail_msg(name + " takes no value");
    } else if (eq != std::string::npos) {
      // Splits at the first '=' only, so --x=a=b gives "a=b", and --x= gives an empty value.
      value = word.substr(eq + 1);
    } else if (i + 1 < words.size()) {
      // Consumes the next word whatever it looks like, even one starting with a dash; the
      // increment keeps the loop from parsing it again.
      value = words[++i];
    } else {
      return fail_msg(name + " needs " + std::string(spec->value));
    }
    args.options_.emplace_back(name, std::move(value));
  }
  const std::size_t n = args.positional_.size();
  if (n < min_positional) return fail_msg("too few arguments");
  if (n > max_positional) return fail_msg("too many arguments");
  return args;
}

Common common(const Args& args) {
  return Common{
      .ca = args.get(kCa.name),
      .data_dir = args.get(kDataDir.name),
      .auth_url = args.get(kAuthUrl.name),
      .anisette_url = args.get(kAnisetteUrl.name),
      .developer_url = args.get(kDeveloperUrl.name),
      .base = args.get(kBase.name),
      .adsid = args.get(kAdsid.name),
      .token_file = args.get(kTokenFile.name),
      .keyring = args.has(kKeyring.name),
  };
}

void print_json(const nlohmann::ordered_json& line) {
  // Invalid UTF-8 from a peer is shown replaced rather than aborting the probe.
  std::cout << json::dump_text(line) << std::endl;
}

int fail_exit(const ErrorChain& error, const DisplayText& text) {
  // Flushing first keeps earlier output ahead of the error when both streams share a terminal.
  std::cout.flush();
  std::cerr << (text ? text(error) : error.one_line()) << std::endl;
  return 1;
}

int usage_exit(std::string_view name, std::string_view problem, std::string_view usage) {
  std::cerr << name << ": " << problem << "\n" << usage;
  if (!usage.empty() && !usage.ends_with('\n')) std::cerr << '\n';
  return 2;
}

bool asks_for_help(std::span<const std::string> words) {
  for (const auto& w : words) {
    if (w == "--") return false;
    if (w == "--help") return true;
  }
  return false;
}

int help_exit(std::string_view usage) {
  std::cout << usage;
  if (!usage.empty() && !usage.ends_with('\n')) std::cout << '\n';
  std::cout.flush();
  return 0;
}

int main(int argc, char** argv, std::string_view usage, std::span<const Option> options,
         std::size_t min_positional, std::size_t max_positional,
         const std::function<Result<nlohmann::json>(const Args&)>& body, const DisplayText& text) {
  // A probe's heap is the program's: its threads share one arena.
  heap::share_one_arena();
  // With no slash, npos + 1 wraps to 0 and the whole string is kept; "bin/tool" becomes "tool".
  const std::string name = argc > 0 ? std::string(std::string_view(argv[0]).substr(
                                          std::string_view(argv[0]).find_last_of('/') + 1))
                                    : std::string("probe");
  // The min keeps the range empty when argc is 0.
  const std::vector<std::string> words(argv + std::min(argc, 1), argv + argc);
  if (asks_for_help(words)) return help_exit(usage);
  auto args = parse(words, options, min_positional, max_positional);
  if (!args) return usage_exit(name, args.error().one_line(), usage);
  Result<nlohmann::json> result = fail_msg("no result");
  try {
    result = body(*args);
  } catch (const std::exception& e) {
    result = fail_msg(e.what());
  }
  if (!result) {
    if (const auto* problem = result.error().find<UsageProblem>()) {
      return usage_exit(name, problem->text, usage);
    }
    return fail_exit(result.error(), text);
  }
  // A null result is success with nothing to print.
  if (!result->is_null()) print_json(*result);
  return 0;
}

}  // namespace zovazizor::probe
