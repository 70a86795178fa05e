/*
 * Plays the browser's part in a sign-in and checks what the agent makes of it. A test posts to the
 * connect endpoint, fetches the returned authorization URL, and then fetches the redirect that
 * leads back to the agent's callback. It compares three records afterwards: the files in the
 * agent's folder, the rows in its database and the requests the identity service saw. Pending
 * flows and the timeout override are reached through free functions in cloud rather than through
 * the CloudWorld, so a test that changes the timeout has to put it back. Two tests leave the full
 * round trip aside and call the flow table and the redirect check directly.
 */
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/time.h"
#include "cloud/auth.h"
#include "cloud/device.h"
#include "cloud/pairing.h"
#include "cloud_fixture.h"

using namespace orvane;
using orvane::testing::CloudWorld;

namespace {

json read_json(const std::filesystem::path& p) {
  return json::parse(read_file(p));
}

}  // namespace

TEST(SignIn, HeadlessFlowSavesCredentialsLinksDeviceAndMintsFirstToken) {
  CloudWorld w;
  auto started = w.app.post("/api/account/connect", {{"redirect_to", "/library?x=1"}});
  ASSERT_EQ(started.status, 200);
  std::string auth_url = started.body["auth_url"];
  auto q = orvane::testing::query_of(auth_url);
  EXPECT_TRUE(auth_url.starts_with(w.identity.url() + "/authorize?response_type=code&client_id="));
  EXPECT_EQ(q["redirect_uri"],
            "http://127.0.0.1:" + std::to_string(w.app.port()) + "/oauth/callback");
  EXPECT_EQ(q["scope"], "openid profile email offline_access");
  EXPECT_EQ(q["state"], started.body["state"]);
  EXPECT_EQ(q["state"].size(), 22u);
  // A SHA-256 digest has 32 bytes, or 256 bits; at 6 bits a character that takes 43 base64url
  // characters without padding.
  EXPECT_EQ(q["code_challenge"].size(), 43u);

  // fetch returns the 302 itself instead of following it, so each hop can be checked on its own.
  auto authorize = orvane::testing::fetch(auth_url);
  ASSERT_EQ(authorize.status, 302);
  auto back = orvane::testing::fetch(authorize.location);
  EXPECT_EQ(back.status, 302) << back.body;
  EXPECT_EQ(back.location, "/library?x=1");

  // The verifier the agent sent belongs to the challenge it showed the browser.
  auto token_calls = w.identity.requests_to("POST", "/token");
  // Exactly one exchange: a second request with the same code would be refused by the identity
  // service.
  ASSERT_EQ(token_calls.size(), 1u);
  // The form body has the syntax of a query string; the leading "?" makes it look like the end of
  // a URL, which is what query_of takes apart.
  auto form = orvane::testing::query_of("?" + token_calls[0]["body"].get<std::string>());
  EXPECT_EQ(form["grant_type"], "authorization_code");
  // PKCE: the challenge shown in the URL must be the hash of the verifier sent later, or the
  // service can't tie the two requests together.
  EXPECT_EQ(base64url_encode(sha256_raw(form["code_verifier"])), q["code_challenge"]);
  EXPECT_EQ(token_calls[0]["headers"]["User-Agent"], "orvane-organizer/0.1");

  auto creds_file = w.orvane() / "credentials.json";
  ASSERT_TRUE(std::filesystem::exists(creds_file));
  EXPECT_EQ(orvane::testing::file_mode(creds_file), 0600);
  auto text = read_file(creds_file);
  std::vector<std::string> keys;
  // The ordered variant keeps the keys as the file has them; the default nlohmann json sorts them,
  // and the order check below would test nothing.
  auto parsed = nlohmann::ordered_json::parse(text);
  for (auto& [k, v] : parsed.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"gateway_url", "identity_url", "client_id", "access_token",
                                      "refresh_token", "expires_at", "sub", "email", "name"}));
  // Looks at the raw text because parsing loses the layout: a line break and two spaces before the
  // first key.
  EXPECT_NE(text.find("\n  \"gateway_url\": \"http://127.0.0.1:9/gateway\","), std::string::npos)
      << text;
  auto creds = cloud::load_credentials();
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->sub, "user-ada");
  EXPECT_EQ(creds->identity_url, w.identity.url());
  // expires_at is a point in Unix time, not a lifetime. The 5 seconds either way allow for the
  // time the flow itself took.
  EXPECT_NEAR(static_cast<double>(creds->expires_at), unix_now() + 3570, 5);

  // Linked as a device with the user's access token, and a first pairing token advertised.
  auto reg = cloud::load_device();
  ASSERT_TRUE(reg);
  auto devices = w.identity.state()["devices"];
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0]["id"], reg->id);
  EXPECT_EQ(devices[0]["sub"], "user-ada");
  auto rows = w.app.db().fetchall("SELECT token_hash, label FROM pairings");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].get("label").as_text(), cloud::LABEL_FIRST_RUN);
  std::string advertised = devices[0]["metadata"]["pair_token"];
  // The table holds a hash while the device's metadata carries the token itself, so the two can
  // only be compared after hashing the advertised one.
  EXPECT_EQ(cloud::token_hash(advertised), rows[0].get("token_hash").as_text());
  EXPECT_TRUE(w.leftovers().empty());

  auto status = w.app.get("/api/account/status");
  EXPECT_EQ(status.body["connected"], true);
  EXPECT_EQ(status.body["email"], "ada@example.test");
  // Failing to get the usage figures doesn't make the account look signed out: connected stays
  // true, the plan is null and the reason is given as text.
  EXPECT_TRUE(status.body["usage_error"].is_string());
  EXPECT_TRUE(status.body["plan"].is_null());
}

// Each case breaks the flow at one point and expects a 400 page with its own reason, and no
// credentials, device file or pairing row left behind.
TEST(SignIn, FailuresShowTheirPageAndSaveNothing) {
  struct Case {
    const char* name;
    // Runs before the flow starts, to set up the identity service; null when the case needs no
    // setup.
    std::function<void(CloudWorld&)> arrange;
    // Gets the callback URL the identity service redirected to and returns the one that is really
    // fetched. It is called without a null check, so every case must supply one.
    std::function<std::string(CloudWorld&, const std::string& callback_url)> tamper;
    // Searched for as a part of the page, so it may stop short where the rest of the message
    // varies.
    const char* expected;
  };
  auto keep = [](CloudWorld&, const std::string& url) { return url; };
  std::vector<Case> cases = {
      {"wrong state", nullptr,
       [](CloudWorld&, const std::string& url) {
         // Keeps the genuine code, so the state is the only thing wrong.
         auto q = orvane::testing::query_of(url);
         return url.substr(0, url.find('?')) + "?code=" + q["code"] + "&state=not-the-state";
       },
       "State mismatch \xE2\x80\x94 please start sign-in again from Settings."},
      {"expired flow", nullptr,
       [](CloudWorld&, const std::string& url) {
         // Makes the pending flow old instead of waiting for it. An expired flow gives the same
         // message as a state that was never issued.
         cloud::age_pending_flows_for_tests(601);
         return url;
       },
       "State mismatch \xE2\x80\x94 please start sign-in again from Settings."},
      {"no code", nullptr,
       [](CloudWorld&, const std::string& url) {
         // Keeps the valid state, so the request passes the state check and fails for the absent
         // code.
         auto q = orvane::testing::query_of(url);
         return url.substr(0, url.find('?')) + "?state=" + q["state"];
       },
       "No authorization code received."},
      {"refused code",
       [](CloudWorld& w) {
         w.identity.config({{"refuse_codes", true}});
       },
       keep, "Token exchange failed: Tessaly answered 400: "},
      {"expired code",
       [](CloudWorld& w) {
         // A negative lifetime makes the code expired as soon as it is issued. The service's JSON
         // answer then appears on the page with its quotes escaped as &quot;.
         w.identity.config({{"code_ttl_s", -1}});
       },
       keep,
       "Token exchange failed: Tessaly answered 400: {&quot;error&quot;:&quot;invalid_grant&quot;,"
       "&quot;error_description&quot;:&quot;code expired&quot;}"},
      {"token endpoint 503",
       [](CloudWorld& w) {
         w.identity.fault({{"path", "/token"}, {"status", 503}, {"body", "busy"}});
       },
       keep, "Token exchange failed: Tessaly answered 503: busy"},
      {"malformed token answer",
       [](CloudWorld& w) {
         w.identity.fault({{"path", "/token"}, {"malformed", true}});
       },
       keep, "Token exchange failed: the token answer is not a JSON object"},
      {"userinfo refused",
       [](CloudWorld& w) {
         // The token request has succeeded by this point, yet nothing may be saved until userinfo
         // has answered as well.
         w.identity.fault({{"path", "/userinfo"}, {"status", 401}});
       },
       keep, "Token exchange failed: userinfo answered 401"},
      {"stalled token endpoint",
       [](CloudWorld& w) {
         // Shortens the wait for an endpoint that never answers. The loop clears the override once
         // the callback has returned.
         cloud::set_timeout_override(1.0);
         w.identity.fault({{"path", "/token"}, {"stall", true}});
       },
       keep, "Token exchange failed: could not reach Tessaly: "},
      {"denied at authorize",
       [](CloudWorld& w) {
         // The refusal travels back as a redirect too, so the 302 check in the loop still holds.
         // The markup in the description must reach the page escaped.
         w.identity.config({{"authorize_error", "access_denied"},
                            {"authorize_error_description", "<b>no</b> thanks"}});
       },
       keep, "access_denied: &lt;b&gt;no&lt;/b&gt; thanks"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new world for each case, so that faults and settings don't leak into the next one.
    CloudWorld w;
    if (c.arrange) c.arrange(w);
    auto started = w.app.post("/api/account/connect");
    auto authorize = orvane::testing::fetch(started.body["auth_url"].get<std::string>());
    ASSERT_EQ(authorize.status, 302);
    auto back = orvane::testing::fetch(c.tamper(w, authorize.location));
    // Cleared for every case, before any check; it does nothing where no override was set.
    cloud::set_timeout_override(std::nullopt);
    EXPECT_EQ(back.status, 400);
    EXPECT_NE(back.body.find("<h1>Sign-in failed</h1>"), std::string::npos);
    EXPECT_NE(back.body.find(c.expected), std::string::npos) << back.body;
    EXPECT_FALSE(std::filesystem::exists(w.orvane() / "credentials.json"));
    EXPECT_FALSE(std::filesystem::exists(w.orvane() / "device.json"));
    EXPECT_TRUE(w.leftovers().empty());
    EXPECT_TRUE(w.app.db().fetchall("SELECT id FROM pairings").empty());
  }
}

TEST(SignIn, StateAndCodeAreGoodOnce) {
  CloudWorld w;
  auto started = w.app.post("/api/account/connect");
  auto authorize = orvane::testing::fetch(started.body["auth_url"].get<std::string>());
  auto first = orvane::testing::fetch(authorize.location);
  ASSERT_EQ(first.status, 302);
  // Removes what the good sign-in saved, so the last check of this test shows that neither replay
  // wrote credentials.
  ASSERT_TRUE(cloud::delete_credentials());
  // The same callback again: its state was used.
  auto again = orvane::testing::fetch(authorize.location);
  EXPECT_EQ(again.status, 400);
  EXPECT_NE(again.body.find("State mismatch"), std::string::npos);
  // The spent code under a fresh state: the identity service refuses it.
  auto second = w.app.post("/api/account/connect");
  // The code comes from the first flow and the state from the second, so the state check passes
  // and the refusal has to come from the code.
  auto code = orvane::testing::query_of(authorize.location)["code"];
  auto replay = orvane::testing::fetch("http://127.0.0.1:" + std::to_string(w.app.port()) +
                                       "/oauth/callback?code=" + code +
                                       "&state=" + second.body["state"].get<std::string>());
  EXPECT_EQ(replay.status, 400);
  EXPECT_NE(replay.body.find("Token exchange failed: Tessaly answered 400"), std::string::npos)
      << replay.body;
  EXPECT_NE(replay.body.find("code already used"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(w.orvane() / "credentials.json"));
}

// With 65 flows in a table of 64, states[0] is pushed out while states[1] and states[64] remain.
// Flows left by an earlier test do no harm, since they are older and go first.
TEST(SignIn, PendingFlowTableKeepsTheNewest64) {
  CloudWorld w;
  std::vector<std::string> states;
  for (int i = 0; i < 65; ++i) states.push_back(w.app.post("/api/account/connect").body["state"]);
  EXPECT_EQ(cloud::pending_flow_count(), 64u);
  EXPECT_FALSE(cloud::take_flow(states[0]));
  EXPECT_TRUE(cloud::take_flow(states[1]));
  EXPECT_TRUE(cloud::take_flow(states[64]));
}

// A path on this host is kept. An absolute URL is kept only if scheme, host and port match the
// given origin, whose trailing slash doesn't count: port 8443 fails against the plain https
// origin. Everything else becomes "/", including "//host/x", which a browser reads as another
// site.
TEST(SignIn, SafeRedirectTargets) {
  struct Case {
    std::optional<std::string> target, origin;
    std::string expected;
  } cases[] = {
      {std::nullopt, std::nullopt, "/"},
      {"", std::nullopt, "/"},
      {"/library?x=1", std::nullopt, "/library?x=1"},
      {"//evil.example/x", std::nullopt, "/"},
      {"https://app.nimbrel.com/done", std::nullopt, "/"},
      {"https://app.nimbrel.com/done", "https://app.nimbrel.com", "https://app.nimbrel.com/done"},
      {"https://app.nimbrel.com/done", "https://app.nimbrel.com/", "https://app.nimbrel.com/done"},
      {"https://app.nimbrel.com:8443/done", "https://app.nimbrel.com", "/"},
      {"https://evil.example/done", "https://app.nimbrel.com", "/"},
      {"javascript:alert(1)", "https://app.nimbrel.com", "/"},
      {"not a url", "https://app.nimbrel.com", "/"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cloud::safe_redirect_to(c.target, c.origin), c.expected)
        << c.target.value_or("-") << " from " << c.origin.value_or("-");
}

TEST(SignIn, DisconnectRemovesOnlyTheCredentials) {
  CloudWorld w;
  EXPECT_EQ(w.app.post("/api/account/disconnect").body["removed"], false);
  ASSERT_EQ(w.sign_in().status, 302);
  // Signing in leaves no such file, so one is put there to see that disconnecting spares it.
  orvane::testing::write_bytes(w.orvane() / "signin_expired.json", R"({"at": "x", "reason": "r"})");
  auto out = w.app.post("/api/account/disconnect");
  EXPECT_EQ(out.body["ok"], true);
  EXPECT_EQ(out.body["removed"], true);
  EXPECT_FALSE(std::filesystem::exists(w.orvane() / "credentials.json"));
  EXPECT_TRUE(std::filesystem::exists(w.orvane() / "device.json"));
  EXPECT_TRUE(std::filesystem::exists(w.orvane() / "signin_expired.json"));
  EXPECT_EQ(w.app.get("/api/account/status").body["connected"], false);
  // The path is reported even though the file is gone by now.
  EXPECT_EQ(w.app.get("/api/account/credentials-path").body["path"],
            (w.orvane() / "credentials.json").string());
}

TEST(SignIn, BackendUrlTakesEveryCallButTheBrowsers) {
  CloudWorld w;
  // One stand-in under two names: the browser goes to one, the agent's calls to the other.
  auto port = std::to_string(w.identity.port());
  // Both names reach the same port, and only the Host header tells them apart. The trailing
  // slashes must be dropped, or the URLs below would hold "//authorize".
  orvane::testing::ScopedEnv identity("ORVANE_IDENTITY_URL", "http://localhost:" + port + "/");
  orvane::testing::ScopedEnv backend("ORVANE_BACKEND_URL", "http://127.0.0.1:" + port + "/");
  auto started = w.app.post("/api/account/connect");
  std::string auth_url = started.body["auth_url"];
  EXPECT_TRUE(auth_url.starts_with("http://localhost:" + port + "/authorize?")) << auth_url;
  auto authorize = orvane::testing::fetch(auth_url);
  ASSERT_EQ(orvane::testing::fetch(authorize.location).status, 302);
  for (const char* path : {"/token", "/userinfo", "/api/v1/devices/pairing-codes"}) {
    auto calls = w.identity.requests();
    // Without this flag a path that was never requested would pass, as the loop would have nothing
    // to compare.
    bool seen = false;
    for (const auto& c : calls)
      if (c["path"] == path) {
        seen = true;
        EXPECT_EQ(c["headers"]["Host"], "127.0.0.1:" + port) << path;
      }
    EXPECT_TRUE(seen) << path;
  }
  // The address saved is the backend one, without its trailing slash, and not the one the browser
  // was sent to.
  EXPECT_EQ(cloud::load_credentials()->identity_url, "http://127.0.0.1:" + port);
  EXPECT_EQ(cloud::load_device()->identity_url, "http://127.0.0.1:" + port);
}
