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

// The same entries with the schema name left out of the match: gnome-keyring
// cannot match that name on the items of a keyring still locked as it was
// read from disk (the login keyring after an automatic login), so there a
// search that names it finds nothing, and no unlock prompt is shown.
const SecretSchema kAnySchema = {
    kSecretSchemaName,
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
};

// libsecret answers a lookup whose only match sits in a locked collection
// that it could not unlock (no prompt, or the prompt dismissed) exactly like
// "no match", and its clear skips locked items silently. After such an answer
// this looks again by service and user alone, unlocking what it finds through
// the desktop's prompt (which may wait): an item still locked means the entry
// exists but could not be reached; true when an item of ours is open now, for
// the caller to read or clear again.
// Without a user, every entry of the service is looked for.
// After a lookup, an item that the search naming the schema finds was
// already offered to the prompt (dismissed, or no prompt could show): it is
// not offered again, so one call never raises the prompt twice. A clear
// offers nothing to the prompt (it skips locked items), so after one
// (`offered` false) that search unlocks too: a removal asks for the keyring
// as a read does, instead of leaving the secret behind.
Result<bool> ours_after_unlock(const std::string& service, const std::string* user, bool offered) {
  GError* error = nullptr;
  const auto search = [&](const SecretSchema* schema, SecretSearchFlags flags) {
    return user ? secret_password_search_sync(schema, flags, nullptr, &error, "service",
                                              service.c_str(), "user", user->c_str(), nullptr)
                : secret_password_search_sync(schema, flags, nullptr, &error, "service",
                                              service.c_str(), nullptr);
  };
  GList* items = search(
      &kSchema, offered ? SECRET_SEARCH_ALL
                        : static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK));
  if (error) {
    g_list_free_full(items, g_object_unref);
    return fail(from_gerror(error));
  }
  if (!items)
    items = search(&kAnySchema,
                   static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK));
  bool locked = false;
  bool ours = false;
  for (GList* i = items; i; i = i->next) {
    auto* item = static_cast<SecretRetrievable*>(i->data);
    if (SECRET_IS_ITEM(item) && secret_item_get_locked(SECRET_ITEM(item))) {
      locked = true;
      continue;
    }
    // Another program's item with the same values is not ours to read.
    if (GHashTable* attributes = secret_retrievable_get_attributes(item)) {
      const auto* schema = static_cast<const char*>(g_hash_table_lookup(attributes, "xdg:schema"));
      ours = ours || (schema && std::string_view(schema) == kSecretSchemaName);
      g_hash_table_unref(attributes);
    }
  }
  g_list_free_full(items, g_object_unref);
  if (error) return fail(from_gerror(error));
  if (locked) {
    return fail(
        CredentialError{"the keyring that holds this entry is locked and was not unlocked"});
  }
  return ours;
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
    if (!ZV_TRY(ours_after_unlock(s, &u, true))) return std::nullopt;
    value.reset(secret_password_lookup_binary_sync(&kSchema, nullptr, &error, "service", s.c_str(),
                                                   "user", u.c_str(), nullptr));
    if (error) return fail(from_gerror(error));
    if (!value) return std::nullopt;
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
  if (!ZV_TRY(ours_after_unlock(s, &u, false))) return {};
  secret_password_clear_sync(&kSchema, nullptr, &error, "service", s.c_str(), "user", u.c_str(),
                             nullptr);
  if (error) return fail(from_gerror(error));
  return {};
}

Status LibsecretStore::remove_service(std::string_view service) {
  // Any user name passes the check: only the service is matched.
  ZV_TRY(rules::check_entry(service, "any"));
  const std::string s(service);
  GError* error = nullptr;
  // Matching on the service alone clears every item of it.
  secret_password_clear_sync(&kSchema, nullptr, &error, "service", s.c_str(), nullptr);
  if (error) return fail(from_gerror(error));
  if (!ZV_TRY(ours_after_unlock(s, nullptr, false))) return {};
  secret_password_clear_sync(&kSchema, nullptr, &error, "service", s.c_str(), nullptr);
  if (error) return fail(from_gerror(error));
  return {};
}

}  // namespace zovazizor::platform
