// Audiences over real HTTP: the application in-process, the identity and messaging stand-ins as
// real processes.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "../cloud/cloud_fixture.h"
#include "cloud/auth.h"
#include "cloud/http_client.h"
#include "cloud/messaging.h"

using namespace orvane;
using orvane::testing::CloudWorld;
using orvane::testing::ScopedEnv;
using orvane::testing::Standin;

namespace {

struct AudienceWorld : CloudWorld {
  Standin messaging{"messaging", {"--identity-url", identity.url()}};
  ScopedEnv msg_env{"ORVANE_MESSAGING_URL", messaging.url()};
  int64_t family = 0, collection = 0;

  AudienceWorld() {
    // Sessions are cached per user for the process; every world starts without one.
    cloud::drop_session("user-ada");
    // Counts on a fresh database already holding a library named Family; the row is dereferenced
    // without a check.
    family =
        app.db().fetchone("SELECT id FROM libraries WHERE name = 'Family'")->get("id").as_int();
    // The row goes in by SQL, past the endpoint, so the slug has to be given by hand.
    collection =
        app.db()
            .execute("INSERT INTO collections (name, slug) VALUES ('Summer trip', 'summer-trip')")
            .lastrowid;
  }
  // The timeout override outlives a single world. MessagingFaults sets it to 1.0, and without this
  // reset the tests that run later in the same process would inherit it.
  ~AudienceWorld() { cloud::set_timeout_override(std::nullopt); }

  // The stored rows of a subject as "id|type|name", oldest first.
  std::vector<std::string> rows(const std::string& type, int64_t id) {
    std::vector<std::string> out;
    // Ordering by id gives insertion order, so tests can check that a save keeps the order of the
    // request. A NULL type or name is written as the word null, which gives "conv-gone|null|null"
    // for a conversation without known labels.
    for (const auto& r : app.db().fetchall(
             "SELECT conversation_id, conversation_type, conversation_name FROM share_audiences "
             "WHERE subject_type = ? AND subject_id = ? ORDER BY id",
             {type, id}))
      out.push_back(r["conversation_id"].as_text() + "|" +
                    r["conversation_type"].opt_text().value_or("null") + "|" +
                    r["conversation_name"].opt_text().value_or("null"));
    return out;
  }
  size_t exchanges() { return messaging.requests_to("POST", "/api/v1/auth/token-exchange").size(); }
  size_t listings() { return messaging.requests_to("GET", "/api/v1/conversations").size(); }
};

std::vector<std::string> labels(const json& list) {
  std::vector<std::string> out;
  // A missing or non-text label makes get throw, which fails the test instead of yielding an empty
  // entry.
  for (const auto& o : list) out.push_back(o["display_label"].get<std::string>());
  return out;
}

}  // namespace

TEST(AudiencesApi, ConversationListNeedsASignIn) {
  AudienceWorld w;
  auto r = w.app.get("/api/audiences/conversations");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body["detail"], "Not signed in");

  w.sign_in();
  // Stops here if the sign-in did not work; otherwise the dereference of the credentials further
  // down would have nothing to read.
  ASSERT_TRUE(cloud::load_credentials()) << "not signed in";
  r = w.app.get("/api/audiences/conversations");
  ASSERT_EQ(r.status, 200) << r.raw;
  // A direct conversation is labelled with the other participant, while groups and events carry
  // their own name.
  EXPECT_EQ(labels(r.body["directs"]), (std::vector<std::string>{"Bob"}));
  EXPECT_EQ(r.body["directs"][0]["other_participant"]["account_id"], "user-bob");
  EXPECT_EQ(r.body["directs"][0]["participant_count"], 2);
  EXPECT_EQ(labels(r.body["groups"]), (std::vector<std::string>{"Family"}));
  EXPECT_EQ(r.body["groups"][0]["participant_count"], 3);
  EXPECT_EQ(labels(r.body["events"]), (std::vector<std::string>{"Summer trip"}));
  EXPECT_TRUE(r.body["error"].is_null());

  // A sign-in whose renewal is refused for good: signed out, and the list says why.
  auto creds = *cloud::load_credentials();
  // An expiry of 0 lies far in the past, so the next request has to renew the sign-in first. The
  // change counts only once it is saved, because the application loads the stored credentials.
  creds.expires_at = 0;
  cloud::save_credentials(creds);
  // Set after the sign-in, so that only the renewal meets the 401.
  w.identity.config({{"refresh_status", 401}});
  r = w.app.get("/api/audiences/conversations");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body["detail"], std::string("Session expired: ") + cloud::SIGN_IN_EXPIRED_MESSAGE);
  // The refusal also removes the stored credentials; the user is signed out, not merely turned
  // away once.
  EXPECT_FALSE(cloud::load_credentials());
}

TEST(AudiencesApi, SignInWithoutEmailListsNothingWithTheReason) {
  AudienceWorld w;
  // Has to come before sign_in, which is when the credentials get their email or go without one.
  w.identity.config({{"email", nullptr}});
  w.sign_in();
  ASSERT_TRUE(cloud::load_credentials()) << "not signed in";
  auto r = w.app.get("/api/audiences/conversations");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["error"], "Credentials have no email — cannot token-exchange against Messaging");
  EXPECT_TRUE(r.body["directs"].empty() && r.body["groups"].empty() && r.body["events"].empty());
  // No exchange was tried: the missing email is noticed before the messaging service is contacted.
  EXPECT_EQ(w.exchanges(), 0u);
}

TEST(AudiencesApi, SetAndClearAudiencesOfLibraryAndCollection) {
  AudienceWorld w;
  w.sign_in();
  ASSERT_TRUE(cloud::load_credentials()) << "not signed in";
  // The pair type is spelled out so that type is a std::string and can be joined into the path
  // below.
  for (auto [type, id] : {std::pair<std::string, int64_t>{"library", w.family},
                          std::pair<std::string, int64_t>{"collection", w.collection}}) {
    SCOPED_TRACE(type);
    std::string path = "/api/audiences/" + type + "/" + std::to_string(id);
    auto r = w.app.get(path);
    ASSERT_EQ(r.status, 200) << r.raw;
    // A subject that exists but has no audience answers 200 with an empty list, not 404.
    EXPECT_EQ(r.body,
              (json{{"subject_type", type}, {"subject_id", id}, {"entries", json::array()}}));

    // Four ids with one repeat and one the service does not list. The repeat is dropped at its
    // second place, the others keep the order of the request, and conv-gone is stored without type
    // or name, which leaves three rows.
    r = w.app.put(path, {{"conversation_ids",
                          {"conv-group-1", "conv-direct-1", "conv-group-1", "conv-gone"}}});
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(w.rows(type, id),
              (std::vector<std::string>{"conv-group-1|group|Family", "conv-direct-1|direct|Bob",
                                        "conv-gone|null|null"}));
    ASSERT_EQ(r.body["entries"].size(), 3u);
    EXPECT_EQ(r.body["entries"][0]["conversation_name"], "Family");
    EXPECT_TRUE(r.body["entries"][2]["conversation_type"].is_null());
    // The time depends on the clock, so it is only checked for being there.
    EXPECT_FALSE(r.body["entries"][0]["added_at"].get<std::string>().empty());
    // The answer to a save equals what a later read gives, added_at included.
    EXPECT_EQ(w.app.get(path).body, r.body);

    // The save above has already caused calls, so the baseline is taken here and compared after
    // the clearing.
    size_t calls = w.exchanges() + w.listings();
    r = w.app.put(path, {{"conversation_ids", json::array()}});
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_TRUE(r.body["entries"].empty());
    EXPECT_TRUE(w.rows(type, id).empty());
    EXPECT_EQ(w.exchanges() + w.listings(), calls) << "clearing asks the messaging service nothing";
  }
  // A library's audience and a collection's with the same id are apart.
  w.app.put("/api/audiences/library/" + std::to_string(w.family),
            {{"conversation_ids", {"conv-event-1"}}});
  // The loop left both audiences empty, so the one row here comes from the save just above.
  EXPECT_EQ(w.rows("library", w.family),
            (std::vector<std::string>{"conv-event-1|event|Summer trip"}));
  // Asks for a collection under the library's id. It stays empty only if the subject type is part
  // of the lookup, not the id alone.
  EXPECT_TRUE(w.rows("collection", w.family).empty());
}

// A deleted library or collection takes its audience with it: a library made afterwards under
// the same id is shared with nobody.
TEST(AudiencesApi, ADeletedSubjectsAudienceGoesWithIt) {
  AudienceWorld w;
  auto made = w.app.post("/api/libraries", {{"name", "Work"}});
  ASSERT_EQ(made.status, 200) << made.raw;
  int64_t work = made.body["id"];
  auto coll = w.app.post("/api/collections", {{"name", "Summer"}});
  ASSERT_EQ(coll.status, 200) << coll.raw;
  int64_t summer = coll.body["id"];
  for (auto [type, id] : {std::pair<std::string, int64_t>{"library", work},
                          std::pair<std::string, int64_t>{"collection", summer}}) {
    auto r = w.app.put("/api/audiences/" + type + "/" + std::to_string(id),
                       {{"conversation_ids", {"conv-group-1"}}});
    // No one is signed in, so these rows carry ids without labels; for the deletion it matters
    // only that they exist.
    ASSERT_EQ(r.status, 200) << r.raw;
  }
  ASSERT_EQ(w.app.del("/api/libraries/" + std::to_string(work)).status, 200);
  ASSERT_EQ(w.app.del("/api/collections/" + std::to_string(summer)).status, 200);
  // Looks in the table itself, so leftover rows show up even if the next library gets a different
  // id.
  EXPECT_TRUE(w.rows("library", work).empty());
  EXPECT_TRUE(w.rows("collection", summer).empty());
  auto again = w.app.post("/api/libraries", {{"name", "Work again"}});
  ASSERT_EQ(again.status, 200) << again.raw;
  // dump() turns the numeric id into the text needed for the path.
  auto r = w.app.get("/api/audiences/library/" + again.body["id"].dump());
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_TRUE(r.body["entries"].empty()) << r.raw;
}

TEST(AudiencesApi, SavingWithoutASignInStoresIdsOnly) {
  AudienceWorld w;
  auto r = w.app.put("/api/audiences/collection/" + std::to_string(w.collection),
                     {{"conversation_ids", {"conv-group-1"}}});
  ASSERT_EQ(r.status, 200) << r.raw;
  // A missing sign-in does not refuse the save, unlike the conversation list, which answers 401.
  EXPECT_EQ(w.rows("collection", w.collection),
            (std::vector<std::string>{"conv-group-1|null|null"}));
  EXPECT_EQ(w.exchanges() + w.listings(), 0u);
}

TEST(AudiencesApi, BadRequestsChangeNothing) {
  AudienceWorld w;
  std::string lib = "/api/audiences/library/" + std::to_string(w.family);
  // One stored row to begin with, so that a refused request that wrongly cleared the audience
  // would be noticed.
  ASSERT_EQ(w.app.put(lib, {{"conversation_ids", {"conv-group-1"}}}).status, 200);
  auto before = w.rows("library", w.family);
  ASSERT_EQ(before.size(), 1u);

  struct Case {
    const char* name;
    // Each request is held as a function and runs inside the loop, under its own trace and
    // directly before the checks. The lambdas refer to w, lib and raw_put, which outlive the list.
    std::function<orvane::testing::AppFixture::Answer()> call;
    int status;
    std::string detail;  // empty: not checked
  };
  // The fixture's put takes a JSON value and so cannot send broken text; this goes to the client
  // directly. Without a response the status is 0, which matches no case. Parsing with exceptions
  // off gives a discarded value instead of throwing.
  auto raw_put = [&](const std::string& path, const std::string& body) {
    auto r = w.app.client().Put(path, body, "application/json");
    orvane::testing::AppFixture::Answer a;
    a.status = r ? r->status : 0;
    a.body = r ? json::parse(r->body, nullptr, false) : json();
    return a;
  };
  // A known type with an unknown id gives 404 with a detail, while a wrong type, a wrong id format
  // or a wrong body shape gives 422.
  std::vector<Case> cases = {
      {"unknown library", [&] { return w.app.get("/api/audiences/library/999"); }, 404,
       "library 999 not found"},
      {"unknown collection write",
       [&] {
         return w.app.put("/api/audiences/collection/999", {{"conversation_ids", {"x"}}});
       },
       404, "collection 999 not found"},
      {"unknown subject type", [&] { return w.app.get("/api/audiences/album/1"); }, 422, ""},
      {"unknown subject type write",
       [&] {
         return w.app.put("/api/audiences/album/1", {{"conversation_ids", {"x"}}});
       },
       422, ""},
      {"id not a number", [&] { return w.app.get("/api/audiences/library/first"); }, 422, ""},
      {"ids not a list",
       [&] {
         return w.app.put(lib, {{"conversation_ids", "conv-group-1"}});
       },
       422, ""},
      {"id not text",
       [&] {
         // One good id beside a bad one: the request is refused as a whole and "a" is not stored.
         return w.app.put(lib, {{"conversation_ids", {"a", 7}}});
       },
       422, ""},
      {"body not an object", [&] { return raw_put(lib, "[\"conv-x\"]"); }, 422, ""},
      {"body not JSON", [&] { return raw_put(lib, "{conversation_ids"); }, 422, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.call();
    EXPECT_EQ(r.status, c.status);
    if (!c.detail.empty()) {
      EXPECT_EQ(r.body["detail"], c.detail);
    }
    // Checked after each case, so a change is reported under the request that caused it.
    EXPECT_EQ(w.rows("library", w.family), before);
    EXPECT_TRUE(w.rows("collection", 999).empty());
  }
}

// Faults of the messaging service: the list answers 200 with the reason, no stored audience
// changes by it, a save still stores the ids, and no token reaches the log.
struct FaultCase {
  // Becomes the last part of the test name, so it must be unique and limited to letters, digits
  // and underscores.
  const char* name;
  json fault;  // null: none
  json settings;
  bool refused_identity_token;  // the sign-in's token no longer satisfies the identity check
  std::string error;            // prefix; empty: no error expected
  // Kept apart from error because the two do not always go together: listing_malformed expects
  // neither an error nor conversations.
  bool listed;                  // the conversations still come through
};

// The entries fill FaultCase by position, so a new field has to be added in the same place in each
// entry.
std::vector<FaultCase> fault_cases() {
  // With the timeout at 1.0, exchange_stalled runs into it and reports a network error, while the
  // 200 ms of exchange_slow fit and the list comes through. The prefix for exchange_malformed
  // stops before the part that quotes the answer.
  return {
      {"listing_503",
       {{"path", "/api/v1/conversations"}, {"status", 503}, {"body", "busy"}, {"times", 0}},
       nullptr,
       false,
       "HTTP 503: busy",
       false},
      {"exchange_500",
       {{"path", "/api/v1/auth/token-exchange"}, {"status", 500}, {"body", "oops"}},
       nullptr,
       false,
       "HTTP 500: oops",
       false},
      {"exchange_stalled",
       {{"path", "/api/v1/auth/token-exchange"}, {"stall", true}},
       nullptr,
       false,
       "Network: ",
       false},
      {"exchange_slow",
       {{"path", "/api/v1/auth/token-exchange"}, {"delay_ms", 200}},
       nullptr,
       false,
       "",
       true},
      {"exchange_malformed",
       {{"path", "/api/v1/auth/token-exchange"}, {"malformed", true}},
       nullptr,
       false,
       "Token-exchange response missing access_token: ",
       false},
      {"exchange_without_token",
       nullptr,
       {{"omit_token", true}},
       false,
       R"(Token-exchange response missing access_token: {"expires_in":3600})",
       false},
      {"identity_token_refused", nullptr, nullptr, true,
       R"(HTTP 401: {"detail":"identity token refused"})", false},
      {"listing_malformed",
       {{"path", "/api/v1/conversations"}, {"malformed", true}},
       nullptr,
       false,
       "",
       false},
  };
}

class MessagingFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(MessagingFaults, ListAnswersTheReasonAndSavesIdsOnly) {
  const FaultCase& c = GetParam();
  {
    AudienceWorld w;
    w.sign_in();
    ASSERT_TRUE(cloud::load_credentials()) << "not signed in";
    std::string lib = "/api/audiences/library/" + std::to_string(w.family);
    // Saved before any fault is set, so this row has its labels and shows later whether the
    // failing list touched it.
    ASSERT_EQ(w.app.put(lib, {{"conversation_ids", {"conv-group-1"}}}).status, 200);
    auto before = w.rows("library", w.family);
    ASSERT_EQ(before, (std::vector<std::string>{"conv-group-1|group|Family"}));
    // The save above may have left a session in the cache. With it the next request could skip the
    // exchange, and the exchange faults would not be met.
    cloud::drop_session("user-ada");
    cloud::set_timeout_override(1.0);
    if (!c.fault.is_null()) w.messaging.fault(c.fault);
    if (!c.settings.is_null()) w.messaging.config(c.settings);
    // With the session dropped, the next exchange must present this stored token, and it is
    // refused.
    if (c.refused_identity_token) {
      auto creds = *cloud::load_credentials();
      creds.access_token = "no-longer-valid";
      cloud::save_credentials(creds);
    }

    ::testing::internal::CaptureStdout();
    auto r = w.app.get("/api/audiences/conversations");
    // Read between the two requests, because the save below replaces the row on purpose.
    auto after_listing = w.rows("library", w.family);
    // The save learns labels the same way, so it meets the same fault.
    if (!c.fault.is_null()) w.messaging.fault(c.fault);
    auto saved = w.app.put(lib, {{"conversation_ids", {"conv-direct-1"}}});
    // Ends the capture before the first assertion; a failed ASSERT returns at once and would leave
    // the output captured.
    std::string out = ::testing::internal::GetCapturedStdout();

    ASSERT_EQ(r.status, 200) << r.raw;
    if (c.error.empty()) {
      EXPECT_TRUE(r.body["error"].is_null()) << r.raw;
    } else {
      EXPECT_TRUE(r.body["error"].get<std::string>().starts_with(c.error)) << r.raw;
    }
    EXPECT_EQ(r.body["groups"].size(), c.listed ? 1u : 0u) << r.raw;
    EXPECT_EQ(r.body["directs"].size(), c.listed ? 1u : 0u) << r.raw;
    EXPECT_EQ(after_listing, before);
    ASSERT_EQ(saved.status, 200) << saved.raw;
    auto stored = w.rows("library", w.family);
    // Labels are stored exactly when the list came through; otherwise the id is saved alone.
    EXPECT_EQ(stored, (std::vector<std::string>{c.listed ? "conv-direct-1|direct|Bob"
                                                         : "conv-direct-1|null|null"}));

    auto creds = cloud::load_credentials();
    ASSERT_TRUE(creds);
    EXPECT_EQ(out.find(creds->access_token), std::string::npos) << out;
    for (const auto& req : w.messaging.requests()) {
      auto auth = req["headers"].value("Authorization", std::string());
      // "Bearer " is 7 characters long, so substr(7) is the token. The length check also skips
      // requests without the header: searching for an empty string finds it at position 0 and
      // would fail the check.
      if (auth.size() > 7) {
        EXPECT_EQ(out.find(auth.substr(7)), std::string::npos) << out;
      }
    }
    // A session is there only if an exchange succeeded, so its absence is no failure.
    if (auto s = cloud::cached_session("user-ada")) {
      EXPECT_EQ(out.find(s->token), std::string::npos) << out;
    }
  }
}

// The generator puts the case name in place of a number, as in
// AudiencesApi/MessagingFaults.ListAnswersTheReasonAndSavesIdsOnly/listing_503.
INSTANTIATE_TEST_SUITE_P(AudiencesApi, MessagingFaults, ::testing::ValuesIn(fault_cases()),
                         [](const auto& info) { return std::string(info.param.name); });
