/*
 * Checks how data_dir and cache_dir choose their folders by handing them a fake environment, so
 * the real variables and password entry of the machine play no part. Each table row becomes a
 * PathEnv, and both results are compared with the row's expected paths.
 */
#include "platform/paths.hpp"

#include <gtest/gtest.h>

#include <map>

namespace zovazizor::platform {
namespace {

// Both lambdas capture by value, so the returned PathEnv stays usable after the arguments are
// gone.
PathEnv env_of(std::map<std::string, std::string> vars, std::optional<std::string> passwd) {
  return PathEnv{
      .getenv = [vars](const char* name) -> std::optional<std::string> {
        auto it = vars.find(name);
        // Unset gives nullopt while a variable set to "" comes back as an empty string, so rows
        // can test the two separately.
        if (it == vars.end()) return std::nullopt;
        return it->second;
      },
      .passwd_home = [passwd] { return passwd; },
  };
}

TEST(Paths, DataAndCacheFoldersFollowTheXdgRulesAndNeverFallBackToTheTemporaryFolder) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::optional<std::string> passwd;
    std::optional<std::string> data, cache;  // none: an error
  };
  // The first row also fixes precedence: HOME wins although the password entry offers /pw.
  const Case cases[] = {
      {{{"HOME", "/home/ann"}},
       "/pw",
       "/home/ann/.local/share/one.tolvo.zovazizor",
       "/home/ann/.cache/one.tolvo.zovazizor"},
      {{{"HOME", "/home/ann"}, {"XDG_DATA_HOME", "/d"}, {"XDG_CACHE_HOME", "/c"}},
       std::nullopt,
       "/d/one.tolvo.zovazizor",
       "/c/one.tolvo.zovazizor"},
      // A relative or empty variable is ignored.
      {{{"HOME", "/home/ann"}, {"XDG_DATA_HOME", "rel"}, {"XDG_CACHE_HOME", ""}},
       std::nullopt,
       "/home/ann/.local/share/one.tolvo.zovazizor",
       "/home/ann/.cache/one.tolvo.zovazizor"},
      // An empty HOME falls to the password entry.
      {{{"HOME", ""}},
       "/pw",
       "/pw/.local/share/one.tolvo.zovazizor",
       "/pw/.cache/one.tolvo.zovazizor"},
      {{}, std::nullopt, std::nullopt, std::nullopt},
      {{{"HOME", ""}}, "", std::nullopt, std::nullopt},
      // The variable alone is enough.
      {{{"XDG_DATA_HOME", "/d"}}, std::nullopt, "/d/one.tolvo.zovazizor", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto env = env_of(c.vars, c.passwd);
    auto data = data_dir(env);
    auto cache = cache_dir(env);
    // An error is mapped to nullopt, so one comparison covers both outcomes.
    EXPECT_EQ(data ? std::optional(data->string()) : std::nullopt, c.data);
    EXPECT_EQ(cache ? std::optional(cache->string()) : std::nullopt, c.cache);
    if (!data) {
      EXPECT_NE(data.error().one_line().find("HOME"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace zovazizor::platform
