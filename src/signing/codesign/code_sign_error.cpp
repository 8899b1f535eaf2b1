#include "signing/codesign/code_sign_error.hpp"

#include <fmt/format.h>

#include "base/errors.hpp"

namespace zovazizor::signing {
namespace {

struct Display {
  std::string operator()(const CodeSignError::Io& e) const {
    return fmt::format("I/O error for {}: {}", e.path.string(), e.source.message());
  }
  std::string operator()(const CodeSignError::Plist& e) const {
    return fmt::format("plist error: {}", e.source.one_line());
  }
  std::string operator()(const CodeSignError::MissingInfoPlist& e) const {
    return fmt::format("bundle is missing Info.plist: {}", e.path.string());
  }
  std::string operator()(const CodeSignError::MissingInfoString& e) const {
    return fmt::format("Info.plist is missing string key {}", e.key);
  }
  std::string operator()(const CodeSignError::InvalidBundlePath& e) const {
    return fmt::format("invalid UTF-8 path inside bundle: {}", e.path.string());
  }
  std::string operator()(const CodeSignError::MachO& e) const {
    return fmt::format("Mach-O error in {}: {}", e.path.string(), e.message);
  }
  std::string operator()(const CodeSignError::NeedsCodeSignatureAllocation& e) const {
    return fmt::format(
        "Mach-O in {} has no safe header padding for a new LC_CODE_SIGNATURE load command; "
        "requested signature reservation is {} bytes",
        e.path.string(), e.signature_len);
  }
  std::string operator()(const CodeSignError::UnsupportedEntitlement& e) const {
    return fmt::format("unsupported entitlement value for key {}", e.key_path);
  }
  std::string operator()(const CodeSignError::Cms& e) const {
    return fmt::format("CMS signing error: {}", e.message);
  }
  std::string operator()(const CodeSignError::ProvisioningProfile& e) const {
    return fmt::format("provisioning profile error: {}", e.message);
  }
  std::string operator()(const CodeSignError::SignatureTooLarge& e) const {
    return fmt::format("CMS signature blob is {} bytes, exceeding the {} byte reservation",
                       e.actual, e.reserved);
  }
  std::string operator()(const CodeSignError::CutShort&) const { return "signing was stopped"; }
  std::string operator()(const CodeSignError::GrowthRefused& e) const {
    return fmt::format("signing {} would add {} bytes, past what signing may add to this build",
                       e.path.string(), e.bytes);
  }
};

}  // namespace

std::string to_string(const CodeSignError& e) {
  return std::visit(Display{}, e.value);
}

ErrorChain to_chain(CodeSignError e) {
  std::optional<ErrorChain> cause;
  if (const auto* io = e.get<CodeSignError::Io>()) {
    // The signer only ever reads and writes files of this computer.
    cause = file_io_error(io->source, io->path.string());
  } else if (const auto* pl = e.get<CodeSignError::Plist>()) {
    cause = pl->source;
  }
  ErrorChain chain = ErrorChain::of(std::move(e));
  if (cause) chain.add_cause(std::move(*cause));
  return chain;
}

const CodeSignError* code_sign_error(const ErrorChain& chain) {
  return chain.root().get<CodeSignError>();
}

namespace {

// What the file system answers about the names and shapes the build gave
// its files, whichever computer unpacks it: a path past what a path may be
// (folders made through their parents' handles reach any depth), a link
// where a file or folder is opened, a file where a folder is, a folder or
// a file of the build where the signer writes a name of its own. A failing
// disk, a refused folder or a full one are this computer's.
bool the_builds_own(std::error_code ec) {
  return ec == std::errc::filename_too_long || ec == std::errc::too_many_symbolic_link_levels ||
         ec == std::errc::not_a_directory || ec == std::errc::is_a_directory ||
         ec == std::errc::file_exists;
}

}  // namespace

bool refuses_the_build(const ErrorChain& chain) {
  bool refused = false;
  chain.walk([&](const ErrorNode& n) {
    const auto* e = n.get<CodeSignError>();
    if (!e) return true;
    const auto* io = e->get<CodeSignError::Io>();
    refused = (io && the_builds_own(io->source)) || e->get<CodeSignError::MachO>() ||
              e->get<CodeSignError::GrowthRefused>() ||
              e->get<CodeSignError::NeedsCodeSignatureAllocation>() ||
              e->get<CodeSignError::InvalidBundlePath>() ||
              e->get<CodeSignError::MissingInfoPlist>() ||
              e->get<CodeSignError::MissingInfoString>() || e->get<CodeSignError::Plist>();
    return false;
  });
  return refused;
}

}  // namespace zovazizor::signing
