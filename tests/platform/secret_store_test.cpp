// One behaviour contract for every SecretStore, run against the in-memory
// store always and against the real Secret Service only inside the private
// keyring that run_with_keyring.sh starts (ZV_REAL_KEYRING=1).
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <utility>

#include "platform/keyring_lane.hpp"
#include "platform/libsecret_store.hpp"
#include "platform/memory_secret_store.hpp"

namespace zovazizor::platform {
namespace {

using Bytes = std::vector<uint8_t>;

bool real_keyring_enabled() {
  const char* v = std::getenv("ZV_REAL_KEYRING");
  return v && std::string_view(v) == "1";
}

struct StoreKind {
  std::string name;
  std::function<SecretStorePtr()> make;
  bool needs_real_keyring = false;
};

void PrintTo(const StoreKind& kind, std::ostream* os) {
  *os << kind.name;
}

class SecretStoreContract : public ::testing::TestWithParam<StoreKind> {
 protected:
  void SetUp() override {
    if (GetParam().needs_real_keyring && !real_keyring_enabled())
      GTEST_SKIP() << "needs the private keyring of run_with_keyring.sh";
    store_ = GetParam().make();
    // A fresh service per test keeps tests apart even in a shared keyring.
    std::random_device rd;
    service_ = "zv.test." + std::to_string(rd()) + std::to_string(rd());
  }
  void TearDown() override {
    if (!store_) return;
    for (const char* user : {"alpha", "beta", "key"}) (void)store_->remove(service_, user);
  }

  const CredentialError* credential_error(const ErrorChain& e) { return e.find<CredentialError>(); }

  SecretStorePtr store_;
  std::string service_;
};

TEST_P(SecretStoreContract, MissingEntryIsAbsentAndRemovesAsSuccess) {
  auto text = store_->get_text(service_, "alpha");
  ASSERT_TRUE(text) << text.error().full_text();
  EXPECT_FALSE(*text);
  auto bytes = store_->get_bytes(service_, "alpha");
  ASSERT_TRUE(bytes) << bytes.error().full_text();
  EXPECT_FALSE(*bytes);
  EXPECT_TRUE(store_->remove(service_, "alpha"));
  EXPECT_TRUE(store_->remove(service_, "alpha"));
}

TEST_P(SecretStoreContract, TextRoundTripsAndIsReplaced) {
  // Non-ASCII, spaces and an empty value all come back byte for byte.
  for (std::string value : {"p4ss w0rd", "Grüße, 密码 🔑", ""}) {
    ASSERT_TRUE(store_->set_text(service_, "alpha", value));
    auto got = store_->get_text(service_, "alpha");
    ASSERT_TRUE(got) << got.error().full_text();
    ASSERT_TRUE(*got) << "value " << value;
    EXPECT_EQ(**got, value);
  }
}

TEST_P(SecretStoreContract, BytesRoundTripExactlyIncludingNulAndHighBytes) {
  Bytes all(256);
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i);
  Bytes big(8192);
  std::mt19937 rng(7);
  for (auto& b : big) b = static_cast<uint8_t>(rng());
  for (const Bytes& value : {all, big, Bytes{0, 0, 0}, Bytes{}}) {
    ASSERT_TRUE(store_->set_bytes(service_, "key", value));
    auto got = store_->get_bytes(service_, "key");
    ASSERT_TRUE(got) << got.error().full_text();
    ASSERT_TRUE(*got);
    EXPECT_EQ(**got, value);
  }
}

TEST_P(SecretStoreContract, EntriesAreKeyedByServiceAndUser) {
  const std::string other = service_ + ".other";
  ASSERT_TRUE(store_->set_text(service_, "alpha", "one"));
  ASSERT_TRUE(store_->set_text(service_, "beta", "two"));
  ASSERT_TRUE(store_->set_text(other, "alpha", "three"));
  EXPECT_EQ(store_->get_text(service_, "alpha").value(), "one");
  EXPECT_EQ(store_->get_text(service_, "beta").value(), "two");
  EXPECT_EQ(store_->get_text(other, "alpha").value(), "three");

  ASSERT_TRUE(store_->remove(service_, "alpha"));
  EXPECT_EQ(store_->get_text(service_, "alpha").value(), std::nullopt);
  EXPECT_EQ(store_->get_text(service_, "beta").value(), "two");
  EXPECT_EQ(store_->get_text(other, "alpha").value(), "three");
  ASSERT_TRUE(store_->remove(other, "alpha"));
}

TEST_P(SecretStoreContract, RemovingAServiceTakesEveryUserOfItAndNothingElse) {
  const std::string other = service_ + ".other";
  ASSERT_TRUE(store_->set_text(service_, "alpha", "one"));
  ASSERT_TRUE(store_->set_bytes(service_, "key", Bytes{1, 2}));
  ASSERT_TRUE(store_->set_text(other, "alpha", "three"));

  ASSERT_TRUE(store_->remove_service(service_));
  EXPECT_EQ(store_->get_text(service_, "alpha").value(), std::nullopt);
  EXPECT_EQ(store_->get_bytes(service_, "key").value(), std::nullopt);
  EXPECT_EQ(store_->get_text(other, "alpha").value(), "three");
  // Nothing left to remove is success too.
  EXPECT_TRUE(store_->remove_service(service_));
  ASSERT_TRUE(store_->remove(other, "alpha"));
}

TEST_P(SecretStoreContract, TextEntryReadsAsItsUtf8Bytes) {
  ASSERT_TRUE(store_->set_text(service_, "alpha", "é"));
  EXPECT_EQ(store_->get_bytes(service_, "alpha").value(), (Bytes{0xc3, 0xa9}));
}

TEST_P(SecretStoreContract, BytesThatAreNotTextFailATextReadInsteadOfReadingAbsent) {
  // A lone continuation byte, an overlong "/", a UTF-16 surrogate, and a NUL.
  const Bytes cases[] = {{'a', 0x80}, {0xc0, 0xaf}, {0xed, 0xa0, 0x80}, {'a', 0, 'b'}};
  for (const Bytes& value : cases) {
    ASSERT_TRUE(store_->set_bytes(service_, "key", value));
    auto got = store_->get_text(service_, "key");
    ASSERT_FALSE(got) << "bytes read as text";
    const auto* e = credential_error(got.error());
    ASSERT_NE(e, nullptr) << got.error().full_text();
    EXPECT_EQ(e->message, "data is not valid text");
    // The bytes are still there, unchanged.
    EXPECT_EQ(store_->get_bytes(service_, "key").value(), value);
  }
}

TEST_P(SecretStoreContract, InvalidNamesAndTextAreRefusedWithoutWriting) {
  const std::string bad_utf8 = "a\xff";
  const std::string with_nul("a\0b", 3);
  struct Case {
    std::string service, user;
  };
  const Case cases[] = {{"", "alpha"},        {service_, ""},      {bad_utf8, "alpha"},
                        {service_, bad_utf8}, {with_nul, "alpha"}, {service_, with_nul}};
  const Bytes one{1};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.service) + " / " + ::testing::PrintToString(c.user));
    auto set = store_->set_text(c.service, c.user, "x");
    ASSERT_FALSE(set);
    EXPECT_NE(credential_error(set.error()), nullptr);
    EXPECT_FALSE(store_->set_bytes(c.service, c.user, one));
    EXPECT_FALSE(store_->get_text(c.service, c.user));
    EXPECT_FALSE(store_->get_bytes(c.service, c.user));
    EXPECT_FALSE(store_->remove(c.service, c.user));
  }
  // A text value that is not UTF-8 is refused rather than stored as text it
  // could never be read back as.
  auto set = store_->set_text(service_, "alpha", bad_utf8);
  ASSERT_FALSE(set);
  EXPECT_NE(credential_error(set.error()), nullptr);
  EXPECT_EQ(store_->get_bytes(service_, "alpha").value(), std::nullopt);
}

TEST_P(SecretStoreContract, ConcurrentCallersEachSeeTheirOwnEntries) {
  constexpr int kThreads = 4, kRounds = 10;
  std::atomic<int> failures = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string user = "thread" + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        const std::string value = user + ":" + std::to_string(i);
        if (!store_->set_text(service_, user, value)) ++failures;
        auto got = store_->get_text(service_, user);
        if (!got || *got != value) ++failures;
      }
      if (!store_->remove(service_, user)) ++failures;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
}

INSTANTIATE_TEST_SUITE_P(MemorySecretStore, SecretStoreContract,
                         ::testing::Values(StoreKind{
                             "memory", [] { return std::make_shared<MemorySecretStore>(); }}),
                         [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(LibsecretStore, SecretStoreContract,
                         ::testing::Values(StoreKind{
                             "libsecret", [] { return std::make_shared<LibsecretStore>(); }, true}),
                         [](const auto& info) { return info.param.name; });

TEST(MemorySecretStore, FailureSwitchFailsEveryCallAndKeepsEntries) {
  MemorySecretStore store;
  ASSERT_TRUE(store.set_text("svc", "user", "kept"));
  store.fail_all("store is locked");
  const Bytes one{1};
  std::vector<ErrorChain> errors;
  if (auto r = store.set_text("svc", "user", "new"); !r) errors.push_back(r.error());
  if (auto r = store.get_text("svc", "user"); !r) errors.push_back(r.error());
  if (auto r = store.set_bytes("svc", "user", one); !r) errors.push_back(r.error());
  if (auto r = store.get_bytes("svc", "missing"); !r) errors.push_back(r.error());
  if (auto r = store.remove("svc", "user"); !r) errors.push_back(r.error());
  ASSERT_EQ(errors.size(), 5u);
  for (const auto& e : errors) {
    const auto* ce = e.find<CredentialError>();
    ASSERT_NE(ce, nullptr);
    EXPECT_EQ(ce->message, "store is locked");
  }
  store.fail_all(std::nullopt);
  EXPECT_EQ(store.get_text("svc", "user").value(), "kept");
  EXPECT_EQ(store.calls(), 7u);
}

// The store's own schema, spelled out here as another program would use it.
const SecretSchema& ours_schema() {
  static const SecretSchema schema = {kSecretSchemaName,
                                      SECRET_SCHEMA_NONE,
                                      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}}};
  return schema;
}

// The real store through the standard text lookup of another client: what we
// write as text is an ordinary text/plain secret with our schema and label.
TEST(LibsecretStoreInterop, TextEntryIsAPlainTextSecretWithLabel) {
  if (!real_keyring_enabled()) GTEST_SKIP() << "needs the private keyring of run_with_keyring.sh";
  LibsecretStore store;
  const std::string service = "zv.interop." + std::to_string(std::random_device{}());
  // The second write replaces the first item rather than adding another.
  ASSERT_TRUE(store.set_text(service, "someone@example.com", "old"));
  ASSERT_TRUE(store.set_text(service, "someone@example.com", "hunter2"));

  const SecretSchema& schema = ours_schema();
  GError* error = nullptr;
  gchar* password = secret_password_lookup_sync(
      &schema, nullptr, &error, "service", service.c_str(), "user", "someone@example.com", nullptr);
  ASSERT_EQ(error, nullptr) << error->message;
  ASSERT_NE(password, nullptr);
  EXPECT_STREQ(password, "hunter2");
  secret_password_free(password);

  // Straight from the Secret Service's D-Bus interface: one item, our label.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  ASSERT_NE(bus, nullptr) << error->message;
  GVariantBuilder attributes;
  g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&attributes, "{ss}", "xdg:schema", kSecretSchemaName);
  g_variant_builder_add(&attributes, "{ss}", "service", service.c_str());
  GVariant* found = g_dbus_connection_call_sync(
      bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
      "SearchItems", g_variant_new("(a{ss})", &attributes), G_VARIANT_TYPE("(aoao)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  ASSERT_NE(found, nullptr) << error->message;
  GVariantIter* unlocked = nullptr;
  GVariantIter* locked = nullptr;
  g_variant_get(found, "(aoao)", &unlocked, &locked);
  ASSERT_EQ(g_variant_iter_n_children(unlocked) + g_variant_iter_n_children(locked), 1u);
  const gchar* path = nullptr;
  ASSERT_TRUE(g_variant_iter_next(unlocked, "&o", &path));
  GVariant* label = g_dbus_connection_call_sync(
      bus, "org.freedesktop.secrets", path, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.freedesktop.Secret.Item", "Label"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  ASSERT_NE(label, nullptr) << error->message;
  GVariant* label_value = nullptr;
  g_variant_get(label, "(v)", &label_value);
  EXPECT_STREQ(g_variant_get_string(label_value, nullptr),
               (service + " someone@example.com").c_str());
  g_variant_unref(label_value);
  g_variant_unref(label);
  g_variant_iter_free(unlocked);
  g_variant_iter_free(locked);
  g_variant_unref(found);
  g_object_unref(bus);

  EXPECT_TRUE(store.remove(service, "someone@example.com"));
  EXPECT_EQ(store.get_text(service, "someone@example.com").value(), std::nullopt);
}

// Another program's item with the same attribute values under another schema
// is neither read nor deleted by us.
TEST(LibsecretStoreInterop, ItemsOfOtherSchemasAreLeftAlone) {
  if (!real_keyring_enabled()) GTEST_SKIP() << "needs the private keyring of run_with_keyring.sh";
  const SecretSchema foreign = {"org.example.Other",
                                SECRET_SCHEMA_NONE,
                                {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                 {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                 {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}}};
  const std::string service = "zv.foreign." + std::to_string(std::random_device{}());
  GError* error = nullptr;
  ASSERT_TRUE(secret_password_store_sync(&foreign, SECRET_COLLECTION_DEFAULT, "foreign", "theirs",
                                         nullptr, &error, "service", service.c_str(), "user",
                                         "alpha", nullptr));
  LibsecretStore store;
  EXPECT_EQ(store.get_text(service, "alpha").value(), std::nullopt);
  EXPECT_TRUE(store.remove(service, "alpha"));
  gchar* theirs = secret_password_lookup_sync(&foreign, nullptr, &error, "service", service.c_str(),
                                              "user", "alpha", nullptr);
  ASSERT_NE(theirs, nullptr);
  EXPECT_STREQ(theirs, "theirs");
  secret_password_free(theirs);
  secret_password_clear_sync(&foreign, nullptr, nullptr, "service", service.c_str(), nullptr);
}

// An entry in a locked collection that cannot be unlocked (here: no prompt
// can be shown) is "could not look", not "nothing saved": reading it must not
// make a caller create a fresh identity, and deleting it must not report a
// reset as done while the secret stays behind. Locks the default collection,
// so it runs in a keyring of its own (see tests/CMakeLists.txt).
TEST(LockedKeyring, LockedEntryFailsReadsAndDeletesInsteadOfReadingAbsent) {
  if (!real_keyring_enabled()) GTEST_SKIP() << "needs the private keyring of run_with_keyring.sh";
  LibsecretStore store;
  const std::string service = "zv.locked." + std::to_string(std::random_device{}());
  ASSERT_TRUE(store.set_text(service, "alpha", "secret"));
  ASSERT_TRUE(store.set_bytes(service, "beta", Bytes{1, 2, 3}));

  GError* error = nullptr;
  SecretService* service_proxy =
      secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
  ASSERT_NE(service_proxy, nullptr) << error->message;
  SecretCollection* collection = secret_collection_for_alias_sync(
      service_proxy, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_NE(collection, nullptr) << (error ? error->message : "no default collection");
  GList* objects = g_list_append(nullptr, collection);
  ASSERT_EQ(secret_service_lock_sync(service_proxy, objects, nullptr, nullptr, &error), 1)
      << (error ? error->message : "");
  g_list_free(objects);

  auto text = store.get_text(service, "alpha");
  ASSERT_FALSE(text) << "a locked entry read as " << (text->has_value() ? "a value" : "absent");
  EXPECT_NE(text.error().find<CredentialError>(), nullptr) << text.error().full_text();
  auto bytes = store.get_bytes(service, "beta");
  ASSERT_FALSE(bytes);
  EXPECT_NE(bytes.error().find<CredentialError>(), nullptr);
  auto removed = store.remove(service, "alpha");
  ASSERT_FALSE(removed) << "deleting a locked entry reported success";
  EXPECT_NE(removed.error().find<CredentialError>(), nullptr);

  // A name with no entry at all stays absent, locked collection or not.
  EXPECT_EQ(store.get_text(service, "nobody").value(), std::nullopt);
  EXPECT_TRUE(store.remove(service, "nobody"));

  // Through the lane the program uses: the removal is not confirmed, so it
  // stays pending for the next time the keyring answers.
  {
    auto lane = make_keyring_lane(std::make_shared<LibsecretStore>());
    auto answer = std::make_shared<std::promise<Status>>();
    auto got = answer->get_future();
    lane->remove(service, "alpha", [answer](Status s) { answer->set_value(std::move(s)); });
    ASSERT_EQ(got.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_FALSE(got.get()) << "the lane reported a removal on a locked keyring as done";
    EXPECT_EQ(lane->pending_removals(),
              (std::vector<PendingRemoval>{{service, std::string("alpha")}}));
  }

  g_object_unref(collection);
  g_object_unref(service_proxy);
}

// The login keyring after an automatic login: locked as gnome-keyring read it
// from disk, where it matches fewer attributes than on an open keyring. An
// entry it holds still reads as one that could not be reached, never as
// absent (which would make the program forget or replace it).
TEST(KeyringLockedFromDisk, EntriesReadAsLockedNotAbsent) {
  const char* phase = std::getenv("ZV_KEYRING_PHASE");
  if (!real_keyring_enabled() || !phase)
    GTEST_SKIP() << "needs the keyring of run_with_keyring.sh --relocked";
  LibsecretStore store;
  const std::string service = "zv.from-disk";
  if (std::string_view(phase) == "open") {
    ASSERT_TRUE(store.set_text(service, "alpha", "secret"));
    ASSERT_TRUE(store.set_bytes(service, "beta", Bytes{1, 2, 3}));
    ASSERT_TRUE(store.set_text(service + ".all", "gamma", "secret"));
    return;
  }
  auto text = store.get_text(service, "alpha");
  ASSERT_FALSE(text) << "an entry of the locked keyring read as "
                     << (text->has_value() ? "a value" : "absent");
  EXPECT_NE(text.error().find<CredentialError>(), nullptr) << text.error().full_text();
  auto bytes = store.get_bytes(service, "beta");
  ASSERT_FALSE(bytes) << "an entry of the locked keyring read as "
                      << (bytes->has_value() ? "a value" : "absent");
  auto removed = store.remove(service, "alpha");
  EXPECT_FALSE(removed) << "deleting an entry of the locked keyring reported success";
  EXPECT_FALSE(store.remove_service(service + ".all"))
      << "forgetting a service of the locked keyring reported success";
  EXPECT_EQ(store.get_text(service, "nobody").value(), std::nullopt);
}

// Many callers at once against the real keyring, every kind of call mixed:
// the store runs them side by side (nothing serialises them), so this is what
// shows libsecret's synchronous calls keep each caller's answer its own.
TEST(LibsecretStore, ManyCallersAtOnceGetTheirOwnAnswers) {
  if (!real_keyring_enabled()) GTEST_SKIP() << "needs the private keyring of run_with_keyring.sh";
  LibsecretStore store;
  const std::string service = "zv.many." + std::to_string(std::random_device{}());
  constexpr int kThreads = 8, kRounds = 12;
  std::atomic<int> failures = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string user = "caller" + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        const std::string value = user + ":" + std::to_string(i);
        const Bytes bytes = {uint8_t(t), 0, uint8_t(i), 0xff};
        if (!store.set_text(service, user, value)) ++failures;
        if (auto got = store.get_text(service, user); !got || *got != value) ++failures;
        if (!store.set_bytes(service, user + "b", bytes)) ++failures;
        if (auto got = store.get_bytes(service, user + "b"); !got || *got != bytes) ++failures;
        if (!store.remove(service, user + "b")) ++failures;
        if (auto got = store.get_bytes(service, user + "b"); !got || got->has_value()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  EXPECT_TRUE(store.remove_service(service));
  EXPECT_EQ(store.get_text(service, "caller0").value(), std::nullopt);
}

// The unlock prompt of a locked keyring, shown by the desktop's real prompter
// on a display where nobody answers it: the call that raised it waits, and
// the calls that can be answered meanwhile are. Runs with a display and its
// own keyring (see tests/CMakeLists.txt).
TEST(PromptingKeyring, ACallWaitingOnTheUnlockPromptHoldsNoOtherCall) {
  if (!real_keyring_enabled() || !std::getenv("DISPLAY"))
    GTEST_SKIP() << "needs the private keyring of run_with_keyring.sh and a display";
  LibsecretStore store;
  const std::string service = "zv.prompt." + std::to_string(std::random_device{}());
  ASSERT_TRUE(store.set_text(service, "locked", "behind the prompt"));

  // An entry of the session collection, which is never locked.
  const SecretSchema& schema = ours_schema();
  GError* error = nullptr;
  ASSERT_TRUE(secret_password_store_sync(&schema, SECRET_COLLECTION_SESSION, "open", "open value",
                                         nullptr, &error, "service", service.c_str(), "user",
                                         "open", nullptr))
      << (error ? error->message : "");

  SecretService* proxy = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
  ASSERT_NE(proxy, nullptr) << error->message;
  SecretCollection* login = secret_collection_for_alias_sync(
      proxy, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_NE(login, nullptr) << (error ? error->message : "no default collection");
  GList* objects = g_list_append(nullptr, login);
  ASSERT_EQ(secret_service_lock_sync(proxy, objects, nullptr, nullptr, &error), 1)
      << (error ? error->message : "");
  g_list_free(objects);

  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  ASSERT_NE(bus, nullptr) << error->message;
  const auto prompter_pid = [&]() -> std::optional<guint32> {
    GVariant* pid = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetConnectionUnixProcessID", g_variant_new("(s)", "org.gnome.keyring.SystemPrompter"),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (!pid) return std::nullopt;
    guint32 value = 0;
    g_variant_get(pid, "(u)", &value);
    g_variant_unref(pid);
    return value;
  };

  // Each of these raises the prompt and waits on it.
  const std::pair<const char*, std::function<bool()>> waiting[] = {
      {"a read", [&] { return store.get_text(service, "locked").has_value(); }},
      {"a write", [&] { return store.set_text(service, "new", "value").has_value(); }},
      // A removal asks for the keyring as a read does: skipping the locked
      // item would leave the secret behind.
      {"a removal", [&] { return store.remove(service, "locked").has_value(); }},
  };
  for (const auto& [what, call] : waiting) {
    SCOPED_TRACE(what);
    auto waiter = std::async(std::launch::async, call);
    std::optional<guint32> pid;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!(pid = prompter_pid()) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(pid) << "the prompter never came up";
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
        << "the call did not wait on the prompt";

    // The calls the keyring can answer without the prompt are answered.
    std::future<Result<std::optional<std::string>>> open, missing;
    // Whatever the checks below find, the prompt ends with the round, so
    // that no call is left waiting on it.
    struct EndPrompt {
      std::optional<guint32>& pid;
      ~EndPrompt() {
        if (pid) ::kill(static_cast<pid_t>(*pid), SIGTERM);
      }
    } end_prompt{pid};
    open = std::async(std::launch::async, [&] { return store.get_text(service, "open"); });
    missing = std::async(std::launch::async, [&] { return store.get_text(service, "nobody"); });
    ASSERT_EQ(open.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "a read of an open entry waits behind the prompt";
    EXPECT_EQ(open.get().value(), "open value");
    ASSERT_EQ(missing.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "a read of a missing entry waits behind the prompt";
    EXPECT_EQ(missing.get().value(), std::nullopt);

    // The prompter goes away unanswered: the waiting call ends, not with
    // what it asked for.
    ASSERT_EQ(::kill(static_cast<pid_t>(*std::exchange(pid, std::nullopt)), SIGTERM), 0);
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_FALSE(waiter.get());
    const auto gone = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (prompter_pid() && std::chrono::steady_clock::now() < gone)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  g_object_unref(bus);
  g_object_unref(login);
  g_object_unref(proxy);
}

// With no session bus at all the store reports an error, never "no entry".
TEST(SecretServiceWithoutBus, ReportsCredentialErrorNotAbsent) {
  // Inside the private keyring run a bus is up and may already be connected.
  if (real_keyring_enabled()) GTEST_SKIP() << "runs only outside the private keyring";
  const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string saved = old ? old : "";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/zv-no-bus", 1);
  LibsecretStore store;
  auto got = store.get_text("zv.test.nobus", "alpha");
  auto set = store.set_text("zv.test.nobus", "alpha", "x");
  auto removed = store.remove("zv.test.nobus", "alpha");
  if (old)
    ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  else
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().find<CredentialError>(), nullptr) << got.error().full_text();
  EXPECT_FALSE(set);
  EXPECT_FALSE(removed);
}

}  // namespace
}  // namespace zovazizor::platform
