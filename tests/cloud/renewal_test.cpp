/*
 * Checks how an expired sign-in is renewed, against a local identity server started anew by each
 * test that renews. Most tests sign in through expired_sign_in, which leaves an already expired
 * record both in memory and in the credentials file, and then call refresh_if_needed directly,
 * from threads, through the console program or through an application route. The outcome is read
 * from four places: the record passed in, the credentials file, the marker file that explains a
 * lost sign-in, and the token requests the server counted. TempHome has to exist before the
 * sign-in, because those files belong to the home folder in use.
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/time.h"
#include "cloud/auth.h"
#include "cloud_fixture.h"

using namespace orvane;
using orvane::testing::Standin;
using orvane::testing::TempHome;

namespace {

// Signs in against the stand-in without the application, as the console does, and saves the
// credentials with an access token that has just run out.
cloud::Credentials expired_sign_in(Standin& identity) {
  // The flow returned beside the URL belongs to this one sign-in and has to reach complete_flow
  // together with the code.
  auto [url, flow] = cloud::start_flow(identity.url(), "http://127.0.0.1:9/gw", std::nullopt,
                                       "http://127.0.0.1:8765/oauth/callback", std::nullopt);
  // Nothing listens at the callback address. The code is taken from the query of the redirect's
  // location, so the redirect need not be followed.
  auto authorize = orvane::testing::fetch(url);
  auto code = orvane::testing::query_of(authorize.location)["code"];
  auto creds = cloud::complete_flow(code, flow);
  // One second in the past makes the token expired without any sleeping. It is set before the
  // save, so the file and the returned record agree.
  creds.expires_at = static_cast<int64_t>(unix_now()) - 1;
  cloud::save_credentials(creds);
  return creds;
}

// The filter on the grant type keeps other token requests out of the count, such as the one that
// exchanges the code at sign-in. A test therefore starts from 0 after expired_sign_in.
size_t renewals(Standin& identity) {
  size_t n = 0;
  for (const auto& r : identity.requests_to("POST", "/token"))
    if (r["body"].get<std::string>().find("grant_type=refresh_token") != std::string::npos) ++n;
  return n;
}

}  // namespace

TEST(Renewal, ValidCredentialsCostNothing) {
  TempHome home;
  Standin identity("identity");
  auto creds = expired_sign_in(identity);
  // With 100 seconds left the default margin does not yet ask for a renewal.
  creds.expires_at = static_cast<int64_t>(unix_now()) + 100;
  std::filesystem::remove(cloud::credentials_path());
  cloud::refresh_if_needed(creds);  // no file, no call: the record alone decides
  EXPECT_EQ(renewals(identity), 0u);
  // Exactly at the limit counts as expired.
  creds.expires_at = static_cast<int64_t>(unix_now()) + 120;
  cloud::save_credentials(creds);
  // Copied beforehand, because the renewal overwrites the record it is given.
  std::string old_refresh = *creds.refresh_token;
  // The second argument is the margin in seconds: 120 seconds are left, which is less than 200, so
  // the token is renewed although it has not run out.
  cloud::refresh_if_needed(creds, 200);
  EXPECT_EQ(renewals(identity), 1u);
  EXPECT_NE(*creds.refresh_token, old_refresh);
}

// Each case shapes the server's answer and tells what must be left in the record afterwards.
TEST(Renewal, SuccessRenewsInPlaceAndClearsTheMarker) {
  struct Case {
    const char* name;
    json config;
    // True only where the answer brings no refresh token: the one already held must then survive,
    // or the next renewal would have nothing to send.
    bool keeps_old_refresh;
    // Seconds from now to the stored expiry, 30 less than the lifetime granted: 600 becomes 570.
    // An answer without expires_in ends at 3570, as the full answer does, so it counts as 3600.
    int64_t lifetime;
  } cases[] = {
      {"full answer", json::object(), false, 3570},
      {"no refresh token in the answer", {{"omit_refresh_token", true}}, true, 3570},
      {"no expires_in", {{"omit_expires_in", true}}, false, 3570},
      {"short lifetime", {{"access_ttl_s", 600}}, false, 570},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    Standin identity("identity");
    auto creds = expired_sign_in(identity);
    // A marker left from an earlier lost sign-in. A successful renewal has to remove it, or the
    // user would still be told to sign in again.
    orvane::testing::write_bytes(cloud::signin_expired_path(), R"({"at":"x","reason":"HTTP 401"})");
    identity.config(c.config);
    std::string old_access = creds.access_token, old_refresh = *creds.refresh_token;
    auto& same = cloud::refresh_if_needed(creds);
    // The result is a reference to the caller's own record, not a copy.
    EXPECT_EQ(&same, &creds);
    EXPECT_NE(creds.access_token, old_access);
    EXPECT_EQ(*creds.refresh_token == old_refresh, c.keeps_old_refresh);
    // Three seconds of tolerance cover the time between the renewal and this check.
    EXPECT_NEAR(static_cast<double>(creds.expires_at), unix_now() + c.lifetime, 3);
    auto disk = cloud::load_credentials();
    ASSERT_TRUE(disk);
    EXPECT_EQ(disk->access_token, creds.access_token);
    EXPECT_FALSE(std::filesystem::exists(cloud::signin_expired_path()));
    EXPECT_FALSE(cloud::signin_expired_info());
  }
}

// Failures that no retry can mend: the credentials file goes, and a marker with time and reason
// takes its place.
TEST(Renewal, RefusedForGoodSignsOutWithTheReason) {
  struct Case {
    const char* name;
    int status;  // 0: the record has no refresh token
    const char* reason;
  } cases[] = {{"HTTP 400", 400, "HTTP 400"},
               {"HTTP 401", 401, "HTTP 401"},
               {"no refresh token", 0, "no refresh token"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    Standin identity("identity");
    auto creds = expired_sign_in(identity);
    if (c.status) {
      identity.config({{"refresh_status", c.status}});
    } else {
      // The token is dropped in the file as well, because a renewal also looks at the saved record
      // and could take the token from there.
      creds.refresh_token.reset();
      cloud::save_credentials(creds);
    }
    try {
      cloud::refresh_if_needed(creds);
      ADD_FAILURE() << "renewal did not fail";
    } catch (const cloud::SignInExpired& e) {
      EXPECT_STREQ(e.what(), cloud::SIGN_IN_EXPIRED_MESSAGE);
    }
    EXPECT_FALSE(std::filesystem::exists(cloud::credentials_path()));
    auto marker = read_file(cloud::signin_expired_path());
    // The marker is a single line of JSON.
    EXPECT_EQ(marker.find('\n'), std::string::npos);
    auto info = cloud::signin_expired_info();
    ASSERT_TRUE(info);
    EXPECT_EQ((*info)["reason"], c.reason);
    // Whole seconds with an explicit UTC offset: 19 characters of date and time and 6 of "+00:00"
    // make 25.
    EXPECT_EQ((*info)["at"].get<std::string>().size(), 25u);
    EXPECT_TRUE((*info)["at"].get<std::string>().ends_with("+00:00"));
    // Without a refresh token the refusal is decided locally, so no request goes out.
    EXPECT_EQ(renewals(identity), c.status ? 1u : 0u);
  }
}

// Failures that may pass by themselves: the call throws, but the PC stays signed in and no marker
// appears.
TEST(Renewal, PassingFailuresKeepTheFile) {
  struct Case {
    const char* name;
    // Runs after the sign-in and may change the server, the record or the timeout.
    std::function<void(Standin&, cloud::Credentials&)> arrange;
    // Compared as a prefix, since what follows it depends on the transport's own error text.
    std::string message;
  };
  std::vector<Case> cases = {
      {"HTTP 500",
       [](Standin& s, cloud::Credentials&) {
         s.config({{"refresh_status", 500}});
       },
       "Tessaly answered 500 while renewing this PC's sign-in. Try again shortly."},
      {"HTTP 503 once",
       [](Standin& s, cloud::Credentials&) {
         s.fault({{"path", "/token"}, {"status", 503}});
       },
       "Tessaly answered 503 while renewing this PC's sign-in. Try again shortly."},
      {"unreachable",
       [](Standin&, cloud::Credentials& c) {
         c.identity_url = "http://127.0.0.1:9";
         cloud::save_credentials(c);
       },
       "Could not reach Tessaly to renew this PC's sign-in: "},
      {"stalled",
       [](Standin& s, cloud::Credentials&) {
         // One second, so the stalled case ends soon. The override is global and is taken back
         // after every case.
         cloud::set_timeout_override(1.0);
         s.fault({{"path", "/token"}, {"stall", true}});
       },
       "Could not reach Tessaly to renew this PC's sign-in: "},
      {"malformed",
       [](Standin& s, cloud::Credentials&) {
         s.fault({{"path", "/token"}, {"malformed", true}});
       },
       "Could not reach Tessaly to renew this PC's sign-in: the token answer is not a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    Standin identity("identity");
    auto creds = expired_sign_in(identity);
    c.arrange(identity, creds);
    // Read after arrange, because the unreachable case saves a changed record of its own.
    auto before = read_file(cloud::credentials_path());
    try {
      cloud::refresh_if_needed(creds);
      ADD_FAILURE() << "renewal did not fail";
    } catch (const cloud::SignInExpired&) {
      ADD_FAILURE() << "a passing failure signed the PC out";
    } catch (const cloud::TessalyAuthError& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with(c.message)) << e.what();
    }
    cloud::set_timeout_override(std::nullopt);
    EXPECT_EQ(read_file(cloud::credentials_path()), before);
    EXPECT_FALSE(std::filesystem::exists(cloud::signin_expired_path()));
  }
}

TEST(Renewal, AdoptsTokensAnotherRenewerSaved) {
  TempHome home;
  Standin identity("identity");
  auto stale = expired_sign_in(identity);
  // Another holder of the same sign-in renews first.
  auto other = stale;
  cloud::refresh_if_needed(other);
  ASSERT_EQ(renewals(identity), 1u);
  // The stale copy is still expired, but the file already holds newer tokens. It takes those and
  // does not send its old refresh token, so the count stays at 1.
  cloud::refresh_if_needed(stale);
  EXPECT_EQ(renewals(identity), 1u);
  EXPECT_EQ(stale.access_token, other.access_token);
  EXPECT_EQ(stale.refresh_token, other.refresh_token);
  EXPECT_TRUE(std::filesystem::exists(cloud::credentials_path()));
}

TEST(Renewal, ThreadsRenewingAtOnceCallTheTokenEndpointOnce) {
  TempHome home;
  Standin identity("identity");
  auto creds = expired_sign_in(identity);
  // The delay keeps the first request open while the other threads arrive; times 0 applies it to
  // every request.
  identity.fault({{"path", "/token"}, {"delay_ms", 300}, {"times", 0}});
  // One copy for each thread, since a renewal writes into the record it is given.
  std::vector<cloud::Credentials> copies(4, creds);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (auto& c : copies)
    threads.emplace_back([&c, &failures] {
      // An exception that leaves a thread's function would end the whole test program, so it is
      // counted instead.
      try {
        cloud::refresh_if_needed(c);
      } catch (...) {
        ++failures;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(renewals(identity), 1u);
  for (const auto& c : copies) EXPECT_EQ(c.access_token, copies[0].access_token);
}

TEST(Renewal, TwoProcessesRenewingAtOnceCallTheTokenEndpointOnce) {
  TempHome home;
  Standin identity("identity");
  // Only the saved file matters here: both children find it through HOME.
  expired_sign_in(identity);
  // Slow answers, so that the second process asks while the first still waits.
  identity.fault({{"path", "/token"}, {"delay_ms", 500}, {"times", 0}});
  auto orvane_cli = std::filesystem::path(ORVANE_BINARY_DIR) / "orvane";
  std::vector<std::unique_ptr<orvane::testing::StandinChild>> procs;
  for (int i = 0; i < 2; ++i)
    procs.push_back(std::make_unique<orvane::testing::StandinChild>(
        std::vector<std::string>{orvane_cli.string(), "whoami"},
        std::map<std::string, std::string>{{"HOME", home.path().string()}},
        home.path() / ("whoami" + std::to_string(i) + ".log")));
  // No gateway runs here: each renews, tells who is signed in, and then fails the usage call.
  for (auto& p : procs) EXPECT_EQ(p->wait(60), 1);
  EXPECT_EQ(renewals(identity), 1u);
  // The output shows that each child got past the renewal and failed only at the gateway, so the
  // exit code 1 does not hide a failed renewal.
  for (int i = 0; i < 2; ++i) {
    auto out = read_file(home.path() / ("whoami" + std::to_string(i) + ".log"));
    EXPECT_NE(out.find("Signed in as: ada@example.test"), std::string::npos) << out;
    EXPECT_NE(out.find("Gateway call failed: "), std::string::npos) << out;
  }
  EXPECT_TRUE(std::filesystem::exists(cloud::credentials_path()));
  EXPECT_FALSE(std::filesystem::exists(cloud::signin_expired_path()));
}

TEST(Renewal, LoadingDemandsTheRequiredKeys) {
  TempHome home;
  EXPECT_FALSE(cloud::load_credentials());
  EXPECT_THROW(cloud::require_credentials(), cloud::TessalyAuthError);
  std::filesystem::create_directories(home.orvane());
  // The optional refresh token may be absent, and an expiry written as a string is read as a
  // number.
  orvane::testing::write_bytes(cloud::credentials_path(),
                               R"({"gateway_url":"g","identity_url":"i","access_token":"a",)"
                               R"("expires_at":"12","sub":"s"})");
  auto c = cloud::load_credentials();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->expires_at, 12);
  EXPECT_FALSE(c->refresh_token);
  // A file that is there but lacks required keys throws, whereas an absent file gives an empty
  // result.
  orvane::testing::write_bytes(cloud::credentials_path(), R"({"gateway_url":"g"})");
  EXPECT_THROW(cloud::load_credentials(), OrvaneError);
  orvane::testing::write_bytes(cloud::credentials_path(), "not json");
  EXPECT_THROW(cloud::load_credentials(), OrvaneError);
  // A marker with an empty time, or one that is not a JSON object, counts as no marker.
  orvane::testing::write_bytes(cloud::signin_expired_path(), R"({"at": "", "reason": "x"})");
  EXPECT_FALSE(cloud::signin_expired_info());
  orvane::testing::write_bytes(cloud::signin_expired_path(), "[1]");
  EXPECT_FALSE(cloud::signin_expired_info());
}

// A route that lets a sign-in failure through still answers properly: 401 when the sign-in
// expired for good, 503 when it cannot be used right now.
TEST(Renewal, TheApplicationAnswersSignInFailures) {
  TempHome home;
  Standin identity("identity");
  expired_sign_in(identity);
  orvane::testing::AppFixture app;
  // The route catches nothing, so the answers below come from the application's own handling of
  // the exceptions.
  app.app().router().get("/api/test/renew", [](api::Request&) {
    auto creds = cloud::require_credentials();
    return api::Response::json({{"sub", creds.sub}});
  });
  identity.config({{"refresh_status", 502}});
  auto passing = app.get("/api/test/renew");
  EXPECT_EQ(passing.status, 503);
  EXPECT_EQ(passing.body["detail"],
            "Tessaly answered 502 while renewing this PC's sign-in. Try again shortly.");
  // The 502 left the credentials in place, so this second request really tries to renew again.
  identity.config({{"refresh_status", 400}});
  auto expired = app.get("/api/test/renew");
  EXPECT_EQ(expired.status, 401);
  EXPECT_EQ(expired.body["detail"], cloud::SIGN_IN_EXPIRED_MESSAGE);
  // The refusal removed the file, so the same route now reports a PC that is not signed in.
  auto signed_out = app.get("/api/test/renew");
  EXPECT_EQ(signed_out.status, 503);
  EXPECT_EQ(signed_out.body["detail"], cloud::NOT_SIGNED_IN_MESSAGE);
}
