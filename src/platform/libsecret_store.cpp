#include "platform/libsecret_store.hpp"

#include <libsecret/secret.h>

#include <memory>

namespace zovazizor::platform {

namespace rules = secret_store_rules;

namespace {

const SecretSchema kSchema = {
    kSecretSchemaName,
    SECRET_SCHEMA_NONE,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
};

// No lock around the calls: a call may wait on the desktop's unlock prompt
// for as long as nobody answers it, and one that can be answered (an entry in
// an open collection, a missing entry) must not wait behind it. libsecret's
// synchronous calls may run side by side: each runs its own main context on
// its own thread over the shared, thread-safe D-Bus connection.

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};

ErrorChain from_gerror(GError* raw) {
  std::unique_ptr<GError, ErrorFree> e(raw);
  std::string message =
      e && e->message && *e->message ? e->message : "unknown Secret Service error";
  return ErrorChain::of(CredentialError{std::move(message)});
}

// libsecret answers a lookup whose only match sits in a locked collection
// that it could not unlock (no prompt, or the prompt dismissed) exactly like
// "no match", and its clear skips locked items silently. After such an answer
// this looks again with the locked items included (and no prompt): a match
// means the entry exists but could not be reached.
Status check_not_locked(const std::string& service, const std::string& user) {
  GError* error = nullptr;
  GList* items =
      secret_password_search_sync(&kSchema, SECRET_SEARCH_ALL, nullptr, &error, "service",
                                  service.c_str(), "user", user.c_str(), nullptr);
  const bool found = items != nullptr;
  g_list_free_full(items, g_object_unref);
  if (error) return fail(from_gerror(error));
  if (found) {
    return fail(
        CredentialError{"the keyring that holds this entry is locked and was not unlocked"});
  }
  return {};
}

Status store(std::string_view service, std::string_view user, const void* data, size_t size,
             const char* content_type) {
  ZV_TRY(rules::check_entry(service, user));
  const std::string s(service), u(user);
  const std::string label = s + " " + u;
  std::unique_ptr<SecretValue, ValueUnref> value(
      secret_value_new(static_cast<const gchar*>(data), static_cast<gssize>(size), content_type));
  GError* error = nullptr;
  // Storing with the same attributes replaces the earlier item.
  const gboolean ok = secret_password_store_binary_sync(
      &kSchema, SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(), nullptr, &error, "service",
      s.c_str(), "user", u.c_str(), nullptr);
  if (error || !ok) return fail(from_gerror(error));
  return {};
}

Result<std::optional<std::vector<uint8_t>>> lookup(std::string_view service,
                                                   std::string_view user) {
  ZV_TRY(rules::check_entry(service, user));
  const std::string s(service), u(user);
  GError* error = nullptr;
  std::unique_ptr<SecretValue, ValueUnref> value(secret_password_lookup_binary_sync(
      &kSchema, nullptr, &error, "service", s.c_str(), "user", u.c_str(), nullptr));
  if (error) return fail(from_gerror(error));
  if (!value) {
    ZV_TRY(check_not_locked(s, u));
    return std::nullopt;
  }
  gsize length = 0;
  const gchar* data = secret_value_get(value.get(), &length);
  const auto* bytes = reinterpret_cast<const uint8_t*>(data);
  return std::vector<uint8_t>(bytes, bytes + length);
}

}  // namespace

Status LibsecretStore::set_text(std::string_view service, std::string_view user,
                                std::string_view text) {
  if (!rules::is_valid_text(text)) return fail(rules::invalid_text_value_error());
  return store(service, user, text.data(), text.size(), "text/plain");
}

Result<std::optional<std::string>> LibsecretStore::get_text(std::string_view service,
                                                            std::string_view user) {
  // Read as bytes: libsecret's own text lookup reports a value that is not
  // text the same way as a missing one, which would hide a damaged entry.
  auto bytes = ZV_TRY(lookup(service, user));
  if (!bytes) return std::nullopt;
  if (!rules::is_valid_text(*bytes)) return fail(rules::not_text_error());
  return std::string(bytes->begin(), bytes->end());
}

Status LibsecretStore::set_bytes(std::string_view service, std::string_view user,
                                 std::span<const uint8_t> bytes) {
  return store(service, user, bytes.data(), bytes.size(), "application/octet-stream");
}

Result<std::optional<std::vector<uint8_t>>> LibsecretStore::get_bytes(std::string_view service,
                                                                      std::string_view user) {
  return lookup(service, user);
}

Status LibsecretStore::remove(std::string_view service, std::string_view user) {
  ZV_TRY(rules::check_entry(service, user));
  const std::string s(service), u(user);
  GError* error = nullptr;
  // FALSE without an error means nothing matched (or only locked items did,
  // which the check below tells apart).
  secret_password_clear_sync(&kSchema, nullptr, &error, "service", s.c_str(), "user", u.c_str(),
                             nullptr);
  if (error) return fail(from_gerror(error));
  return check_not_locked(s, u);
}

Status LibsecretStore::remove_service(std::string_view service) {
  // Any user name passes the check: only the service is matched.
  ZV_TRY(rules::check_entry(service, "any"));
  const std::string s(service);
  GError* error = nullptr;
  // Matching on the service alone clears every item of it.
  secret_password_clear_sync(&kSchema, nullptr, &error, "service", s.c_str(), nullptr);
  if (error) return fail(from_gerror(error));
  return {};
}

}  // namespace zovazizor::platform
