#include <gtest/gtest.h>

#include <cerrno>

#include "base/error.hpp"
#include "base/errors.hpp"

namespace zovazizor {
namespace {

TEST(ErrorAttachments, RenderedAttachmentIsMadeAnewAtEachRendering) {
  int renders = 0;
  auto chain = ErrorChain::message("outer");
  chain.attach("fixed");
  chain.attach_rendered([&renders] { return "take " + std::to_string(++renders) + "\n"; });
  EXPECT_EQ(chain.full_text(), "● outer\n  fixed\n  take 1");
  EXPECT_EQ(chain.full_text(), "● outer\n  fixed\n  take 2");
  EXPECT_EQ(chain.root().attachments(), (std::vector<std::string>{"fixed", "take 3\n"}));
}

TEST(ErrorAttachments, MultiLineAttachmentKeepsTheTreeRuleOnEveryLine) {
  auto inner = ErrorChain::message("inner");
  inner.attach_rendered([] { return std::string("{\nKey: 1\n}\n"); });
  auto chain = std::move(inner).context("outer");
  chain.add_cause(ErrorChain::message("second"));
  EXPECT_EQ(chain.full_text(),
            "● outer\n"
            "├─● inner\n"
            "│   {\n"
            "│   Key: 1\n"
            "│   }\n"
            "╰─● second");
}

TEST(IoErrorOrigin, OnlyMarkedFileErrorsAndFileSystemOnlyCodesAreLocal) {
  struct Case {
    IoError error;
    bool local;
  };
  const std::error_code enospc(ENOSPC, std::generic_category());
  const Case cases[] = {
      {IoError{std::error_code(ECONNRESET, std::system_category()), "reading"}, false},
      {IoError{std::error_code(EACCES, std::generic_category()), "opening"}, false},
      {IoError{std::error_code(EACCES, std::generic_category()), "creating data", true}, true},
      {IoError{enospc, "writing settings.json.tmp"}, true},
      {IoError{std::error_code(EDQUOT, std::system_category()), "writing"}, true},
      {IoError{std::error_code(EROFS, std::generic_category()), "renaming"}, true},
      {IoError{std::make_error_code(std::io_errc::stream), "reading"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.is_local_file(), c.local) << to_string(c.error);
  auto r = fail_file_io(std::error_code(EPERM, std::generic_category()), "x");
  EXPECT_TRUE(r.error().find<IoError>()->is_local_file());
}

}  // namespace
}  // namespace zovazizor
