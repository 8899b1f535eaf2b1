#include "base/error.hpp"

#include <gtest/gtest.h>

#include "base/errors.hpp"

namespace zovazizor {
namespace {

struct Boom {
  int code;
};
std::string to_string(const Boom& b) {
  return "boom " + std::to_string(b.code);
}

Result<int> fails() {
  return fail(Boom{7});
}
Result<int> passes_through() {
  int v = ZV_TRY_CTX(fails(), "reading the file");
  return v + 1;
}

TEST(ErrorChain, ContextWrapsAndTypedSearchFindsTheCause) {
  auto r = passes_through();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "reading the file");
  const Boom* b = r.error().find<Boom>();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->code, 7);
  EXPECT_EQ(r.error().find<IoError>(), nullptr);
  EXPECT_EQ(r.error().one_line(), "reading the file: boom 7");
}

TEST(ErrorChain, FullTextDrawsTheTreeDepthFirst) {
  auto inner1 = ErrorChain::of(Boom{1});
  inner1.attach("at a.cpp:1");
  auto chain = ErrorChain::message("outer");
  chain.add_cause(std::move(inner1).context("middle"));
  chain.add_cause(ErrorChain::of(Boom{2}));
  EXPECT_EQ(chain.full_text(),
            "● outer\n"
            "├─● middle\n"
            "│ ╰─● boom 1\n"
            "│     at a.cpp:1\n"
            "╰─● boom 2");
  std::vector<std::string> order;
  chain.walk([&](const ErrorNode& n) {
    order.push_back(n.text());
    return true;
  });
  EXPECT_EQ(order, (std::vector<std::string>{"outer", "middle", "boom 1", "boom 2"}));
}

TEST(ErrorChain, CopiesAreIndependent) {
  auto a = ErrorChain::message("a");
  auto b = a;
  b.attach("only on b");
  EXPECT_TRUE(a.root().attachments().empty());
  EXPECT_EQ(b.root().attachments().size(), 1u);
}

}  // namespace
}  // namespace zovazizor
