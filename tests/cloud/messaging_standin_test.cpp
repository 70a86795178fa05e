#include <gtest/gtest.h>

#include "cloud/auth.h"
#include "cloud_fixture.h"

using namespace orvane;

// The messaging stand-in exchanges a real identity token (checked against the identity
// stand-in) for its own and lists conversations in each shape the service may answer with.
TEST(MessagingStandin, ExchangeThenList) {
  orvane::testing::TempHome home;
  orvane::testing::Standin identity("identity");
  orvane::testing::Standin messaging("messaging", {"--identity-url", identity.url()});
  auto [url, flow] = cloud::start_flow(identity.url(), "http://127.0.0.1:9", std::nullopt,
                                       "http://127.0.0.1:8765/oauth/callback", std::nullopt);
  auto code = orvane::testing::query_of(orvane::testing::fetch(url).location)["code"];
  auto creds = cloud::complete_flow(code, flow);

  httplib::Client c("127.0.0.1", messaging.port());
  auto exchange = [&](const json& body, const std::string& bearer) {
    return c.Post("/api/v1/auth/token-exchange", {{"Authorization", "Bearer " + bearer}},
                  body.dump(), "application/json");
  };
  json me = {{"account_id", creds.sub}, {"email", *creds.email}, {"name", *creds.name}};
  EXPECT_EQ(exchange(me, "not-a-token")->status, 401);
  EXPECT_EQ(
      exchange({{"account_id", "someone-else"}, {"email", "x@y"}}, creds.access_token)->status,
      403);
  EXPECT_EQ(exchange({{"account_id", creds.sub}, {"email", ""}}, creds.access_token)->status, 422);
  auto ok = exchange(me, creds.access_token);
  ASSERT_EQ(ok->status, 200);
  auto answer = json::parse(ok->body);
  std::string token = answer["access_token"];
  EXPECT_EQ(answer["expires_in"], 3600);

  EXPECT_EQ(c.Get("/api/v1/conversations", {{"Authorization", "Bearer wrong"}})->status, 401);
  for (const char* shape : {"list", "conversations", "items"}) {
    messaging.config({{"list_shape", shape}});
    auto r = c.Get("/api/v1/conversations", {{"Authorization", "Bearer " + token}});
    ASSERT_EQ(r->status, 200);
    auto body = json::parse(r->body);
    const json& list = std::string(shape) == "list" ? body : body[shape];
    ASSERT_TRUE(list.is_array()) << shape;
    EXPECT_EQ(list.size(), 3u);
  }
  messaging.config({{"token_member", "token"}, {"expires_in", 1}});
  auto alt = json::parse(exchange(me, creds.access_token)->body);
  EXPECT_TRUE(alt.contains("token"));
  EXPECT_FALSE(alt.contains("access_token"));
  EXPECT_EQ(messaging.requests_to("POST", "/api/v1/auth/token-exchange").size(), 5u);
}
