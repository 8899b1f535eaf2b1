/*
 * Answers app listing and install requests from an app table in memory and a staging folder on
 * disk. serve turns a framed request into a dictionary, answer returns the complete list of
 * replies, and serve writes them in order; an empty list closes the connection. Install adds to
 * apps_ and, depending on listing_, to hidden_, which later Lookups consult and count down. The
 * settings, the table and the logs are shared with the calling threads and guarded by mutex_.
 */
#include "fakes/fake_install_proxy.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "fakes/plist_wire.hpp"

namespace zovazizor::fakes {

FakePhone::ServiceHandler FakeInstallProxy::handler() {
  return [this](device::DeviceStream s) { return serve(std::move(s)); };
}

void FakeInstallProxy::add_app(std::string bundle_id, plist::Dict info) {
  std::lock_guard lock(mutex_);
  apps_.set(std::move(bundle_id), plist::Value(std::move(info)));
}

void FakeInstallProxy::remove_app(std::string_view bundle_id) {
  std::lock_guard lock(mutex_);
  apps_.erase(bundle_id);
}

void FakeInstallProxy::set_lock_mid_install(bool lock) {
  std::lock_guard lock_guard(mutex_);
  lock_mid_install_ = lock;
}

void FakeInstallProxy::set_listing(Listing listing) {
  std::lock_guard lock(mutex_);
  listing_ = listing;
}

void FakeInstallProxy::set_system_version(std::string version) {
  std::lock_guard lock(mutex_);
  system_version_ = std::move(version);
}

namespace {

// "17.2.1" before "17.10": compared number by number, a missing part as 0.
bool version_newer(const std::string& a, const std::string& b) {
  auto parts = [](const std::string& v) {
    std::vector<long> out;
    std::size_t at = 0;
    // The bound includes v.size(), so a trailing dot yields a last empty piece: "17." becomes 17
    // and 0.
    while (at <= v.size()) {
      const auto dot = v.find('.', at);
      const std::string piece =
          v.substr(at, dot == std::string::npos ? std::string::npos : dot - at);
      // strtol stops at the first character that is no digit and gives 0 when there is none, so an
      // empty string becomes the single part 0.
      out.push_back(std::strtol(piece.c_str(), nullptr, 10));
      if (dot == std::string::npos) break;
      at = dot + 1;
    }
    return out;
  };
  auto x = parts(a), y = parts(b);
  const std::size_t n = std::max(x.size(), y.size());
  // Without the padding, vector comparison would call "17.0" newer than "17", because the longer
  // one wins when the shared parts are equal.
  x.resize(n, 0);
  y.resize(n, 0);
  return x > y;
}

}  // namespace

// An empty path, which is also the initial state, means no copies are made.
void FakeInstallProxy::keep_installed(std::filesystem::path dir) {
  std::lock_guard lock(mutex_);
  keep_dir_ = std::move(dir);
}

plist::Dict FakeInstallProxy::apps() const {
  std::lock_guard lock(mutex_);
  return apps_;
}

std::vector<std::string> FakeInstallProxy::violations() const {
  std::lock_guard lock(mutex_);
  return violations_;
}

// Takes mutex_ itself, so a caller must not hold it; answer closes its locked scopes before
// calling this.
void FakeInstallProxy::violation(std::string text) {
  std::lock_guard lock(mutex_);
  violations_.push_back(std::move(text));
}

asio::awaitable<void> FakeInstallProxy::serve(device::DeviceStream s) {
  for (;;) {
    const auto frame = co_await read_frame(s, 1u << 20);
    // A closed, cut or overlong frame ends the connection without a violation.
    if (frame.end != Frame::End::Whole) co_return;
    const auto request = xml_dict(frame.body);
    // Null stands for a body that is no dictionary; answer treats it like a request without a
    // Command.
    const plist::Dict* req = request ? &*request : nullptr;
    // An empty answer ends the connection, as the phone does on nonsense.
    const std::vector<plist::Dict> replies = answer(req);
    if (replies.empty()) co_return;
    // "Hang" is a signal from answer to this loop and is never sent. Requests that arrive
    // afterwards are read and dropped, so they do not appear in lookups().
    if (replies.front().contains("Hang")) {
      // Never answers; the connection stays until the computer leaves.
      for (;;) {
        const auto more = co_await read_frame(s, 1u << 20);
        if (more.end != Frame::End::Whole) co_return;
      }
    }
    for (const auto& r : replies) {
      if (!co_await send_message(s, r)) co_return;
    }
  }
}

// Builds every reply before serve sends the first, so an install is already in apps_ when the
// client sees its first progress message.
std::vector<plist::Dict> FakeInstallProxy::answer(const plist::Dict* req) {
  const std::string* command = req ? req->get_string("Command") : nullptr;
  const plist::Dict* options = req ? req->get_dict("ClientOptions") : nullptr;
  if (!command || !options) {
    violation("request without Command and ClientOptions");
    return {};
  }
  if (*command == "Lookup") {
    plist::Dict result;
    {
      // Held for the whole Lookup, so the record, the hidden counts and the result come from one
      // state of the table.
      std::lock_guard lock(mutex_);
      const plist::Array* ids = options->get_array("BundleIDs");
      // "User" and "System" pick apps of that type; "Any" or no type, all.
      const std::string* type = options->get_string("ApplicationType");
      std::vector<std::string> asked;
      for (const auto& w : ids ? *ids : plist::Array{})
        if (w.string()) asked.push_back(*w.string());
      lookups_.push_back(std::move(asked));
      // Comes after the request is recorded, so lookups() shows a Lookup that got no answer.
      if (listing_ == Listing::Hang) return {plist::Dict{{"Hang", plist::Value(true)}}};
      for (const auto& [id, info] : apps_) {
        if (type && *type != "Any") {
          const plist::Dict* d = info.dict();
          const std::string* own = d ? d->get_string("ApplicationType") : nullptr;
          // An entry without a type counts as "User": it matches a request for "User" and is
          // skipped for "System".
          if (*type != (own ? *own : std::string("User"))) continue;
        }
        // Without BundleIDs every app is wanted, while an empty array wants none.
        bool wanted = !ids;
        for (const auto& w : ids ? *ids : plist::Array{}) wanted |= w.string() && *w.string() == id;
        // The count drops only for an app this Lookup would have listed, so asking for other apps
        // uses up nothing. With a count of 1, the first such Lookup skips the app and leaves 0;
        // the second lists it. That second test also decrements to -1, so the entry must be erased
        // or the app would count as never listed from then on.
        if (auto h = hidden_.find(id); wanted && h != hidden_.end()) {
          if (h->second < 0) continue;  // never listed
          if (h->second-- > 0) continue;
          hidden_.erase(h);
        }
        if (wanted) result.set(id, info);
      }
    }
    return {plist::Dict{{"LookupResult", plist::Value(std::move(result))},
                        {"Status", plist::Value("Complete")}}};
  }
  if (*command == "Install") {
    const std::string* path = req->get_string("PackagePath");
    const std::string* type = options->get_string("PackageType");
    // The violation is for the test and the error reply for the client; the connection stays open
    // for further requests.
    if (!path || !type || *type != "Developer" || !path->starts_with("PublicStaging/")) {
      violation("Install without a Developer PublicStaging package");
      return {plist::Dict{{"Error", plist::Value("InvalidArgument")}}};
    }
    const auto app = afc_root_ / *path;
    // Passing an error code makes the file checks below return false for a missing path instead of
    // throwing.
    std::error_code ec;
    std::optional<plist::Dict> info;
    if (std::filesystem::is_regular_file(app / "Info.plist", ec)) {
      std::ifstream in(app / "Info.plist", std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), {});
      if (auto root = plist::parse(std::string_view(bytes)); root && root->dict())
        info = *root->dict();
    }
    // A missing file, one that does not parse and one without an identifier all end in the same
    // error. The checks run in order, and the first that fails gives the only reply.
    const std::string* bundle_id = info ? info->get_string("CFBundleIdentifier") : nullptr;
    if (!bundle_id) {
      return {plist::Dict{{"Error", plist::Value("APIInternalError")},
                          {"ErrorDescription", plist::Value("Could not find Info.plist")}}};
    }
    if (!std::filesystem::is_regular_file(app / "_CodeSignature" / "CodeResources", ec)) {
      return {plist::Dict{
          {"Error", plist::Value("ApplicationVerificationFailed")},
          {"ErrorDescription",
           plist::Value("Failed to verify code signature of " + app.filename().string() +
                        " : 0xe8008001 (An unknown error has occurred.)")}}};
    }
    if (!std::filesystem::is_regular_file(app / "embedded.mobileprovision", ec)) {
      return {plist::Dict{
          {"Error", plist::Value("ApplicationVerificationFailed")},
          {"ErrorDescription",
           plist::Value("Failed to verify code signature of " + app.filename().string() +
                        " : 0xe8008015 (A valid provisioning profile for this executable was not "
                        "found.)")}}};
    }
    std::string system_version;
    {
      // Copied out so that the comparison and the replies need no lock.
      std::lock_guard lock(mutex_);
      system_version = system_version_;
    }
    const std::string* minimum = info->get_string("MinimumOSVersion");
    // Skipped when either version is unset. An equal version is accepted: a minimum of "17.0"
    // installs on "17".
    if (!system_version.empty() && minimum && version_newer(*minimum, system_version)) {
      return {plist::Dict{
          {"Error", plist::Value("DeviceOSVersionTooLow")},
          {"ErrorDescription",
           plist::Value("The system version is lower than the minimum OS version specified for "
                        "bundle at path " +
                        *path)}}};
    }
    std::vector<plist::Dict> out;
    bool locks = false;
    {
      std::lock_guard lock(mutex_);
      locks = lock_mid_install_;
    }
    for (std::int64_t p : {5, 40, 90}) {
      out.push_back(plist::Dict{{"PercentComplete", plist::Value(p)},
                                {"Status", plist::Value("CopyingFile")}});
      // Returns in the first round, so the client gets 5 percent and then the error, and neither
      // the copy nor the app table is touched.
      if (locks) {
        // Nothing is installed; the phone names the reason and stops.
        out.push_back(plist::Dict{{"Error", plist::Value("DeviceLocked")},
                                  {"ErrorDescription", plist::Value("Device is locked")}});
        return out;
      }
    }
    std::filesystem::path keep;
    {
      std::lock_guard lock(mutex_);
      keep = keep_dir_;
    }
    if (!keep.empty()) {
      const auto copy = keep / *bundle_id;
      // The old copy goes first, because a recursive copy into an existing folder would merge with
      // it and leave files the new app no longer has. Only the parent is created here; the copy
      // makes the app's own folder.
      std::filesystem::remove_all(copy, ec);
      std::filesystem::create_directories(keep, ec);
      std::filesystem::copy(
          app, copy,
          std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks,
          ec);
      // A failed copy is reported to the test, but the install still completes.
      if (ec) violation("could not keep the installed app: " + ec.message());
    }
    plist::Dict listed{{"CFBundleIdentifier", plist::Value(*bundle_id)},
                       {"Path", plist::Value(*path)}};
    if (const plist::Value* version = info->find("CFBundleVersion"))
      listed.set("CFBundleVersion", *version);
    {
      std::lock_guard lock(mutex_);
      // Reuses the whole earlier entry, so its other keys stay as they were along with the
      // version. An app not listed before gets version "0".
      if (listing_ == Listing::OlderVersionKept) {
        const plist::Value* before = apps_.find(*bundle_id);
        if (before && before->dict()) {
          listed = *before->dict();
        } else {
          listed.set("CFBundleVersion", plist::Value("0"));
        }
      }
      // A positive value is the number of Lookups still to miss, and a negative one means never
      // listed.
      if (listing_ == Listing::FromSecondLookup) hidden_[*bundle_id] = 1;
      if (listing_ == Listing::Never) hidden_[*bundle_id] = -1;
      apps_.set(*bundle_id, plist::Value(std::move(listed)));
    }
    out.push_back(plist::Dict{{"Status", plist::Value("Complete")}});
    return out;
  }
  // The empty list makes serve close the connection.
  violation("unknown command " + *command);
  return {};
}

std::vector<std::vector<std::string>> FakeInstallProxy::lookups() const {
  std::lock_guard lock(mutex_);
  return lookups_;
}

}  // namespace zovazizor::fakes
