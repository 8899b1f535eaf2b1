// The Apple layer's report formatting. It is registered once per process, so
// each case runs in a child process of its own and leaves this one untouched.
#include "signin/report_hooks.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "state/sentences.hpp"

namespace zovazizor::signin {
namespace {

using ::testing::ExitedWithCode;

// Exits 0 when every check held, else 1 after naming the failed ones.
[[noreturn]] void finish(const std::string& problems) {
  // The report goes to stderr because googletest prints the child's stderr when a death test
  // fails, so the names of the failed checks reach the person reading the parent's output. The
  // flush comes first since `_Exit` need not write out buffered streams.
  std::fputs(problems.c_str(), stderr);
  std::fflush(stderr);
  // `_Exit` ends the child at once, without exit handlers or static destructors, so nothing
  // inherited from the parent process is torn down twice.
  std::_Exit(problems.empty() ? 0 : 1);
}

// Collects a failure instead of using EXPECT_*: a googletest failure recorded in the child would
// not count in the parent, which sees only the exit status and stderr. Checking goes on after a
// failure, so one run names them all.
void check(std::string& problems, bool ok, const std::string& what) {
  if (!ok) problems += "failed: " + what + "\n";
}

// Two levels, the HTTP error as the root and the context above it. Each call builds a new chain,
// so a text taken before the install and one taken after come from equal but separate errors.
ErrorChain refused_bag() {
  return ErrorChain::of(HttpError{HttpError::Kind::Connect, std::nullopt, "https://gs.example/bag",
                                  "Connection refused"})
      .context("Failed to fetch URL Bag");
}

TEST(ReportHooksDeathTest, ASecondInstallFails) {
  // The block runs in the child only, so the install never reaches this process. The empty pattern
  // matches whatever is on stderr; the exit status alone decides.
  EXPECT_EXIT(
      {
        std::string problems;
        check(problems, install_report_hooks().has_value(), "first install");
        auto second = install_report_hooks();
        check(problems, !second.has_value(), "second install fails");
        if (!second) {
          // Read only inside the branch where the second install failed, as a successful result
          // has no error to ask for.
          check(problems, second.error().text() == "Failed to install error reporting hooks",
                "its text: " + second.error().text());
          // The size is compared first, and `&&` stops there when it is not 1, so the first cause
          // is not read from an empty list.
          check(problems,
                second.error().root().causes().size() == 1 &&
                    second.error().root().causes()[0].text() ==
                        "hooks are already installed globally",
                "its cause: " + second.error().full_text());
        }
        finish(problems);
      },
      ExitedWithCode(0), "");
}

TEST(ReportHooksDeathTest, AnHttpErrorListsItsCausesInTheReport) {
  // The text from before the install is not compared with anything; it is printed beside the new
  // one on a mismatch, to show what the hooks changed.
  EXPECT_EXIT(
      {
        std::string problems;
        const std::string before = refused_bag().full_text();
        check(problems, install_report_hooks().has_value(), "install");
        const std::string full = refused_bag().full_text();
        check(problems,
              full ==
                  "● Failed to fetch URL Bag\n"
                  "╰─● error sending request for url (https://gs.example/bag)\n"
                  "    Caused by: connection failed\n"
                  "    Caused by: Connection refused",
              "full text:\n" + full + "\nwas before:\n" + before);
        const std::string report = state::render_error_report(refused_bag());
        check(problems,
              report ==
                  "● Failed to fetch URL Bag <- ● error sending request for url "
                  "(https://gs.example/bag) <- Caused by: connection failed <- Caused "
                  "by: Connection refused",
              "report: " + report);
        // The sentences read the same words as before.
        check(problems, state::is_network_error(ErrorChain::message("x").add_cause(refused_bag())),
              "still a network error");
        check(problems,
              state::error_sentence(refused_bag()) ==
                  "Zovazedez could not reach Apple, so check this computer's internet "
                  "connection and try again.",
              "sentence");
        // A status answer has no cause lines; other errors are untouched.
        const auto status = ErrorChain::of(
            HttpError{HttpError::Kind::Status, 503, "https://gs.example/t", "Service Unavailable"});
        check(problems,
              status.full_text() ==
                  "● HTTP status 503 from https://gs.example/t: Service Unavailable",
              "status: " + status.full_text());
        const auto io =
            ErrorChain::of(IoError{std::make_error_code(std::errc::io_error), "reading"});
        check(problems, io.full_text().find("Caused by") == std::string::npos, "other kinds");
        finish(problems);
      },
      ExitedWithCode(0), "");
}

// Calls the formatter directly and installs nothing, so it can run in this process, unlike the
// cases above.
TEST(ReportHooks, WritesEachKindWithItsCauses) {
  using K = HttpError::Kind;
  struct Case {
    K kind;
    std::string message;
    std::string expected;
  };
  // Timeout replaces the message with fixed words, so "curl text" does not appear. Send and Body
  // give the message as the cause but differ in their first line. Other with an empty message gets
  // no "Caused by" line at all, rather than an empty one.
  const std::vector<Case> cases = {
      {K::Timeout, "curl text",
       "error sending request for url (U)\nCaused by: operation timed out\n"},
      {K::Send, "SSL write failed",
       "error sending request for url (U)\nCaused by: SSL write failed\n"},
      {K::Body, "cut short", "error reading response body from U\nCaused by: cut short\n"},
      {K::Other, "", "HTTP error for U\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(http_error_report(HttpError{c.kind, std::nullopt, "U", c.message}), c.expected);
  }
}

}  // namespace
}  // namespace zovazizor::signin
