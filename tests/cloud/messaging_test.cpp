#include "cloud/messaging.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "cloud/http_client.h"
#include "support/standins.h"

using namespace orvane;
using orvane::testing::ScopedEnv;
using orvane::testing::Standin;

namespace {

int64_t now_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A signed-in user as the messaging client sees one; each test has its own `sub`, so the
// process-wide session cache never carries a session from one test into another.
cloud::Credentials user(const std::string& sub) {
  cloud::Credentials c;
  c.access_token = "id-secret-" + sub;
  c.sub = sub;
  c.email = sub + "@example.test";
  c.name = "Ada Lovelace";
  c.expires_at = now_s() + 3600;
  return c;
}

json participant(const std::string& id, const json& display_name) {
  return {{"account_id", id}, {"display_name", display_name}, {"avatar_url", nullptr}};
}

}  // namespace

TEST(MessagingFormat, LabelsAndOtherParticipant) {
  struct Case {
    const char* name;
    json conversation;
    std::string type, label;
    std::optional<std::string> other;
    int64_t count;
  };
  const std::string me = "me";
  std::vector<Case> cases = {
      {"direct: other's name",
       {{"id", "d1"},
        {"type", "direct"},
        {"participants", {participant("me", "Me"), participant("bo", "Bo")}}},
       "direct",
       "Bo",
       "bo",
       2},
      {"direct: other nameless, conversation named",
       {{"id", "d2"},
        {"type", "direct"},
        {"name", "Chat"},
        {"participants", {participant("bo", nullptr), participant("me", "Me")}}},
       "direct",
       "Chat",
       "bo",
       2},
      {"direct: nothing named",
       {{"id", "d3"}, {"type", "direct"}, {"participants", {participant("bo", nullptr)}}},
       "direct",
       "Direct conversation",
       "bo",
       1},
      {"direct: only me",
       {{"id", "d4"}, {"type", "direct"}, {"participants", {participant("me", "Me")}}},
       "direct",
       "Direct conversation",
       std::nullopt,
       1},
      {"group named",
       {{"id", "g1"},
        {"type", "group"},
        {"name", "Family"},
        {"participants", {participant("a", "A")}}},
       "group",
       "Family",
       std::nullopt,
       1},
      {"group: first three names",
       {{"id", "g2"},
        {"type", "group"},
        {"participants",
         {participant("me", "Me"), participant("a", "A"), participant("b", "B"),
          participant("c", "C"), participant("d", "D")}}},
       "group",
       "A, B, C",
       std::nullopt,
       5},
      {"group: only the second named",
       {{"id", "g3"},
        {"type", "group"},
        {"participants",
         {participant("a", nullptr), participant("b", "B"), participant("c", nullptr),
          participant("d", "D")}}},
       "group",
       "B",
       std::nullopt,
       4},
      {"group: id and name fallbacks",
       {{"id", "g4"},
        {"participants", {{{"id", "x"}, {"name", "Xia"}}, {{"id", "me"}, {"name", "Me"}}}}},
       "group",
       "Xia",
       std::nullopt,
       2},
      {"group: none named",
       {{"id", "g5"}, {"type", "group"}, {"participants", {participant("a", nullptr)}}},
       "group",
       "Group",
       std::nullopt,
       1},
      {"event: none named",
       {{"id", "e1"}, {"type", "event"}, {"participants", {participant("a", nullptr)}}},
       "event",
       "Event",
       std::nullopt,
       1},
      {"unknown type is a group",
       {{"id", "u1"}, {"type", "channel"}},
       "group",
       "Group",
       std::nullopt,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = cloud::format_conversation(c.conversation, me);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->type, c.type);
    EXPECT_EQ(o->display_label, c.label);
    EXPECT_EQ(o->participant_count, c.count);
    ASSERT_EQ(o->other_participant.has_value(), c.other.has_value());
    if (c.other) {
      EXPECT_EQ(o->other_participant->account_id, *c.other);
    }
    EXPECT_FALSE(o->type == "group" && o->other_participant);
  }
  EXPECT_FALSE(cloud::format_conversation({{"type", "group"}}, me)) << "no id";
}

TEST(MessagingFormat, GroupsByKindSortedByLabelIgnoringCase) {
  std::vector<json> list = {
      {{"id", "1"}, {"type", "group"}, {"name", "beta"}},
      {{"id", "2"}, {"type", "group"}, {"name", "Alpha"}},
      {{"id", "3"}, {"type", "group"}, {"name", "alpha"}},
      {{"id", "4"}, {"type", "event"}, {"name", "Trip"}},
      {{"id", "5"}, {"type", "direct"}, {"participants", {participant("z", "Zed")}}},
      {{"id", "6"}, {"type", "weird"}, {"name", "Gamma"}},
  };
  auto g = cloud::group_conversations(list, "me");
  std::vector<std::string> groups;
  for (const auto& o : g.groups) groups.push_back(o.id);
  EXPECT_EQ(groups, (std::vector<std::string>{"2", "3", "1", "6"}));
  ASSERT_EQ(g.events.size(), 1u);
  ASSERT_EQ(g.directs.size(), 1u);
  auto j = g.to_json();
  EXPECT_TRUE(j["error"].is_null());
  EXPECT_EQ(j["directs"][0].dump(),
            R"({"id":"5","type":"direct","name":null,"display_label":"Zed",)"
            R"("other_participant":{"account_id":"z","display_name":"Zed","avatar_url":null},)"
            R"("participant_count":1})");
}

// The exchange carries the sign-in; the token is cached and reused, not exchanged per listing;
// every answer shape the service may use is read.
TEST(MessagingClient, ExchangesOnceThenListsInEveryShape) {
  Standin messaging("messaging");
  ScopedEnv env("ORVANE_MESSAGING_URL", messaging.url() + "/");
  auto me = user("user-ada-shapes");
  for (const char* shape : {"list", "conversations", "items"}) {
    SCOPED_TRACE(shape);
    messaging.config({{"list_shape", shape}});
    auto list = cloud::list_conversations(me);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]["id"], "conv-direct-1");
  }
  auto exchanges = messaging.requests_to("POST", "/api/v1/auth/token-exchange");
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(json::parse(exchanges[0]["body"].get<std::string>()),
            (json{{"account_id", "user-ada-shapes"},
                  {"email", "user-ada-shapes@example.test"},
                  {"name", "Ada Lovelace"}}));
  EXPECT_EQ(exchanges[0]["headers"]["Authorization"], "Bearer id-secret-user-ada-shapes");
  auto session = cloud::cached_session(me.sub);
  ASSERT_TRUE(session);
  auto gets = messaging.requests_to("GET", "/api/v1/conversations");
  ASSERT_EQ(gets.size(), 3u);
  EXPECT_EQ(gets[0]["headers"]["Authorization"], "Bearer " + session->token);
  EXPECT_EQ(gets[0]["headers"]["Accept"], "application/json");

  messaging.config({{"list_shape", "list"}, {"conversations", {{"oops", 1}}}});
  EXPECT_TRUE(cloud::list_conversations(me).empty()) << "anything else is no conversations";
}

TEST(MessagingClient, SessionFreshnessAndTokenMember) {
  Standin messaging("messaging");
  ScopedEnv env("ORVANE_MESSAGING_URL", messaging.url());
  auto me = user("user-ada-fresh");
  // 60 s or less from expiry is not reused.
  cloud::cache_session_for_tests(me.sub, {"mt-old", now_s() + 60});
  messaging.config({{"token_member", "token"}, {"expires_in", 7200}});
  auto s = cloud::session_for(me);
  EXPECT_NE(s.token, "mt-old");
  EXPECT_NEAR(static_cast<double>(s.expires_at), static_cast<double>(now_s() + 7200), 5);
  EXPECT_EQ(cloud::session_for(me).token, s.token);
  EXPECT_EQ(messaging.requests_to("POST", "/api/v1/auth/token-exchange").size(), 1u);
  cloud::drop_session(me.sub);
  EXPECT_FALSE(cloud::cached_session(me.sub));
}

// A token the service no longer accepts is replaced once by a fresh exchange.
TEST(MessagingClient, StaleTokenRepairedOnce) {
  Standin messaging("messaging");
  ScopedEnv env("ORVANE_MESSAGING_URL", messaging.url());
  auto me = user("user-ada-stale");
  cloud::cache_session_for_tests(me.sub, {"mt-revoked", now_s() + 3600});
  EXPECT_EQ(cloud::list_conversations(me).size(), 3u);
  EXPECT_EQ(messaging.requests_to("POST", "/api/v1/auth/token-exchange").size(), 1u);
  EXPECT_EQ(messaging.requests_to("GET", "/api/v1/conversations").size(), 2u);
  EXPECT_NE(cloud::cached_session(me.sub)->token, "mt-revoked");

  // A listing that keeps failing is tried twice, then the failure is the caller's.
  messaging.fault(
      {{"path", "/api/v1/conversations"}, {"status", 502}, {"body", "bad gateway"}, {"times", 0}});
  try {
    cloud::list_conversations(me);
    ADD_FAILURE() << "no failure";
  } catch (const cloud::MessagingError& e) {
    EXPECT_EQ(std::string(e.what()), "HTTP 502: bad gateway");
  }
  EXPECT_EQ(messaging.requests_to("GET", "/api/v1/conversations").size(), 4u);
  EXPECT_EQ(messaging.requests_to("POST", "/api/v1/auth/token-exchange").size(), 2u);
}

TEST(MessagingClient, FailuresCarryTheirMessages) {
  struct Case {
    const char* name;
    std::function<void(Standin&, cloud::Credentials&)> arrange;
    std::string message;  // prefix
  };
  std::vector<Case> cases = {
      {"no email", [](Standin&, cloud::Credentials& c) { c.email.reset(); },
       "Credentials have no email — cannot token-exchange against Messaging"},
      {"exchange 503",
       [](Standin& s, cloud::Credentials&) {
         s.fault({{"path", "/api/v1/auth/token-exchange"}, {"status", 503}, {"body", "down"}});
       },
       "HTTP 503: down"},
      {"exchange without token",
       [](Standin& s, cloud::Credentials&) {
         s.config({{"omit_token", true}});
       },
       R"(Token-exchange response missing access_token: {"expires_in":3600})"},
      {"exchange malformed",
       [](Standin& s, cloud::Credentials&) {
         s.fault({{"path", "/api/v1/auth/token-exchange"}, {"malformed", true}});
       },
       "Token-exchange response missing access_token: "},
      {"stalled",
       [](Standin& s, cloud::Credentials&) {
         cloud::set_timeout_override(0.5);
         s.fault({{"path", "/api/v1/auth/token-exchange"}, {"stall", true}});
       },
       "Network: "},
      {"unreachable",
       [](Standin&, cloud::Credentials&) {
         ::setenv("ORVANE_MESSAGING_URL", "http://127.0.0.1:9", 1);
       },
       "Network: "},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Standin messaging("messaging");
    ScopedEnv env("ORVANE_MESSAGING_URL", messaging.url());
    auto me = user("user-ada-fail-" + std::to_string(n++));
    c.arrange(messaging, me);
    try {
      cloud::list_conversations(me);
      ADD_FAILURE() << "no failure";
    } catch (const cloud::MessagingError& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with(c.message)) << e.what();
      EXPECT_EQ(std::string(e.what()).find("id-secret"), std::string::npos);
    }
    cloud::set_timeout_override(std::nullopt);
    EXPECT_FALSE(cloud::cached_session(me.sub));
  }
}
