#pragma once
// An archive served by the real application, signed in to the gateway stand-in, for the backup
// push tests: photos imported through the real import, or rows laid out by hand.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/time.h"
#include "cloud/auth.h"
#include "cloud/gateway.h"
#include "cloud/push_job.h"
#include "cloud/uplink.h"
#include "db/paths.h"
#include "organizer/import/pipeline.h"
#include "support/app_fixture.h"
#include "support/import_fixtures.h"
#include "support/standins.h"
#include "support/temp_dir.h"

namespace orvane::testing {

inline const std::string PUSH_TOKEN = "push-secret-token-51e2";

inline std::string noise(size_t n, unsigned seed) {
  std::string s(n, '\0');
  unsigned x = seed * 2654435761u + 7;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// Keys of the cloud copy that are not originals: thumbnails, viewing copies, the index.
inline bool derived_key(const std::string& key) {
  return key.starts_with(".orvane/") || key.find("/.thumbs/") != std::string::npos ||
         key.find("/.playable/") != std::string::npos;
}

struct PushWorld {
  TempHome home;
  TempDir gw_root{"orvane-push-gw"};
  TempDir sources{"orvane-push-src"};
  Standin gw{"gateway", {"--root", gw_root.path().string(), "--token", PUSH_TOKEN}};
  AppFixture app;
  cloud::Credentials creds;

  explicit PushWorld(bool signed_in = true) {
    cloud::push_job().clear_for_tests();
    creds.gateway_url = gw.url();
    creds.identity_url = "http://127.0.0.1:9";
    creds.access_token = PUSH_TOKEN;
    creds.expires_at = static_cast<int64_t>(unix_now()) + 7200;
    creds.sub = "user-push";
    if (signed_in) cloud::save_credentials(creds);
  }
  ~PushWorld() {
    cloud::wait_for_push();
    cloud::set_multipart_threshold_for_tests(std::nullopt);
    cloud::push_job().clear_for_tests();
  }

  db::Database& db() { return app.db(); }
  int64_t library_id(const std::string& slug) {
    return db().fetchone("SELECT id FROM libraries WHERE slug = ?", {slug})->get("id").as_int();
  }
  std::filesystem::path library_root(const std::string& slug) {
    return *db::library_root(db(), library_id(slug));
  }

  // Imports `count` dated photos into the library with `slug` through the real import.
  void import_photos(const std::string& slug, int count, int first_variant = 0) {
    auto src = sources.path() / (slug + "-" + std::to_string(first_variant));
    for (int i = 0; i < count; ++i)
      write_bytes(src / ("IMG_" + std::to_string(first_variant + i) + ".jpg"),
                  dated_jpeg(2019, 1 + i % 12, 1 + i % 28, first_variant + i, 16 + i % 5));
    auto library = organizer::resolve_library(db(), slug);
    auto source = organizer::get_or_create_source(db(), resolve_path(src));
    auto root = resolve_path(*db::library_root_from_row(db(), library));
    auto r = organizer::import_source_with_db(db(), source, library, root, resolve_path(src));
    ASSERT_EQ(r.imported, count) << r.to_json().dump();
  }

  // A row of library `slug` at `rel_path` holding `content` (written unless `write` is false).
  int64_t add_row(const std::string& slug, const std::string& rel_path, const std::string& content,
                  bool write = true, const std::string& media_type = "photo") {
    if (write) write_bytes(library_root(slug) / rel_path, content);
    auto cur = db().execute(
        "INSERT INTO media (hash, path, filename, source_type, media_type, file_size, library_id, "
        "rel_path, taken_at) VALUES (?, ?, ?, 'local', ?, ?, ?, ?, '2019-05-01T10:00:00')",
        {md5_hex(content), rel_path, std::filesystem::path(rel_path).filename().string(),
         media_type, static_cast<int64_t>(content.size()), library_id(slug), rel_path});
    return cur.lastrowid;
  }

  AppFixture::Answer start() { return app.post("/api/cloud/push"); }
  // Runs a push to its end through the endpoint; the final record.
  cloud::PushJobState push() {
    auto started = start();
    EXPECT_EQ(started.status, 200) << started.raw;
    cloud::wait_for_push();
    return cloud::push_job().snapshot();
  }

  // Objects of the account: key -> {size, md5}.
  std::map<std::string, json> objects() {
    std::map<std::string, json> out;
    auto state = gw.state();
    for (const auto& [k, v] : state["objects"].items())
      if (k.starts_with("account/")) out[k.substr(8)] = v;
    return out;
  }
  std::map<std::string, json> originals() {
    std::map<std::string, json> out;
    for (auto& [k, v] : objects())
      if (!derived_key(k)) out[k] = v;
    return out;
  }
  // What the cloud should hold as originals: slug/rel_path -> md5 of every live, not local-only
  // row of the eligible libraries.
  std::map<std::string, std::string> expected_originals() {
    std::map<std::string, std::string> out;
    for (const auto& r : db().fetchall(
             std::string("SELECT l.slug, m.rel_path, m.hash FROM media m JOIN libraries l ON l.id "
                         "= m.library_id WHERE m.deleted_at IS NULL AND NOT ") +
             cloud::LOCAL_ONLY_SQL))
      out[r.get("slug").as_text() + "/" + r.get("rel_path").as_text()] = r.get("hash").as_text();
    return out;
  }
  std::map<std::string, std::string> md5s(const std::map<std::string, json>& objs) {
    std::map<std::string, std::string> out;
    for (const auto& [k, v] : objs) out[k] = v["md5"].get<std::string>();
    return out;
  }
  // PUT requests that sent an original (one request or the start of a multipart upload).
  std::vector<std::string> original_uploads() {
    std::vector<std::string> out;
    for (const auto& r : gw.requests()) {
      std::string path = r["path"];
      if (r["method"] == "PUT" && path.starts_with("/v1/media/")) {
        auto key = path.substr(10);
        if (!derived_key(key)) out.push_back(key);
      } else if (r["method"] == "POST" && path == "/v1/uploads") {
        auto body = json::parse(r["body"].get<std::string>(), nullptr, false);
        if (body.is_object() && !derived_key(body.value("path", ""))) out.push_back(body["path"]);
      }
    }
    return out;
  }
  int64_t bookkeeping_rows() {
    return db().fetchone("SELECT COUNT(*) AS n FROM cloud_uploads")->get("n").as_int();
  }
  // Every bookkeeping row names an object the gateway holds, with the recorded content.
  void expect_bookkeeping_held() {
    auto objs = objects();
    for (const auto& r : db().fetchall("SELECT media_id, hash, cloud_key FROM cloud_uploads")) {
      auto key = r.get("cloud_key").as_text();
      auto it = objs.find(key);
      ASSERT_NE(it, objs.end()) << "recorded but not in the cloud: " << key;
      EXPECT_EQ(it->second["md5"], r.get("hash").as_text()) << key;
    }
  }
};

}  // namespace orvane::testing
