/*
 * Checks a key-value storage laid over a secret store, and the service names made from server
 * addresses. The fixture shares one in-memory store between the storage and the assertions, so a
 * test can look at the entries themselves or make the store refuse its calls. Results of reads
 * have two layers: the outer one fails on an error, and the inner optional is empty for an absent
 * key. The two-server test joins both halves, using the derived names to keep equal keys apart in
 * one store.
 */
#include "signin/credential_storage.hpp"

#include <gtest/gtest.h>

#include "fakes/co_run.hpp"
#include "platform/memory_secret_store.hpp"

namespace zovazizor::signin {
namespace {

using Bytes = std::vector<uint8_t>;

// store_ must be declared before storage_, whose initializer takes it.
class KeyringStorageTest : public ::testing::Test {
 protected:
  std::shared_ptr<platform::MemorySecretStore> store_ =
      std::make_shared<platform::MemorySecretStore>();
  KeyringStorage storage_{"one.tolvo.zovazizor", store_};
};

TEST_F(KeyringStorageTest, NeverStoredKeyIsAbsentForTextAndBytes) {
  auto text = fakes::run_now(storage_.retrieve_string("anisette_state"));
  // The outer result is asserted before it is dereferenced: an absent key is a success with
  // nothing in it, not an error.
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, std::nullopt);
  auto data = fakes::run_now(storage_.retrieve_data("anisette_state"));
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, std::nullopt);
}

TEST_F(KeyringStorageTest, DeletingTwiceSucceedsBothTimes) {
  ASSERT_TRUE(fakes::run_now(storage_.store_data("k", Bytes{1, 2, 3})));
  EXPECT_TRUE(fakes::run_now(storage_.delete_entry("k")));
  // Deleting a key that is already gone counts as success, so a caller need not look first.
  EXPECT_TRUE(fakes::run_now(storage_.delete_entry("k")));
  EXPECT_EQ(fakes::run_now(storage_.retrieve_data("k")).value(), std::nullopt);
}

TEST_F(KeyringStorageTest, StoringAgainReplacesTheValue) {
  ASSERT_TRUE(fakes::run_now(storage_.store_string("k", "first")));
  ASSERT_TRUE(fakes::run_now(storage_.store_string("k", "second")));
  EXPECT_EQ(fakes::run_now(storage_.retrieve_string("k")).value(), "second");

  ASSERT_TRUE(fakes::run_now(storage_.store_data("d", Bytes{0, 1, 0xff})));
  ASSERT_TRUE(fakes::run_now(storage_.store_data("d", Bytes{9})));
  EXPECT_EQ(fakes::run_now(storage_.retrieve_data("d")).value(), Bytes{9});
  // Four stores left two entries, one for "k" and one for "d": a second store overwrites instead
  // of adding.
  EXPECT_EQ(store_->size(), 2u);
}

TEST_F(KeyringStorageTest, KeyIsTheUserNameUnderTheFixedService) {
  ASSERT_TRUE(fakes::run_now(storage_.store_string("abc/key", "v")));
  EXPECT_TRUE(store_->contains("one.tolvo.zovazizor", "abc/key"));
  EXPECT_EQ(store_->get_text("one.tolvo.zovazizor", "abc/key").value(), "v");
}

TEST(KeyringStorage, TwoServersKeepSeparateAnisetteStates) {
  // Both storages use this one store, so the service names alone keep the equal keys apart. The
  // first address loses its path and the second keeps its port.
  auto store = std::make_shared<platform::MemorySecretStore>();
  KeyringStorage first(anisette_service_name("https://ani.one.example/v3"), store);
  KeyringStorage second(anisette_service_name("https://ani.two.example:8443"), store);
  ASSERT_TRUE(fakes::run_now(first.store_data("anisette_state", Bytes{1})));
  ASSERT_TRUE(fakes::run_now(second.store_data("anisette_state", Bytes{2})));
  EXPECT_EQ(fakes::run_now(first.retrieve_data("anisette_state")).value(), Bytes{1});
  EXPECT_EQ(fakes::run_now(second.retrieve_data("anisette_state")).value(), Bytes{2});
  ASSERT_TRUE(fakes::run_now(first.delete_entry("anisette_state")));
  EXPECT_EQ(fakes::run_now(first.retrieve_data("anisette_state")).value(), std::nullopt);
  EXPECT_EQ(fakes::run_now(second.retrieve_data("anisette_state")).value(), Bytes{2});
}

TEST_F(KeyringStorageTest, StoreFailuresAreReturnedUnchangedNeverAsAbsent) {
  // Puts a value in place first, so that the last read of this test can tell a finished delete
  // from a key that was never there.
  ASSERT_TRUE(fakes::run_now(storage_.store_string("k", "kept")));
  store_->fail_all("Cannot autolaunch D-Bus without X11 $DISPLAY");
  std::vector<ErrorChain> errors;
  if (auto r = fakes::run_now(storage_.store_string("k", "new")); !r) errors.push_back(r.error());
  if (auto r = fakes::run_now(storage_.retrieve_string("k")); !r) errors.push_back(r.error());
  if (auto r = fakes::run_now(storage_.store_data("k", Bytes{1})); !r) errors.push_back(r.error());
  if (auto r = fakes::run_now(storage_.retrieve_data("missing")); !r) errors.push_back(r.error());
  if (auto r = fakes::run_now(storage_.delete_entry("k")); !r) errors.push_back(r.error());
  // A count of 5 means that no call reported success. The read of "missing" has to fail too, since
  // a store that cannot answer has not shown the key to be absent.
  ASSERT_EQ(errors.size(), 5u);
  for (const auto& e : errors) {
    const auto* ce = e.find<CredentialError>();
    ASSERT_NE(ce, nullptr) << e.full_text();
    EXPECT_EQ(ce->message, "Cannot autolaunch D-Bus without X11 $DISPLAY");
    // Nothing of the key is glued into the error: the caller's own context
    // decides what the failure reads as.
    EXPECT_EQ(e.one_line(), "credential store error: Cannot autolaunch D-Bus without X11 $DISPLAY");
  }
  // The store answers again: the delete it refused is finished first.
  store_->fail_all(std::nullopt);
  EXPECT_EQ(fakes::run_now(storage_.retrieve_string("k")).value(), std::nullopt);
}

TEST_F(KeyringStorageTest, DataThatIsNotTextFailsRetrieveStringInsteadOfReadingAbsent) {
  // The bytes 0xff and 0xfe do not occur in UTF-8, so this value cannot be read as text.
  ASSERT_TRUE(fakes::run_now(storage_.store_data("k", Bytes{0xff, 0xfe, 'a'})));
  auto text = fakes::run_now(storage_.retrieve_string("k"));
  ASSERT_FALSE(text);
  ASSERT_NE(text.error().find<CredentialError>(), nullptr);
  EXPECT_EQ(text.error().find<CredentialError>()->message, "data is not valid text");
}

TEST_F(KeyringStorageTest, InvalidKeyFailsAndWritesNothing) {
  // 0xc3 opens a two-byte UTF-8 sequence, but 0x28 is not a valid second byte.
  const std::string not_utf8 = "\xc3\x28";
  // The last key needs its explicit length of 3; without it the string would end at the zero byte
  // and be the valid key "a".
  for (const std::string& key : {std::string(), not_utf8, std::string("a\0b", 3)}) {
    EXPECT_FALSE(fakes::run_now(storage_.store_string(key, "v")));
    EXPECT_FALSE(fakes::run_now(storage_.store_data(key, Bytes{1})));
    EXPECT_FALSE(fakes::run_now(storage_.retrieve_string(key)));
    EXPECT_FALSE(fakes::run_now(storage_.retrieve_data(key)));
    EXPECT_FALSE(fakes::run_now(storage_.delete_entry(key)));
  }
  EXPECT_EQ(store_->size(), 0u);
}

TEST(AnisetteServiceName, HostPartOfTheServerAddress) {
  struct Case {
    const char* url;
    const char* service;
  };
  const Case cases[] = {
      {"https://ani.example.com", "one.tolvo.zovazizor.anisette.ani.example.com"},
      {"https://ani.example.com/", "one.tolvo.zovazizor.anisette.ani.example.com"},
      // The port stays, the path goes.
      {"https://ani.example.com:6969/v3/client_info",
       "one.tolvo.zovazizor.anisette.ani.example.com:6969"},
      {"wss://user@ani.example.com:443/x",
       "one.tolvo.zovazizor.anisette.wss://user@ani.example.com:443"},
      // The scheme counts: https keeps the bare host, any other stands in front.
      {"HTTPS://ani.example.com", "one.tolvo.zovazizor.anisette.ani.example.com"},
      {"http://ani.example.com", "one.tolvo.zovazizor.anisette.http://ani.example.com"},
      {"HTTP://ani.example.com:80/v3", "one.tolvo.zovazizor.anisette.http://ani.example.com:80"},
      // No "://": everything up to the first "/".
      {"ani.example.com/v3", "one.tolvo.zovazizor.anisette.ani.example.com"},
      {"ani.example.com", "one.tolvo.zovazizor.anisette.ani.example.com"},
      // Only the first "://" marks the scheme; the host ends at the next one.
      {"https://a.example://b.example/c", "one.tolvo.zovazizor.anisette.a.example"},
      {"https://", "one.tolvo.zovazizor.anisette."},
      {"", "one.tolvo.zovazizor.anisette."},
  };
  for (const auto& c : cases) EXPECT_EQ(anisette_service_name(c.url), c.service) << c.url;
}

}  // namespace
}  // namespace zovazizor::signin
