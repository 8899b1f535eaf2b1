// Errors as values.
//
// An ErrorChain is a tree of nodes. Each node is either a typed error value
// (any copyable type with a display text) or a context text, and carries its
// causes as child nodes plus free-form attachment lines (source locations,
// hidden details). Walking is depth-first pre-order from the outermost node.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

namespace zovazizor {

// A type that can sit in an ErrorChain: copyable, with a display text found
// by argument-dependent lookup (`std::string to_string(const E&)`).
template <class E>
concept ErrorValue = std::copy_constructible<E> && requires(const E& e) {
  { to_string(e) } -> std::convertible_to<std::string>;
};

class ErrorChain;

// One node of the tree. Public read access; built only through ErrorChain.
class ErrorNode {
 public:
  // The display text of the value, or the context text.
  const std::string& text() const { return text_; }
  // True for a plain context node (no typed value).
  bool is_context() const { return type_ == typeid(void); }
  std::type_index type() const { return type_; }
  // The attachment lines, each rendered now (see ErrorChain::attach_rendered).
  std::vector<std::string> attachments() const;
  const std::vector<ErrorChain>& causes() const { return causes_; }

  template <class E>
  const E* get() const {
    if (type_ != typeid(E)) return nullptr;
    return static_cast<const E*>(value_.get());
  }

 private:
  friend class ErrorChain;
  std::type_index type_ = typeid(void);
  std::shared_ptr<const void> value_;
  std::string text_;
  // A fixed text, or a renderer called at each rendering.
  struct Attachment {
    std::string text;
    std::shared_ptr<const std::function<std::string()>> render;
  };
  std::vector<Attachment> attachments_;
  std::vector<ErrorChain> causes_;
};

class ErrorChain {
 public:
  // A chain with one node holding a typed error value.
  template <ErrorValue E>
  static ErrorChain of(E value) {
    ErrorChain c;
    auto node = std::make_shared<ErrorNode>();
    node->text_ = to_string(value);
    node->type_ = typeid(E);
    node->value_ = std::make_shared<const E>(std::move(value));
    c.node_ = std::move(node);
    return c;
  }

  // A chain with one plain message node (no typed value).
  static ErrorChain message(std::string text);

  // Wraps this chain under a new outer context node.
  ErrorChain context(std::string text) &&;
  ErrorChain context(std::string text) const&;

  // Wraps this chain under a new outer node holding a typed value.
  template <ErrorValue E>
  ErrorChain wrap(E value) && {
    ErrorChain outer = of(std::move(value));
    outer.mut().causes_.push_back(std::move(*this));
    return outer;
  }

  // Adds a further cause to the outermost node (for errors with several causes).
  ErrorChain& add_cause(ErrorChain cause);
  // Adds an attachment line (not a node) to the outermost node.
  ErrorChain& attach(std::string line);
  // Adds an attachment whose text is made anew at each rendering, for
  // content whose visibility can change while the program runs.
  ErrorChain& attach_rendered(std::function<std::string()> render);
  ErrorChain& attach_location(std::source_location loc = std::source_location::current());

  const ErrorNode& root() const { return *node_; }
  // Text of the outermost node.
  const std::string& text() const { return node_->text(); }

  // Depth-first pre-order walk; stops early when `visit` returns false.
  void walk(const std::function<bool(const ErrorNode&)>& visit) const;

  // The first node (depth-first) that holds a value of type E.
  template <class E>
  const E* find() const {
    const E* found = nullptr;
    walk([&](const ErrorNode& n) {
      found = n.get<E>();
      return found == nullptr;
    });
    return found;
  }

  // Multi-line rendering: one line per node beginning with "●" after the
  // tree-drawing characters; attachment lines under their node.
  std::string full_text() const;

  // Outermost text followed by every cause text, joined with ": ".
  std::string one_line() const;

 private:
  ErrorChain() = default;
  ErrorNode& mut();
  std::shared_ptr<ErrorNode> node_;
};

// How nodes of one value type are written in `full_text`, in place of their
// display text: the node's own text, then further lines (such as one
// "Caused by: " line per underlying cause of that value). A layer registers
// its formatter once at start-up; unregistered types show their display text.
using ReportFormatter = std::function<std::string(const ErrorNode&)>;
// False, with nothing changed, when `type` has a formatter already.
bool set_report_formatter(std::type_index type, ReportFormatter format);

template <class T>
using Result = std::expected<T, ErrorChain>;
using Status = Result<void>;

inline std::unexpected<ErrorChain> fail(ErrorChain chain) {
  return std::unexpected<ErrorChain>(std::move(chain));
}
template <ErrorValue E>
std::unexpected<ErrorChain> fail(E value) {
  return std::unexpected<ErrorChain>(ErrorChain::of(std::move(value)));
}
inline std::unexpected<ErrorChain> fail_msg(std::string text) {
  return std::unexpected<ErrorChain>(ErrorChain::message(std::move(text)));
}

// Adds context to the error of a result, passing a value through unchanged.
template <class T>
Result<T> with_context(Result<T>&& r, std::string_view text) {
  if (r) return std::move(r);
  return fail(std::move(r).error().context(std::string(text)));
}

}  // namespace zovazizor

// Early return of the error of a Result-returning expression; yields its value.
// ZV_CO_TRY is the same for coroutines.
#define ZV_TRY(expr)                                                          \
  ({                                                                          \
    auto zv_try_r_ = (expr);                                                  \
    if (!zv_try_r_) return ::std::unexpected(::std::move(zv_try_r_).error()); \
    ::std::move(zv_try_r_).value();                                           \
  })
#define ZV_TRY_CTX(expr, ctx)                                                              \
  ({                                                                                       \
    auto zv_try_r_ = (expr);                                                               \
    if (!zv_try_r_) return ::std::unexpected(::std::move(zv_try_r_).error().context(ctx)); \
    ::std::move(zv_try_r_).value();                                                        \
  })
#define ZV_CO_TRY(expr)                                                          \
  ({                                                                             \
    auto zv_try_r_ = (expr);                                                     \
    if (!zv_try_r_) co_return ::std::unexpected(::std::move(zv_try_r_).error()); \
    ::std::move(zv_try_r_).value();                                              \
  })
