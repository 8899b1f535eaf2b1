#include "base/error.hpp"

#include <map>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

namespace zovazizor {

ErrorChain ErrorChain::message(std::string text) {
  ErrorChain c;
  auto node = std::make_shared<ErrorNode>();
  node->text_ = std::move(text);
  c.node_ = std::move(node);
  return c;
}

ErrorNode& ErrorChain::mut() {
  // Nodes are shared between copies; copy on write keeps copies independent.
  if (node_.use_count() > 1) node_ = std::make_shared<ErrorNode>(*node_);
  return *node_;
}

ErrorChain ErrorChain::context(std::string text) && {
  ErrorChain outer = message(std::move(text));
  outer.node_->causes_.push_back(std::move(*this));
  return outer;
}

ErrorChain ErrorChain::context(std::string text) const& {
  ErrorChain copy = *this;
  return std::move(copy).context(std::move(text));
}

ErrorChain& ErrorChain::add_cause(ErrorChain cause) {
  mut().causes_.push_back(std::move(cause));
  return *this;
}

ErrorChain& ErrorChain::attach(std::string line) {
  mut().attachments_.push_back({std::move(line), nullptr});
  return *this;
}

ErrorChain& ErrorChain::attach_rendered(std::function<std::string()> render) {
  mut().attachments_.push_back(
      {{}, std::make_shared<const std::function<std::string()>>(std::move(render))});
  return *this;
}

std::vector<std::string> ErrorNode::attachments() const {
  std::vector<std::string> out;
  out.reserve(attachments_.size());
  for (const auto& a : attachments_) out.push_back(a.render ? (*a.render)() : a.text);
  return out;
}

ErrorChain& ErrorChain::attach_location(std::source_location loc) {
  return attach(fmt::format("at {}:{}", loc.file_name(), loc.line()));
}

namespace {

struct Formatters {
  std::shared_mutex mutex;
  std::map<std::type_index, ReportFormatter> by_type;
};

Formatters& formatters() {
  // Never destroyed: an error may be reported from a thread still running
  // while the process ends.
  static auto* f = new Formatters;
  return *f;
}

// The node's text as a report writes it, through its type's formatter when
// one is registered.
std::string report_text(const ErrorNode& n) {
  if (n.is_context()) return n.text();
  ReportFormatter format;
  {
    auto& f = formatters();
    std::shared_lock lock(f.mutex);
    auto it = f.by_type.find(n.type());
    if (it == f.by_type.end()) return n.text();
    format = it->second;
  }
  // Each line a formatter writes ends with a line break; the last one ends
  // the node's lines rather than adding an empty one.
  std::string text = format(n);
  if (text.size() > 1 && text.back() == '\n') text.pop_back();
  return text;
}

bool walk_node(const ErrorNode& n, const std::function<bool(const ErrorNode&)>& visit) {
  if (!visit(n)) return false;
  for (const auto& c : n.causes())
    if (!walk_node(c.root(), visit)) return false;
  return true;
}

// Renders one node and its subtree. `lead` is the prefix of lines that belong
// under this node (continuation of the parents' vertical rules).
void render(const ErrorNode& n, const std::string& first, const std::string& lead,
            std::string& out) {
  // A multi-line node text keeps its extra lines as continuation lines.
  const std::string own = report_text(n);
  std::string_view text = own;
  auto nl = text.find('\n');
  out += first;
  out += "● ";
  out += text.substr(0, nl);
  out += '\n';
  const bool has_children = !n.causes().empty();
  const std::string rule = has_children ? lead + "│ " : lead + "  ";
  while (nl != std::string_view::npos) {
    text.remove_prefix(nl + 1);
    nl = text.find('\n');
    out += rule;
    out += text.substr(0, nl);
    out += '\n';
  }
  for (const auto& a : n.attachments()) {
    // A multi-line attachment keeps the tree rule on each of its lines; its
    // final line break ends the last line rather than adding an empty one.
    std::string_view rest = a;
    if (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
    for (;;) {
      auto end = rest.find('\n');
      out += rule;
      out += rest.substr(0, end);
      out += '\n';
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  for (size_t i = 0; i < n.causes().size(); ++i) {
    const bool last = i + 1 == n.causes().size();
    render(n.causes()[i].root(), lead + (last ? "╰─" : "├─"), lead + (last ? "  " : "│ "), out);
  }
}

}  // namespace

bool set_report_formatter(std::type_index type, ReportFormatter format) {
  auto& f = formatters();
  std::unique_lock lock(f.mutex);
  return f.by_type.emplace(type, std::move(format)).second;
}

void ErrorChain::walk(const std::function<bool(const ErrorNode&)>& visit) const {
  walk_node(*node_, visit);
}

std::string ErrorChain::full_text() const {
  std::string out;
  render(*node_, "", "", out);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string ErrorChain::one_line() const {
  std::string out;
  walk([&](const ErrorNode& n) {
    if (!out.empty()) out += ": ";
    out += n.text();
    return true;
  });
  return out;
}

}  // namespace zovazizor
