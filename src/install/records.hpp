// The install pipeline's records that every install source hands to the
// shared state's job starter.
#pragma once

#include <boost/url/url.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zovazizor::install {

// A build address that passed the address check, in parsed form.
struct DownloadSource {
  boost::urls::url url;
};
// An .ipa this computer kept from an earlier install.
struct LocalSource {
  std::filesystem::path path;
};
using IpaSource = std::variant<DownloadSource, LocalSource>;

// One install, moved whole into the job's task and never changed there.
struct InstallRequest {
  std::string ipa_url;  // empty when the source has none
  std::string app_name;
  IpaSource source;
  std::optional<std::string> bundle_id;
  std::optional<std::string> udid;  // the target phone; absent: the one phone found
  std::optional<std::string> app_id;
};

// The phone-side app and its extensions.
inline bool is_tolvo_app_bundle_id(std::string_view bundle_id) {
  constexpr std::string_view kTolvoApp = "one.tolvo.ios";
  return bundle_id == kTolvoApp ||
         (bundle_id.size() > kTolvoApp.size() && bundle_id.starts_with(kTolvoApp) &&
          bundle_id[kTolvoApp.size()] == '.');
}

}  // namespace zovazizor::install
