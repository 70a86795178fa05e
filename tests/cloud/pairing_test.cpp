#include "cloud/pairing.h"

#include <gtest/gtest.h>

#include <regex>

#include "base/strings.h"
#include "cloud/device.h"
#include "cloud_fixture.h"

using namespace orvane;
using orvane::testing::CloudWorld;

namespace {
const httplib::Headers TUNNEL = {{"cf-ray", "8a1b2c3d4e5f-AMS"},
                                 {"cf-connecting-ip", "203.0.113.9"}};

httplib::Headers with_token(const std::string& token, httplib::Headers h = TUNNEL) {
  h.emplace("X-Orvane-Pair", token);
  return h;
}
}  // namespace

TEST(PairToken, FormAndHash) {
  std::regex form("^[A-HJ-NP-Z2-9]{4}-[A-HJ-NP-Z2-9]{4}-[A-HJ-NP-Z2-9]{4}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto t = cloud::generate_pair_token();
    EXPECT_TRUE(std::regex_match(t, form)) << t;
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 200u);
  auto h = cloud::token_hash("ABCD-EFGH-JKLM");
  EXPECT_TRUE(std::regex_match(h, std::regex("^[0-9a-f]{64}$")));
  EXPECT_EQ(cloud::token_hash("  abcd-efgh-jklm\t"), h);
  EXPECT_NE(cloud::token_hash("ABCDEFGHJKLM"), h);
}

TEST(PairToken, MintListRevokeAndHandshake) {
  CloudWorld w;
  // Minting works with no device registration; the index keeps only the hash.
  auto minted = w.app.post("/api/pair/token", {{"label", "Laptop"}});
  ASSERT_EQ(minted.status, 200) << minted.raw;
  std::string token = minted.body["token"];
  EXPECT_EQ(minted.body["label"], "Laptop");
  EXPECT_TRUE(minted.body["created_at"].is_string());
  auto row = w.app.db().fetchone("SELECT token_hash FROM pairings WHERE id = ?",
                                 {minted.body["id"].get<int64_t>()});
  EXPECT_EQ(row->get("token_hash").as_text(), cloud::token_hash(token));
  EXPECT_NE(row->get("token_hash").as_text(), token);

  struct Case {
    const char* name;
    std::optional<std::string> header;
    int status;
    std::string detail;
  } cases[] = {
      {"exact", token, 200, ""},
      {"lower case with blanks", "  " + to_lower(token) + " ", 200, ""},
      {"without hyphens", replace_all(token, "-", ""), 401, cloud::PAIR_UNKNOWN_MESSAGE},
      {"unknown", std::string("ZZZZ-ZZZZ-ZZZZ"), 401, cloud::PAIR_UNKNOWN_MESSAGE},
      {"missing", std::nullopt, 401, cloud::PAIR_MISSING_MESSAGE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = w.app.get("/api/pair/check", c.header ? with_token(*c.header) : TUNNEL);
    EXPECT_EQ(r.status, c.status) << r.raw;
    if (c.status == 200) {
      EXPECT_EQ(r.body["ok"], true);
      EXPECT_EQ(r.body["label"], "Laptop");
      EXPECT_EQ(r.body["backend_version"], "0.1.0");
      EXPECT_EQ(r.body["master_path"], w.app.master().string());
    } else {
      EXPECT_EQ(r.body["detail"], c.detail);
    }
  }
  // A handshake from a known origin records it; one without an Origin keeps it.
  auto h = with_token(token);
  h.emplace("Origin", "https://app.nimbrel.com");
  EXPECT_EQ(w.app.get("/api/pair/check", h).status, 200);
  EXPECT_EQ(w.app.get("/api/pair/check", with_token(token)).status, 200);
  auto used = w.app.db().fetchone("SELECT last_origin, last_used_at FROM pairings WHERE id = ?",
                                  {minted.body["id"].get<int64_t>()});
  EXPECT_EQ(used->get("last_origin").as_text(), "https://app.nimbrel.com");
  EXPECT_FALSE(used->get("last_used_at").is_null());

  // Newer first within each group, revoked ones last.
  auto second = w.app.post("/api/pair/token", {{"label", nullptr}});
  auto third = w.app.post("/api/pair/token");
  int64_t id1 = minted.body["id"], id2 = second.body["id"], id3 = third.body["id"];
  EXPECT_EQ(w.app.del("/api/pair/" + std::to_string(id2)).body, json({{"ok", true}}));
  auto revoked_at =
      w.app.db().fetchone("SELECT revoked_at FROM pairings WHERE id = ?", {id2})->get("revoked_at");
  EXPECT_EQ(w.app.del("/api/pair/" + std::to_string(id2)).body,
            json({{"ok", true}, {"already_revoked", true}}));
  EXPECT_EQ(
      w.app.db().fetchone("SELECT revoked_at FROM pairings WHERE id = ?", {id2})->get("revoked_at"),
      revoked_at);
  auto missing = w.app.del("/api/pair/99999");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body["detail"], "Pairing not found");
  auto list = w.app.get("/api/pair/list").body;
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["id"], id3);
  EXPECT_EQ(list[1]["id"], id1);
  EXPECT_EQ(list[2]["id"], id2);
  EXPECT_TRUE(list[2]["revoked_at"].is_string());
  EXPECT_FALSE(list[0].contains("token_hash"));

  auto r = w.app.get("/api/pair/check", with_token(second.body["token"]));
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body["detail"], cloud::PAIR_REVOKED_MESSAGE);
}

TEST(PairToken, GateLetsAMintedTokenThroughUntilRevoked) {
  CloudWorld w;
  ASSERT_EQ(w.sign_in().status, 302);
  // From outside this PC, minting, listing and revoking need a token too; the handshake does not.
  EXPECT_EQ(w.app.post("/api/pair/token", json::object(), TUNNEL).status, 401);
  EXPECT_EQ(w.app.get("/api/pair/list", TUNNEL).body["detail"], cloud::PAIR_MISSING_MESSAGE);
  EXPECT_EQ(w.app.del("/api/pair/1", TUNNEL).status, 401);
  EXPECT_EQ(w.app.get("/api/pair/check", TUNNEL).body["detail"], cloud::PAIR_MISSING_MESSAGE);

  auto minted = w.app.post("/api/pair/token", {{"label", "Nimbrel"}});
  std::string token = minted.body["token"];
  int64_t id = minted.body["id"];
  // The new token is what the device now advertises.
  EXPECT_EQ(w.identity.state()["devices"][0]["metadata"]["pair_token"], token);
  EXPECT_EQ(w.app.get("/api/identity/device/status").body["advertised_pair_token"], true);

  auto through = w.app.get("/api/stats", with_token(token));
  EXPECT_EQ(through.status, 200) << through.raw;
  auto by_query = w.app.get("/api/stats?pair=" + to_lower(token), TUNNEL);
  EXPECT_EQ(by_query.status, 200);
  auto row = w.app.db().fetchone("SELECT last_used_at FROM pairings WHERE id = ?", {id});
  EXPECT_FALSE(row->get("last_used_at").is_null());

  ASSERT_EQ(w.app.del("/api/pair/" + std::to_string(id)).status, 200);
  auto refused = w.app.get("/api/stats", with_token(token));
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body["detail"], cloud::PAIR_REVOKED_MESSAGE);
}

TEST(PairToken, SelfHealMintsOnlyForARegistrationWithAStaleToken) {
  CloudWorld w;
  // No registration: nothing happens.
  cloud::ensure_current_pair_token(w.app.db());
  EXPECT_TRUE(w.app.db().fetchall("SELECT id FROM pairings").empty());

  ASSERT_EQ(w.sign_in().status, 302);
  auto reg = cloud::load_device();
  ASSERT_TRUE(reg);
  // The advertised token of another archive (here: one this archive revoked).
  auto first = w.app.db().fetchone("SELECT id FROM pairings")->get("id").as_int();
  std::string advertised = w.identity.state()["devices"][0]["metadata"]["pair_token"];
  ASSERT_EQ(reg->advertised_pair_token, advertised);
  ASSERT_EQ(w.app.del("/api/pair/" + std::to_string(first)).status, 200);

  EXPECT_EQ(w.app.get("/api/identity/device/status").body["advertised_pair_token"], false);
  cloud::ensure_current_pair_token(w.app.db());
  EXPECT_EQ(w.app.get("/api/identity/device/status").body["advertised_pair_token"], true);
  auto rows =
      w.app.db().fetchall("SELECT label, token_hash FROM pairings WHERE revoked_at IS NULL");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].get("label").as_text(), "Nimbrel");
  std::string now_advertised = w.identity.state()["devices"][0]["metadata"]["pair_token"];
  EXPECT_NE(now_advertised, advertised);
  EXPECT_EQ(cloud::token_hash(now_advertised), rows[0].get("token_hash").as_text());

  // A refused advertisement is logged and swallowed; the token is still minted.
  w.app.db().execute("UPDATE pairings SET revoked_at = datetime('now')");
  w.identity.fault({{"path", "/api/v1/devices/self"}, {"status", 500}, {"times", 0}});
  cloud::ensure_current_pair_token(w.app.db());
  EXPECT_EQ(w.app.db().fetchall("SELECT id FROM pairings WHERE revoked_at IS NULL").size(), 1u);
  EXPECT_EQ(w.identity.state()["devices"][0]["metadata"]["pair_token"], now_advertised);
}
