/*
 * Pins down how a CodeSignError is worded and how it behaves inside an ErrorChain. A table
 * compares the text of each listed variant through to_string and through to_chain. The remaining
 * tests build chains and search them by type, for a wrapped I/O or property list source and for
 * the signing error itself once context sits above it.
 */
#include "signing/codesign/code_sign_error.hpp"

#include <gtest/gtest.h>

#include "base/errors.hpp"

namespace zovazizor::signing {
namespace {

using E = CodeSignError;

TEST(CodeSignError, DisplayTextsOfEveryVariant) {
  // The cause brings its own prefix, so the expected text nests two: "plist error: " from the
  // variant, then "property list error: bad tag" from the PlistError.
  const auto plist_cause = ErrorChain::of(PlistError{"bad tag"});
  // The wording of a system error belongs to the standard library and differs between platforms,
  // so it is asked for here instead of being spelled out.
  const std::string denied = std::make_error_code(std::errc::permission_denied).message();
  struct Case {
    E error;
    std::string text;
  };
  const Case cases[] = {
      {{E::Io{"C:\\app\\Info.plist", std::make_error_code(std::errc::permission_denied)}},
       "I/O error for C:\\app\\Info.plist: " + denied},
      {{E::Plist{plist_cause}}, "plist error: property list error: bad tag"},
      {{E::MissingInfoPlist{"/a/b.app/Info.plist"}},
       "bundle is missing Info.plist: /a/b.app/Info.plist"},
      {{E::MissingInfoString{"CFBundleIdentifier"}},
       "Info.plist is missing string key CFBundleIdentifier"},
      {{E::InvalidBundlePath{"x/\xff"}}, "invalid UTF-8 path inside bundle: x/\xff"},
      {{E::MachO{"/a/bin", "file is too small"}}, "Mach-O error in /a/bin: file is too small"},
      {{E::NeedsCodeSignatureAllocation{"/a/bin", 20000}},
       "Mach-O in /a/bin has no safe header padding for a new LC_CODE_SIGNATURE load command; "
       "requested signature reservation is 20000 bytes"},
      {{E::UnsupportedEntitlement{"$.level"}}, "unsupported entitlement value for key $.level"},
      {{E::Cms{"cannot build CMS without a primary CodeDirectory"}},
       "CMS signing error: cannot build CMS without a primary CodeDirectory"},
      {{E::ProvisioningProfile{"no plist"}}, "provisioning profile error: no plist"},
      {{E::SignatureTooLarge{20000, 16384}},
       "CMS signature blob is 20000 bytes, exceeding the 16384 byte reservation"},
      {{E::CutShort{}}, "signing was stopped"},
      {{E::GrowthRefused{"/a/l.dylib", 540000}},
       "signing /a/l.dylib would add 540000 bytes, past what signing may add to this build"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_string(c.error), c.text);
    // The chain's text must equal the plain text, so a variant with a source mentions that source
    // once, not again for the cause beneath it.
    EXPECT_EQ(to_chain(c.error).text(), c.text);
  }
}

TEST(CodeSignError, IoAndPlistSourcesStayReachableAsCauses) {
  auto io = to_chain(E{E::Io{"/x/y", std::make_error_code(std::errc::no_such_file_or_directory)}});
  ASSERT_NE(code_sign_error(io), nullptr);
  const IoError* cause = io.find<IoError>();
  ASSERT_NE(cause, nullptr);
  // An error_code compares with an errc by meaning, so this holds without naming the category.
  EXPECT_EQ(cause->code, std::errc::no_such_file_or_directory);
  // The signer's files are this computer's.
  EXPECT_TRUE(cause->local_file);

  auto pl = to_chain(E{E::Plist{ErrorChain::of(PlistError{"truncated"})}});
  // The PlistError was already inside a chain of its own when it was wrapped; the search by type
  // must still reach it.
  const PlistError* pcause = pl.find<PlistError>();
  ASSERT_NE(pcause, nullptr);
  EXPECT_EQ(pcause->message, "truncated");

  // Variants without a source carry no cause.
  auto m = to_chain(E{E::Cms{"x"}});
  EXPECT_TRUE(m.root().causes().empty());
}

TEST(CodeSignError, SurvivesContextAndIsFoundBelowIt) {
  Result<int> r = sign_fail(E::SignatureTooLarge{9, 8});
  auto wrapped = std::move(r).error().context("signing app");
  // The pointer refers into the chain, so wrapped has to outlive it.
  const E* found = wrapped.find<E>();
  ASSERT_NE(found, nullptr);
  ASSERT_NE(found->get<E::SignatureTooLarge>(), nullptr);
  EXPECT_EQ(found->get<E::SignatureTooLarge>()->actual, 9u);
  EXPECT_EQ(code_sign_error(wrapped), nullptr);  // the top is the context now
}

}  // namespace
}  // namespace zovazizor::signing
