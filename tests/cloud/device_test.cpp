#include "cloud/device.h"

#include <gtest/gtest.h>

#include <thread>

#include "cloud/auth.h"
#include "cloud/identity.h"
#include "cloud/pairing.h"
#include "cloud_fixture.h"

using namespace orvane;
using orvane::testing::CloudWorld;

namespace {

// Signed in without the callback's own linking, so that each test links as it needs.
void sign_in_only(CloudWorld& w) {
  // A failed ASSERT here leaves only this helper, not the calling test, which would carry on
  // without a proper sign-in.
  ASSERT_EQ(w.sign_in().status, 302);
  ASSERT_TRUE(cloud::delete_device());
}

// Takes the last entry as the newest device. The empty list is handled apart because back() on an
// empty JSON array is undefined behaviour.
json remote_device(CloudWorld& w) {
  auto devices = w.identity.state()["devices"];
  return devices.empty() ? json(nullptr) : devices.back();
}

}  // namespace

TEST(DeviceLink, LinksOnceAndAdvertisesTheTunnelAddress) {
  CloudWorld w;
  sign_in_only(w);
  // Counted after the sign-in, which linked a device of its own, so the later check is on the
  // difference and not on an absolute number.
  size_t devices_before = w.identity.state()["devices"].size();
  // The outer spaces and the final slash are on purpose: the advertised address loses both, while
  // the status route below still shows the slash.
  db::config_set(w.app.db(), "cloud_tunnel_url", "  https://pc.tunnel.test/  ");
  // A name of spaces only counts as no name, so the default name is used instead of a refusal.
  auto linked = w.app.post("/api/identity/device/link", {{"device_name", "   "}});
  ASSERT_EQ(linked.status, 200) << linked.raw;
  EXPECT_EQ(linked.body["advertised"], true);
  EXPECT_TRUE(linked.body["advertise_error"].is_null());
  EXPECT_EQ(linked.body["device_type"], "orvane-organizer");
  EXPECT_EQ(linked.body["device_name"], cloud::device_name_or_default(""));
  auto remote = remote_device(w);
  // Comparing the whole object also proves that no pair_token was advertised along with the
  // address.
  EXPECT_EQ(remote["metadata"], json({{"tunnel_url", "https://pc.tunnel.test"}}));

  auto file = w.orvane() / "device.json";
  // The file holds the device token, so only its owner may read or write it.
  EXPECT_EQ(orvane::testing::file_mode(file), 0600);
  // ordered_json keeps the keys in file order. Plain json would sort them, and the comparison
  // below would no longer check the order in which they are written.
  auto parsed = nlohmann::ordered_json::parse(read_file(file));
  std::vector<std::string> keys;
  for (auto& [k, v] : parsed.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "identity_url", "device_type", "device_name",
                                            "device_token", "paired_at", "advertised_tunnel_url",
                                            "advertised_at"}));
  EXPECT_EQ(parsed["advertised_tunnel_url"], "https://pc.tunnel.test");
  EXPECT_TRUE(parsed["paired_at"].get<std::string>().ends_with("+00:00"));

  // The second link has to be refused before a device is created remotely; the count below rises
  // by one in total, not two.
  auto again = w.app.post("/api/identity/device/link");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body["detail"], "This organizer is already linked. Unlink it first to re-pair.");
  EXPECT_EQ(w.identity.state()["devices"].size(), devices_before + 1);

  auto status = w.app.get("/api/identity/device/status");
  EXPECT_EQ(status.body["paired"], true);
  EXPECT_EQ(status.body["account_connected"], true);
  EXPECT_EQ(status.body["cloud_tunnel_url"], "https://pc.tunnel.test/");
  EXPECT_EQ(status.body["advertised_pair_token"], false);
  EXPECT_EQ(status.body["credentials_path"], file.string());
}

TEST(DeviceLink, RefusalsAndFailedSteps) {
  // Each row makes one step of the link fail. detail_start is compared as a prefix, so a message
  // may carry more text after it.
  struct Case {
    const char* name;
    bool signed_in;
    json config;
    int status;
    std::string detail_start;
  } cases[] = {
      {"not signed in", false, json::object(), 409,
       "Sign in to your Tessaly account first (Settings \xE2\x86\x92 Tessaly Account)."},
      {"no pairing code",
       true,
       {{"omit_pairing_code", true}},
       502,
       "Identity did not return a pairing code."},
      {"no device id",
       true,
       {{"omit_device_id", true}},
       502,
       "Identity did not return a device id."},
      {"no device token",
       true,
       {{"omit_device_token", true}},
       502,
       "Identity did not return the device token. Pairing aborted; revoke on id.tessaly.com "
       "/devices."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh world for each row keeps the settings and registration of one row out of the next.
    CloudWorld w;
    if (c.signed_in) sign_in_only(w);
    w.identity.config(c.config);
    auto r = w.app.post("/api/identity/device/link");
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.body["detail"].get<std::string>().starts_with(c.detail_start)) << r.raw;
    // Whichever step fails, no partial registration may stay behind, since a leftover file could
    // make the organizer look linked.
    EXPECT_FALSE(std::filesystem::exists(w.orvane() / "device.json"));
  }
  // An error status of a step names the call.
  CloudWorld w;
  sign_in_only(w);
  w.identity.fault({{"path", "/api/v1/devices/pairing-codes"}, {"status", 500}, {"body", "boom"}});
  auto r = w.app.post("/api/identity/device/link");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body["detail"], "Identity POST " + w.identity.url() +
                                  "/api/v1/devices/pairing-codes failed (500): boom");
}

TEST(DeviceLink, RenameRefreshAndUnlink) {
  CloudWorld w;
  // Nobody has signed in yet, so there is no registration: rename and refresh are refused, while
  // unlink still answers ok and reports that it removed nothing.
  EXPECT_EQ(w.app.post("/api/identity/device/rename", {{"device_name", "x"}}).status, 404);
  EXPECT_EQ(w.app.post("/api/identity/device/metadata/refresh").body["detail"],
            "This organizer isn't linked yet.");
  auto none = w.app.post("/api/identity/device/unlink");
  EXPECT_EQ(none.body, json({{"ok", true}, {"removed_local", false}, {"revoked_remote", false}}));

  // The full sign-in is used here because its own linking provides the registration that the rest
  // of the test changes.
  ASSERT_EQ(w.sign_in().status, 302);
  auto blank = w.app.post("/api/identity/device/rename", {{"device_name", "  "}});
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.body["detail"], "device_name is required.");
  // The name is trimmed before use, and the trimmed form must reach both the service and the local
  // file, or the two would disagree.
  auto renamed = w.app.post("/api/identity/device/rename", {{"device_name", " Study PC "}});
  EXPECT_EQ(renamed.status, 200);
  EXPECT_EQ(renamed.body["device_name"], "Study PC");
  EXPECT_EQ(remote_device(w)["device_name"], "Study PC");
  EXPECT_EQ(cloud::load_device()->device_name, "Study PC");

  // Without a "times" entry the fault answers a single request, which is why the next refresh
  // succeeds with no reset in between.
  w.identity.fault({{"method", "PATCH"}, {"path", "/api/v1/devices/self"}, {"status", 503}});
  auto refused = w.app.post("/api/identity/device/metadata/refresh");
  EXPECT_EQ(refused.status, 502);
  EXPECT_TRUE(
      refused.body["detail"].get<std::string>().starts_with("Identity refused update (503)"));
  auto refreshed = w.app.post("/api/identity/device/metadata/refresh");
  EXPECT_EQ(refreshed.status, 200);
  // The first pairing token stays advertised.
  EXPECT_TRUE(remote_device(w)["metadata"].contains("pair_token"));

  auto unlinked = w.app.post("/api/identity/device/unlink");
  EXPECT_EQ(unlinked.body, json({{"ok", true}, {"removed_local", true}, {"revoked_remote", true}}));
  EXPECT_TRUE(w.identity.state()["devices"].empty());
  EXPECT_FALSE(std::filesystem::exists(w.orvane() / "device.json"));
}

TEST(DeviceMetadata, PushSendsTheWholeObject) {
  CloudWorld w;
  ASSERT_EQ(w.sign_in().status, 302);
  // Both lambdas fetch the request log anew on every call, so back() is the PATCH of the latest
  // push.
  auto patches = [&] { return w.identity.requests_to("PATCH", "/api/v1/devices/self"); };
  auto last_body = [&] { return json::parse(patches().back()["body"].get<std::string>()); };

  // A push replaces the metadata as a whole: with neither address nor token it sends an empty
  // object, which also drops the token advertised at sign-in.
  auto r = cloud::push_metadata(std::nullopt);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(last_body(), json({{"metadata", json::object()}}));
  EXPECT_EQ(patches().back()["headers"]["Authorization"],
            "Bearer " + cloud::load_device()->device_token);
  // Keeping a token the registration no longer has sends only the address.
  r = cloud::push_metadata(std::string("https://a.test/"), std::nullopt, true);
  EXPECT_EQ(last_body(), json({{"metadata", {{"tunnel_url", "https://a.test"}}}}));
  r = cloud::push_metadata(std::string("https://a.test"), std::string("AAAA-BBBB-CCCC"));
  EXPECT_EQ(
      last_body(),
      json({{"metadata", {{"tunnel_url", "https://a.test"}, {"pair_token", "AAAA-BBBB-CCCC"}}}}));

  // The empty body matters: with no text from the service, the error falls back on the reason
  // phrase of the status, here "Unauthorized".
  w.identity.fault(
      {{"method", "PATCH"}, {"path", "/api/v1/devices/self"}, {"status", 401}, {"body", ""}});
  r = cloud::push_metadata(std::nullopt);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "Identity refused update (401): Unauthorized");
  // A failed push leaves the registration as it was.
  EXPECT_EQ(cloud::load_device()->advertised_tunnel_url, "https://a.test");

  // Without a registration there is no token to send, so the push reports an error in its result
  // instead of throwing.
  ASSERT_TRUE(cloud::delete_device());
  r = cloud::push_metadata(std::nullopt);
  EXPECT_EQ(r.error, "No device registration \xE2\x80\x94 link this organizer first.");
}

TEST(DeviceFile, IncompleteFilesAreNoRegistration) {
  orvane::testing::TempHome home;
  std::filesystem::create_directories(home.orvane());
  auto file = home.orvane() / "device.json";
  // Three ways to be unusable: text that does not parse, valid JSON that is not an object, and an
  // object that lacks only device_token.
  for (const char* text : {"not json", "[]",
                           R"({"id":"d","identity_url":"u","device_type":"t","device_name":"n",)"
                           R"("paired_at":"p"})"}) {
    orvane::testing::write_bytes(file, text);
    EXPECT_FALSE(cloud::load_device()) << text;
  }
}

// Without any credential store: a plain token of an older file is still used and kept, and a new
// token is advertised but not remembered across a restart.
TEST(DeviceFile, WithoutACredentialStoreTheTokenIsNotPersisted) {
  orvane::testing::TempHome home;
  std::filesystem::create_directories(home.orvane());
  auto file = home.orvane() / "device.json";
  orvane::testing::write_bytes(
      file, R"({"id":"d1","identity_url":"u","device_type":"orvane-organizer","device_name":"n",)"
            R"("device_token":"t","paired_at":"p","advertised_pair_token":"OLDT-OKEN-2345"})");
  auto reg = cloud::load_device();
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->advertised_pair_token, "OLDT-OKEN-2345");
  // Loading must not strip the old token from the file, because with no credential store that is
  // its only lasting copy.
  EXPECT_NE(read_file(file).find("OLDT-OKEN-2345"), std::string::npos);

  reg->advertised_pair_token = "NEWT-OKEN-2345";
  cloud::save_device(*reg);
  // Both tokens end in "OKEN-2345", so this one search shows that saving wrote neither the new
  // token nor the old one.
  EXPECT_EQ(read_file(file).find("OKEN-2345"), std::string::npos);
  EXPECT_EQ(cloud::load_device()->advertised_pair_token, "NEWT-OKEN-2345");
  // Clears the copy held in memory, which is what a restart would do; the load before this call
  // still found the new token there.
  cloud::forget_unpersisted_tokens_for_tests();
  EXPECT_FALSE(cloud::load_device()->advertised_pair_token);
}

TEST(TunnelCalls, ProvisionAndRevokeWithTheDeviceToken) {
  CloudWorld w;
  ASSERT_EQ(w.sign_in().status, 302);
  auto reg = *cloud::load_device();
  // The extra slash checks that joining the address and the path does not double it; the request
  // is looked up below under its exact path.
  auto made = cloud::provision_tunnel_call(reg.identity_url + "/", reg.device_token);
  ASSERT_EQ(made.status, 200) << made.body;
  auto t = json::parse(made.body);
  EXPECT_EQ(t["hostname"], reg.id + ".tunnel.test");
  for (const char* k : {"tunnel_id", "connector_token", "provisioned_at"})
    EXPECT_FALSE(t[k].get<std::string>().empty()) << k;
  auto call = w.identity.requests_to("POST", "/api/v1/devices/self/tunnel").back();
  EXPECT_EQ(call["headers"]["Authorization"], "Bearer " + reg.device_token);
  EXPECT_EQ(call["headers"]["Accept"], "application/json");
  EXPECT_EQ(call["body"], "");
  // The stand-in client runs with the connector token the stand-in service handed out.
  {
    auto log_path = w.home.path() / "cloudflared.log";
    // The connector token goes in through the environment, not the arguments, and the child object
    // lives only until the end of this block.
    orvane::testing::StandinChild c({orvane::testing::standin_binary("cloudflared").string(),
                                     "tunnel", "--no-autoupdate", "run"},
                                    {{"TUNNEL_TOKEN", t["connector_token"].get<std::string>()}},
                                    log_path);
    std::string out;
    // Waits up to 300 times 10 ms, about three seconds, and stops early once the log shows
    // "Registered".
    for (int i = 0; i < 300 && out.find("Registered") == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      out = read_file(log_path);
    }
    EXPECT_NE(out.find("Starting tunnel tunnelID=" + t["tunnel_id"].get<std::string>()),
              std::string::npos)
        << out;
  }
  // The same device asking again gets the same tunnel.
  EXPECT_EQ(json::parse(cloud::provision_tunnel_call(reg.identity_url, reg.device_token).body), t);
  // An error status is returned to the caller as an ordinary answer; only a missing connection
  // throws, as the last check of this test shows.
  EXPECT_EQ(cloud::provision_tunnel_call(reg.identity_url, "wrong").status, 401);

  // The first revoke removes the tunnel, so the second finds none and gets 404, which the caller
  // has to tell apart from a real failure.
  EXPECT_EQ(cloud::revoke_tunnel_call(reg.identity_url, reg.device_token).status, 204);
  EXPECT_EQ(cloud::revoke_tunnel_call(reg.identity_url, reg.device_token).status, 404);
  w.identity.config({{"tunnels_enabled", false}});
  EXPECT_EQ(cloud::provision_tunnel_call(reg.identity_url, reg.device_token).status, 503);
  // The call hands the body on unchecked, so noticing that connector_token is absent is left to
  // the caller.
  w.identity.config({{"tunnels_enabled", true}, {"omit_connector_token", true}});
  EXPECT_FALSE(json::parse(cloud::provision_tunnel_call(reg.identity_url, reg.device_token).body)
                   .contains("connector_token"));
  EXPECT_THROW(cloud::provision_tunnel_call("http://127.0.0.1:9", reg.device_token),
               cloud::HttpUnreachable);
}
