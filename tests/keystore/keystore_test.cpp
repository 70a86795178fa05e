// Run by testing/with-secret-service: with a real Secret Service (a private GNOME keyring), and on
// a session bus where none is running.
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/crypto.h"
#include "base/fs.h"
#include "cloud/device.h"
#include "cloud/pairing.h"
#include "platform/credentials.h"
#include "support/app_fixture.h"
#include "support/standins.h"

using namespace orvane;

namespace {

// getenv gives null for an unset variable, and a std::string must not be built from null. The
// empty result matches neither mode, so the tests skip in a plain run.
std::string mode() {
  const char* m = std::getenv("ORVANE_TEST_SECRET_SERVICE");
  return m ? m : "";
}

// GTEST_SKIP returns from the function it stands in, so this belongs directly in a test body,
// before anything that touches the store.
#define REQUIRE_MODE(m)                               \
  if (mode() != (m))                                  \
  GTEST_SKIP() << "needs testing/with-secret-service" \
               << ((std::string(m) == "none") ? " --bus-only" : "")

// Writes a device file with the pair token in plain text. The values are pasted into the JSON
// without escaping, so id and token must not contain quotes or backslashes.
void write_old_device_file(const std::filesystem::path& home, const std::string& id,
                           const std::string& token) {
  std::filesystem::create_directories(home / ".orvane");
  orvane::testing::write_bytes(
      home / ".orvane" / "device.json",
      R"({"id":")" + id +
          R"(","identity_url":"http://127.0.0.1:9","device_type":"orvane-organizer",)"
          R"("device_name":"n","device_token":"t","paired_at":"p","advertised_tunnel_url":null,)"
          R"("advertised_at":null,"advertised_pair_token":")" +
          token + R"("})");
}

}  // namespace

TEST(SecretService, SetGetDelete) {
  REQUIRE_MODE("keyring");
  // The random part keeps entries left in the keyring by an earlier run from upsetting the first
  // check, which expects nothing there.
  std::string account = "acct-" + random_hex(4);
  EXPECT_FALSE(platform::credential_get("orvane-test", account));
  platform::credential_set("orvane-test", account, "first");
  platform::credential_set("orvane-test", account, "second");
  EXPECT_EQ(platform::credential_get("orvane-test", account), "second");
  EXPECT_FALSE(platform::credential_get("orvane-test", account + "-other"));
  platform::credential_delete("orvane-test", account);
  EXPECT_FALSE(platform::credential_get("orvane-test", account));
  EXPECT_NO_THROW(platform::credential_delete("orvane-test", account));
}

TEST(SecretService, AdvertisedTokenSurvivesARestartOutsideTheFile) {
  REQUIRE_MODE("keyring");
  orvane::testing::TempHome home(true);
  orvane::testing::Standin identity("identity");
  orvane::testing::ScopedEnv id_env("ORVANE_IDENTITY_URL", identity.url());
  orvane::testing::AppFixture app;
  auto started = app.post("/api/account/connect");
  auto authorize = orvane::testing::fetch(started.body["auth_url"].get<std::string>());
  // Following the redirect completes the pairing; without it there would be no device to load
  // below.
  ASSERT_EQ(orvane::testing::fetch(authorize.location).status, 302);

  // The token as the identity service received it, which gives the later checks a value that does
  // not come from the code under test.
  std::string advertised = identity.state()["devices"][0]["metadata"]["pair_token"];
  auto reg = cloud::load_device();
  ASSERT_TRUE(reg);
  EXPECT_EQ(read_file(cloud::device_path()).find(advertised), std::string::npos);
  EXPECT_EQ(platform::credential_get(cloud::PAIR_TOKEN_SERVICE, reg->id), advertised);
  // Stands in for a restart within one process: the token returned by the next load has to come
  // from the store.
  cloud::forget_unpersisted_tokens_for_tests();
  EXPECT_EQ(cloud::load_device()->advertised_pair_token, advertised);
  EXPECT_EQ(app.get("/api/identity/device/status").body["advertised_pair_token"], true);

  EXPECT_TRUE(cloud::delete_device());
  EXPECT_FALSE(platform::credential_get(cloud::PAIR_TOKEN_SERVICE, reg->id));
}

// Loading is what moves the token: one load_device call returns it, puts it in the store and
// rewrites the file without it.
TEST(SecretService, OlderPlainTokenMovesIntoTheStore) {
  REQUIRE_MODE("keyring");
  orvane::testing::TempHome home(true);
  std::string id = "dev-" + random_hex(4);
  write_old_device_file(home.path(), id, "PLAI-NTOK-EN23");
  auto reg = cloud::load_device();
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->advertised_pair_token, "PLAI-NTOK-EN23");
  EXPECT_EQ(platform::credential_get(cloud::PAIR_TOKEN_SERVICE, id), "PLAI-NTOK-EN23");
  EXPECT_EQ(read_file(cloud::device_path()).find("PLAI-NTOK-EN23"), std::string::npos);

  // A store entry wins over a different token an old file still holds.
  write_old_device_file(home.path(), id, "STAL-ETOK-EN23");
  EXPECT_EQ(cloud::load_device()->advertised_pair_token, "PLAI-NTOK-EN23");
  // The keyring is not part of the temporary home, so the entry has to be removed here.
  cloud::delete_device();
}

// With no service the store throws instead of reporting a missing entry. Loading must cope with
// that and leave the token in the file, since it has nowhere else to go.
TEST(NoSecretService, FileKeepsAnOlderPlainTokenAndSavesStillWork) {
  REQUIRE_MODE("none");
  orvane::testing::TempHome home(true);
  EXPECT_THROW(platform::credential_get("orvane-test", "a"), platform::CredentialStoreError);
  write_old_device_file(home.path(), "dev-1", "PLAI-NTOK-EN23");
  auto reg = cloud::load_device();
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->advertised_pair_token, "PLAI-NTOK-EN23");
  EXPECT_NE(read_file(cloud::device_path()).find("PLAI-NTOK-EN23"), std::string::npos);
  reg->device_name = "renamed";
  EXPECT_NO_THROW(cloud::save_device(*reg));
  EXPECT_EQ(cloud::load_device()->device_name, "renamed");
  EXPECT_TRUE(cloud::delete_device());
}
