// Derived objects and index publishing against the gateway stand-in over real sockets: small
// thumbnails (made when missing, unturned for the cloud), viewing copies, derived deletions, the
// index snapshot, the shares and the manifest that goes last.
#include "cloud/derived.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/time.h"
#include "cloud/auth.h"
#include "cloud/gateway.h"
#include "cloud/push_job.h"
#include "db/database.h"
#include "db/paths.h"
#include "indexer/thumbnailer.h"
#include "support/image_fixtures.h"
#include "support/log_capture.h"
#include "support/standins.h"
#include "support/temp_dir.h"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;
using cloud::Credentials;

const std::string TOKEN = "derived-gw-token-51c2e8";

struct World {
  TempHome home;
  TempDir master{"orvane-derived-master"};
  TempDir gw_root{"orvane-derived-gw"};
  // The gateway keeps its objects under gw_root, which lets stored() read the uploaded bytes from
  // disk without going through the client under test.
  Standin gw{"gateway", {"--root", gw_root.path().string(), "--token", TOKEN}};
  TempDir tmp{"orvane-derived-tmp"};
  // Temporary snapshots and manifests land here, so the test can see what stays behind.
  ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};
  std::unique_ptr<db::Database> db;
  Credentials creds;
  cloud::PushJob job;
  int64_t personal = 0, family = 0;

  // The order matters: init_orvane lays out the archive first, then the database inside it is
  // opened, connected and given its schema, and only then can the library ids be looked up by
  // slug. The expiry lies an hour ahead, so the token counts as current for the whole test.
  World() {
    db::init_orvane(master.path(), std::vector<std::string>{"Personal", "Family"});
    db = std::make_unique<db::Database>(master.path() / ".orvane" / "orvane.db");
    db->connect();
    db->init_schema();
    personal = db->fetchone("SELECT id FROM libraries WHERE slug = 'personal'")->get("id").as_int();
    family = db->fetchone("SELECT id FROM libraries WHERE slug = 'family'")->get("id").as_int();
    // The base address carries a trailing slash on purpose. calls() only accepts paths that begin
    // with "/v1/media/", so a client that joined the two into a double slash would make the upload
    // checks fail.
    creds.gateway_url = gw.url() + "/";
    creds.identity_url = "http://127.0.0.1:9";
    creds.access_token = TOKEN;
    creds.expires_at = static_cast<int64_t>(unix_now()) + 3600;
    creds.sub = "user-1";
    job.reset_for_start(utc_iso_now());
  }
  // The share refresher is set through a free function and outlives a test, while MidRunRefresh
  // installs a lambda holding references to its own locals. Clearing it here keeps a later test
  // from calling into objects that no longer exist.
  ~World() {
    cloud::set_share_refresher({});
    if (db) db->close();
  }

  std::vector<db::Row> libraries() {
    return db->fetchall("SELECT id, name, slug, folder, root_path FROM libraries ORDER BY id");
  }
  // The result of library_root is dereferenced unchecked, so the id must belong to an existing
  // library; the tests pass only personal and family.
  fs::path library(int64_t id) { return *db::library_root(*db, id); }
  // Only works out where the small thumbnail belongs. Tests check for the file or write it
  // themselves.
  fs::path thumb(int64_t lib, const std::string& hash) {
    return indexer::get_thumbnail_path(library(lib) / ".thumbs", hash, "s");
  }

  // A media row over a file written into the library; its fingerprint is the content's MD5.
  std::string add(int64_t lib, const std::string& rel, const std::string& content,
                  const std::string& type = "photo", int rotation = 0, bool has_thumb = true,
                  std::optional<std::string> playable_ext = std::nullopt) {
    write_bytes(library(lib) / rel, content);
    // Equal content gives an equal fingerprint. The tests therefore vary the image seed for
    // separate photos and reuse one content to get two rows with the same hash.
    std::string hash = md5_hex(content);
    // The thumbnail and viewing-copy columns are only claims: no such file is written here. With
    // has_thumb true and nothing on disk, a push has to make the thumbnail itself. Passing "jpg"
    // as playable_ext stores status "ok" and extension "jpg"; leaving it out stores null in both.
    db->execute(
        "INSERT INTO media (hash, filename, media_type, file_size, library_id, rel_path, "
        "has_thumb_s, rotation, playable_status, playable_ext) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, "
        "?)",
        {hash, fs::path(rel).filename().string(), type, static_cast<int64_t>(content.size()), lib,
         rel, has_thumb ? 1 : 0, rotation, playable_ext ? db::Value("ok") : db::Value(nullptr),
         playable_ext});
    return hash;
  }

  // The cloud key mirrors the local layout below the library's slug: for slug "family" and a hash
  // starting "ab12" it is "family/.thumbs/ab/ab12….s.jpg".
  std::string key_of_thumb(const std::string& slug, const std::string& hash) {
    return slug + "/.thumbs/" + hash.substr(0, 2) + "/" + hash + ".s.jpg";
  }
  // Looks the key up in the gateway's own state, where object names start with "account/". An
  // absent object comes back as a null value, so tests ask is_null() to show that nothing was
  // stored or that it was deleted.
  json object(const std::string& key) {
    auto objs = gw.state()["objects"];
    std::string full = "account/" + key;
    return objs.contains(full) ? objs[full] : json();
  }
  std::string stored(const std::string& key) {
    return read_file(gw_root.path() / "objects" / "account" / key);
  }
  // Keys of the uploads and deletions in the order they arrived.
  std::vector<std::string> calls(const std::string& method) {
    std::vector<std::string> out;
    for (const auto& r : gw.requests()) {
      std::string path = r["path"];
      // Refused requests are kept as well, so a PUT answered with an error still counts as a call.
      // The prefix is cut off, which leaves the bare key: "/v1/media/family/x" becomes "family/x".
      if (r["method"] == method && path.rfind("/v1/media/", 0) == 0)
        out.push_back(path.substr(std::string("/v1/media/").size()));
    }
    return out;
  }
  // Sorted by key, so an expected list with several keys must be sorted before it is compared.
  std::vector<std::string> derived_keys() {
    std::vector<std::string> out;
    for (const auto& r : db->fetchall("SELECT cloud_key FROM cloud_derived ORDER BY cloud_key"))
      out.push_back(r.get("cloud_key").as_text());
    return out;
  }
  // Files below `root` whose names end in `suffix`.
  static std::vector<std::string> files_ending(const fs::path& root, const std::string& suffix) {
    std::vector<std::string> out;
    std::error_code ec;
    // The error-code forms are used so that a missing root gives an empty list instead of an
    // exception. An error during the walk ends it with what was found so far.
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename().string().ends_with(suffix)) out.push_back(it->path().string());
    return out;
  }
  // TMPDIR points at this directory, so what is listed here after a publish is a temporary file
  // that was not removed. Directory order is unspecified, which does not matter because the tests
  // expect an empty list.
  std::vector<std::string> temp_leftovers() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp.path())) out.push_back(e.path().string());
    return out;
  }
  fs::path shares() { return master.path() / ".orvane" / "shares"; }
};

// Twice as wide as high, so a quarter turn shows in the size alone: a small thumbnail is 200x100
// unturned and 100x200 turned. Different seeds give different pictures and so different
// fingerprints.
std::string landscape_jpeg(int seed) {
  return encode_image(photo_like_image(300, 150, seed), ".jpg[Q=90]");
}

std::pair<int, int> size_of(const std::string& jpeg) {
  auto img = decode_image(jpeg);
  return {img.width(), img.height()};
}

// Each row stands for one reason: a is already recorded in the cloud, b has neither a small
// thumbnail nor a viewing copy to send, c has no thumbnail but does have a viewing copy, and d is
// in the trash. Only c may be left.
TEST(DerivedPending, SelectsByFingerprintAndKindInTheGivenLibraries) {
  World w;
  auto a = w.add(w.personal, "Photos/2020/a.jpg", landscape_jpeg(1));
  auto b = w.add(w.personal, "Photos/2020/b.jpg", landscape_jpeg(2), "photo", 0, false);
  auto c = w.add(w.family, "Photos/2020/c.jpg", landscape_jpeg(3), "photo", 0, false, "jpg");
  auto d = w.add(w.family, "Photos/2020/d.jpg", landscape_jpeg(4));
  w.db->execute("UPDATE media SET deleted_at = datetime('now') WHERE hash = ?", {d});
  // Already in the cloud under another key: the test is by fingerprint, not by key.
  w.db->execute(
      "INSERT INTO cloud_derived (cloud_key, hash, kind, size_bytes) VALUES ('old/x.s.jpg', ?, "
      "'s', 1)",
      {a});

  auto hashes = [](const std::vector<db::Row>& rows) {
    std::set<std::string> out;
    for (const auto& r : rows) out.insert(r.get("hash").as_text());
    return out;
  };
  // An empty library list selects nothing; it does not mean all libraries.
  EXPECT_TRUE(cloud::derived_pending(*w.db, {}).empty());
  EXPECT_TRUE(hashes(cloud::derived_pending(*w.db, {w.personal})).empty()) << b;
  EXPECT_EQ(hashes(cloud::derived_pending(*w.db, {w.personal, w.family})),
            std::set<std::string>{c});
  // The columns below are what callers may read from a pending row, so dropping one from the query
  // breaks this contract.
  auto rows = cloud::derived_pending(*w.db, {w.family});
  ASSERT_EQ(rows.size(), 1u);
  for (const char* col : {"id", "hash", "library_id", "rel_path", "media_type", "has_thumb_s",
                          "playable_status", "playable_ext", "rotation"})
    EXPECT_TRUE(rows[0].has(col)) << col;
}

// A rotated photo without a local small thumbnail: the local one is made turned, the cloud one
// unturned from a temporary ".s.cloud.jpg" that never stays, whether or not the upload worked.
TEST(PushDerived, RotatedPhotoGoesUpUnturnedAndLeavesNoTemporaryCopy) {
  // Both outcomes start from their own World, so the refused round cannot profit from a thumbnail
  // or a cloud_derived row left by the accepted one.
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "upload refused" : "upload accepted");
    World w;
    std::string original = landscape_jpeg(7);
    auto hash = w.add(w.family, "Photos/2021/turned.jpg", original, "photo", 90);
    if (fail)
      w.gw.fault({{"method", "PUT"},
                  {"path", "/v1/media/family/.thumbs/*"},
                  {"status", 500},
                  {"body", "disk trouble"},
                  {"times", 0}});

    cloud::push_derived(w.creds, *w.db, w.libraries(), w.job);

    // The row claims a thumbnail but none was on disk, so the push made this one. The 300x150
    // original shrinks to 200x100 and the quarter turn makes it 100x200. It stays even when the
    // upload is refused.
    auto local = w.thumb(w.family, hash);
    ASSERT_TRUE(fs::exists(local));
    EXPECT_EQ(size_of(read_file(local)), std::make_pair(100, 200));
    EXPECT_TRUE(World::files_ending(w.master.path(), ".cloud.jpg").empty());
    auto key = w.key_of_thumb("family", hash);
    auto state = w.job.snapshot();
    if (!fail) {
      std::string sent = w.stored(key);
      EXPECT_EQ(size_of(sent), std::make_pair(200, 100));
      // Compares with a thumbnail generated at rotation 0, so the check covers the exact bytes and
      // not just the orientation. It relies on the generator giving the same output for the same
      // input.
      EXPECT_EQ(md5_hex(sent), md5_hex(indexer::generate_thumbnail(original, "s", 0)));
      EXPECT_EQ(w.object(key)["md5"], md5_hex(sent));
      EXPECT_EQ(w.derived_keys(), std::vector<std::string>{key});
      auto row = w.db->fetchone("SELECT hash, kind, size_bytes FROM cloud_derived");
      EXPECT_EQ(row->get("hash").as_text(), hash);
      EXPECT_EQ(row->get("kind").as_text(), "s");
      EXPECT_EQ(row->get("size_bytes").as_int(), static_cast<int64_t>(sent.size()));
      EXPECT_EQ(state.failed_files, 0);
    } else {
      EXPECT_TRUE(w.object(key).is_null());
      EXPECT_TRUE(w.derived_keys().empty());
      ASSERT_EQ(state.errors.size(), 1u);
      // The error list shows the plain thumbnail name, neither the full cloud key nor the name of
      // the temporary copy.
      EXPECT_EQ(state.errors[0].file, hash + ".s.jpg");
      EXPECT_NE(state.errors[0].message.find("HTTP 500"), std::string::npos);
      EXPECT_EQ(state.failed_files, 1);
      EXPECT_FALSE(state.quota_full);
    }
    EXPECT_FALSE(state.current_file.has_value());
  }
}

// A video's thumbnails come from a frame of it: turned on this PC, unturned in the cloud.
TEST(PushDerived, RotatedVideoThumbnailIsMadeFromItsFrame) {
  World w;
  fs::path made = w.tmp.path() / "clip.mp4";
  // The clip is built outside the library because add() needs the finished bytes to compute the
  // fingerprint and writes the library file itself. At 320x240 the longer side shrinks to 200,
  // giving 200x150 unturned and 150x200 after the quarter turn.
  make_test_video(made, 1.5, 320, 240);
  std::string clip = read_file(made);
  fs::remove(made);
  auto hash = w.add(w.family, "Videos/2022/clip.mp4", clip, "video", 90);

  cloud::push_derived(w.creds, *w.db, w.libraries(), w.job);

  EXPECT_EQ(size_of(read_file(w.thumb(w.family, hash))), std::make_pair(150, 200));
  std::string sent = w.stored(w.key_of_thumb("family", hash));
  EXPECT_EQ(size_of(sent), std::make_pair(200, 150));
  EXPECT_TRUE(World::files_ending(w.master.path(), ".cloud.jpg").empty());
  EXPECT_EQ(w.job.snapshot().failed_files, 0);
}

// The local turned thumbnail exists but the picture it came from is gone: no unturned one can be
// made, so nothing goes up, and that is logged, not counted as a failure.
TEST(PushDerived, RotatedRowWithoutItsPictureIsSkipped) {
  World w;
  auto hash = w.add(w.personal, "Photos/2021/lost.jpg", landscape_jpeg(13), "photo", 180);
  // The turned thumbnail is put in place by hand before the picture is removed, so the only thing
  // the push lacks is the source for the unturned one.
  write_bytes(w.thumb(w.personal, hash), indexer::generate_thumbnail(landscape_jpeg(13), "s", 180));
  fs::remove(w.library(w.personal) / "Photos/2021/lost.jpg");
  LogCapture logs;

  cloud::push_derived(w.creds, *w.db, w.libraries(), w.job);

  EXPECT_TRUE(w.calls("PUT").empty());
  EXPECT_EQ(w.job.snapshot().failed_files, 0);
  EXPECT_NE(logs.text().find("[cloud] unturned thumbnail for " + hash.substr(0, 8) + ": "),
            std::string::npos)
      << logs.text();
  EXPECT_TRUE(World::files_ending(w.master.path(), ".cloud.jpg").empty());
  EXPECT_TRUE(w.derived_keys().empty());
}

TEST(PushDerived, UnturnedCopyIsRemovedWhenTheGatewayIsOutOfReach) {
  World w;
  auto hash = w.add(w.personal, "Photos/2021/r.jpg", landscape_jpeg(8), "photo", 270);
  // Changed only after World is set up, so everything local works and just the connection fails. A
  // refused upload is listed in the job and the push goes on; an unreachable gateway ends it with
  // an exception, and the temporary copy must be gone on that path too.
  w.creds.gateway_url = "http://127.0.0.1:9/";
  EXPECT_THROW(cloud::push_derived(w.creds, *w.db, w.libraries(), w.job),
               cloud::GatewayUnreachable);
  // The local thumbnail is made before the upload is tried, and it is kept although the push
  // failed.
  EXPECT_TRUE(fs::exists(w.thumb(w.personal, hash)));
  EXPECT_TRUE(World::files_ending(w.master.path(), ".cloud.jpg").empty());
  EXPECT_TRUE(w.derived_keys().empty());
}

// An unrotated photo sends its local thumbnail as it is; a second push sends nothing.
TEST(PushDerived, SendsLocalThumbnailOnceAndSkipsWhatIsDone) {
  World w;
  std::string original = landscape_jpeg(9);
  auto hash = w.add(w.personal, "Photos/2019/p.jpg", original);
  // The local thumbnail exists: it is sent byte for byte, not made again.
  std::string local_thumb = indexer::generate_thumbnail(landscape_jpeg(10), "s", 0);
  write_bytes(w.thumb(w.personal, hash), local_thumb);
  // A row whose thumbnail cannot be made (undecodable bytes) is skipped without an error.
  LogCapture logs;
  auto broken = w.add(w.personal, "Photos/2019/broken.jpg", "not a picture at all");

  cloud::push_derived(w.creds, *w.db, w.libraries(), w.job);
  auto key = w.key_of_thumb("personal", hash);
  EXPECT_EQ(md5_hex(w.stored(key)), md5_hex(local_thumb));
  EXPECT_EQ(w.calls("PUT"), std::vector<std::string>{key});
  EXPECT_EQ(w.job.snapshot().failed_files, 0);
  EXPECT_NE(logs.text().find("[cloud] thumbnail for " + broken.substr(0, 8) + ": "),
            std::string::npos)
      << logs.text();
  EXPECT_FALSE(fs::exists(w.thumb(w.personal, broken)));

  auto pending = cloud::derived_pending(*w.db, {w.personal, w.family});
  ASSERT_EQ(pending.size(), 1u);  // only the broken one, which keeps waiting
  EXPECT_EQ(pending[0].get("hash").as_text(), broken);
  cloud::push_derived(w.creds, *w.db, w.libraries(), w.job);
  // Still one upload in total: the photo is now recorded by fingerprint, and the broken row is
  // tried again but has nothing to send.
  EXPECT_EQ(w.calls("PUT").size(), 1u);
}

// A fingerprint already recorded under any key is done: a library that holds it again sends
// nothing.
TEST(PushDerived, FingerprintRecordedUnderAnotherKeyIsDone) {
  World w;
  auto hash = w.add(w.family, "Photos/2019/same.jpg", landscape_jpeg(11));
  // The recorded key gets an extra ending so that it cannot equal the key the push would use. Only
  // a lookup by hash can then hold the upload back.
  w.db->execute(
      "INSERT INTO cloud_derived (cloud_key, hash, kind, size_bytes) VALUES (?, ?, 's', 10)",
      {w.key_of_thumb("family", hash) + ".earlier", hash});
  cloud::push_derived(w.creds, *w.db, w.libraries(), w.job);
  EXPECT_TRUE(w.calls("PUT").empty());
}

// Two rows holding one content (an index whose fingerprint column does not enforce uniqueness)
// share one small-thumbnail object.
TEST(PushDerived, TwoRowsOfOneContentMakeOneObject) {
  World w;
  std::string schema(db::schema_sql());
  auto start = schema.find("CREATE TABLE IF NOT EXISTS media (");
  ASSERT_NE(start, std::string::npos);
  // Cuts the media table's statement out of the schema, from its start through the first ");"
  // after it; the 2 added keeps those two characters. This holds only while ");" does not occur
  // earlier inside the table definition.
  std::string media_table = schema.substr(start, schema.find(");", start) + 2 - start);
  auto unique = media_table.find("TEXT UNIQUE");
  ASSERT_NE(unique, std::string::npos);
  media_table.replace(unique, std::string("TEXT UNIQUE").size(), "TEXT");
  w.db->executescript("DROP TABLE media; " + media_table);
  // Running the whole schema again leaves the altered media table alone, because its statement
  // says IF NOT EXISTS.
  w.db->init_schema();

  std::string content = landscape_jpeg(14);
  auto hash = w.add(w.family, "Photos/2019/one.jpg", content);
  ASSERT_EQ(w.add(w.family, "Photos/2019/copy of one.jpg", content), hash);
  // Both rows are pending at first, yet one upload settles them together, since a row counts as
  // done by its fingerprint.
  ASSERT_EQ(cloud::derived_pending(*w.db, {w.family}).size(), 2u);

  cloud::push_derived(w.creds, *w.db, w.libraries(), w.job);

  EXPECT_EQ(w.calls("PUT"), std::vector<std::string>{w.key_of_thumb("family", hash)});
  EXPECT_EQ(w.derived_keys(), std::vector<std::string>{w.key_of_thumb("family", hash)});
  EXPECT_TRUE(cloud::derived_pending(*w.db, {w.family}).empty());
}

TEST(PushDerived, ViewingCopiesGoUpUnderPlayable) {
  World w;
  std::string raw = "RAW bytes a browser cannot show";
  std::string copy = landscape_jpeg(12);
  // The photo's small thumbnail is missing: it is made from the viewing copy, since the original
  // does not decode.
  auto photo = w.add(w.family, "Originals/2020/x.dng", raw, "photo", 0, true, "jpg");
  // A viewing copy lies under .playable, in a folder named by the first two characters of the
  // hash. The cloud key repeats this path below the library's slug.
  write_bytes(w.library(w.family) / ".playable" / photo.substr(0, 2) / (photo + ".jpg"), copy);
  std::string clip = "an mp4 viewing copy's bytes";
  auto video = w.add(w.family, "Originals/2020/v.avi", "avi bytes", "video", 0, false, "mp4");
  write_bytes(w.library(w.family) / ".playable" / video.substr(0, 2) / (video + ".mp4"), clip);
  // Status "ok" but no copy on disk (it is made again by the viewing-copy pass): no error.
  w.add(w.family, "Originals/2020/gone.avi", "other avi", "video", 0, false, "mp4");

  cloud::push_derived(w.creds, *w.db, w.libraries(), w.job);

  std::string photo_copy_key = "family/.playable/" + photo.substr(0, 2) + "/" + photo + ".jpg";
  std::string video_key = "family/.playable/" + video.substr(0, 2) + "/" + video + ".mp4";
  EXPECT_EQ(md5_hex(w.stored(photo_copy_key)), md5_hex(copy));
  EXPECT_EQ(md5_hex(w.stored(video_key)), md5_hex(clip));
  EXPECT_EQ(md5_hex(w.stored(w.key_of_thumb("family", photo))),
            md5_hex(indexer::generate_thumbnail(copy, "s", 0)));
  EXPECT_EQ(w.job.snapshot().failed_files, 0);
  auto kinds =
      w.db->fetchall("SELECT kind, size_bytes FROM cloud_derived WHERE cloud_key = ?", {video_key});
  ASSERT_EQ(kinds.size(), 1u);
  EXPECT_EQ(kinds[0].get("kind").as_text(), "playable");
  EXPECT_EQ(kinds[0].get("size_bytes").as_int(), static_cast<int64_t>(clip.size()));
  // Three objects: the photo's thumbnail, its viewing copy and the video's viewing copy. The video
  // is marked as having no small thumbnail, and the row without a copy on disk adds nothing.
  EXPECT_EQ(w.derived_keys().size(), 3u);
}

TEST(PushDerived, FullQuotaStopsTheUploadsWithoutAnError) {
  World w;
  // 100 bytes is less than one of these thumbnails needs, so the first upload already hits the
  // limit. With three photos waiting, a count of one PUT shows that the push stopped there instead
  // of trying the rest.
  w.gw.config({{"quota_bytes", 100}});
  for (int i = 0; i < 3; ++i)
    w.add(w.personal, "Photos/2020/q" + std::to_string(i) + ".jpg", landscape_jpeg(20 + i));
  cloud::push_derived(w.creds, *w.db, w.libraries(), w.job);
  auto state = w.job.snapshot();
  EXPECT_TRUE(state.quota_full);
  EXPECT_EQ(state.quota_bytes, std::optional<int64_t>(100));
  EXPECT_EQ(state.failed_files, 0);
  EXPECT_EQ(w.calls("PUT").size(), 1u);
  EXPECT_TRUE(w.derived_keys().empty());
}

TEST(PushDerived, CancelStopsBeforeTheFirstUpload) {
  World w;
  w.add(w.personal, "Photos/2020/c.jpg", landscape_jpeg(30));
  // Requested before the push begins. push_derived must not reset the job itself, or this request
  // would be lost and the photo would go up.
  w.job.request_cancel();
  cloud::push_derived(w.creds, *w.db, w.libraries(), w.job);
  EXPECT_TRUE(w.calls("PUT").empty());
}

// A move between libraries costs one deletion under the old slug and one upload under the new;
// trashed photos keep theirs; objects of purged photos go, and one already gone counts as gone.
TEST(DerivedDeletions, FollowMovesAndPurgesButKeepTrashedPhotos) {
  World w;
  std::string content = landscape_jpeg(40);
  auto moved = w.add(w.personal, "Photos/2020/m.jpg", content);
  auto trashed = w.add(w.personal, "Photos/2020/t.jpg", landscape_jpeg(41));
  auto purged = w.add(w.personal, "Photos/2020/p.jpg", landscape_jpeg(42));
  // A first push creates the three objects and their cloud_derived rows, which gives the deletion
  // pass something real to compare with the changed index.
  cloud::push_derived(w.creds, *w.db, w.libraries(), w.job);
  ASSERT_EQ(w.derived_keys().size(), 3u);
  std::string old_key = w.key_of_thumb("personal", moved);
  std::string new_key = w.key_of_thumb("family", moved);
  std::string purged_key = w.key_of_thumb("personal", purged);
  std::string trashed_key = w.key_of_thumb("personal", trashed);

  // The mover's work, as the index and the disk show it afterwards.
  fs::create_directories(w.library(w.family) / "Photos/2020");
  fs::rename(w.library(w.personal) / "Photos/2020/m.jpg",
             w.library(w.family) / "Photos/2020/m.jpg");
  fs::create_directories(w.thumb(w.family, moved).parent_path());
  // The local thumbnail moves along with the photo, so the later upload can send this file under
  // the new slug; its MD5 is checked against the stored object below.
  fs::rename(w.thumb(w.personal, moved), w.thumb(w.family, moved));
  w.db->execute("UPDATE media SET library_id = ? WHERE hash = ?", {w.family, moved});
  w.db->execute("UPDATE media SET deleted_at = datetime('now') WHERE hash = ?", {trashed});
  w.db->execute("DELETE FROM media WHERE hash = ?", {purged});
  // Bookkeeping of an object that is no longer there.
  w.db->execute(
      "INSERT INTO cloud_derived (cloud_key, hash, kind, size_bytes) VALUES "
      "('personal/.thumbs/ab/gone.s.jpg', 'ab0000', 's', 5)");
  auto before_puts = w.calls("PUT").size();

  // Deletions have to run before uploads. The moved photo's fingerprint is still recorded under
  // its old personal key, and push_derived takes a recorded fingerprint as done under any key. The
  // other way round, nothing would go up under the family key.
  cloud::derived_deletions(w.creds, *w.db, w.job);
  cloud::push_derived(w.creds, *w.db, w.libraries(), w.job);

  auto deletes = w.calls("DELETE");
  std::sort(deletes.begin(), deletes.end());
  std::vector<std::string> want_deletes = {"personal/.thumbs/ab/gone.s.jpg", old_key, purged_key};
  std::sort(want_deletes.begin(), want_deletes.end());
  EXPECT_EQ(deletes, want_deletes);
  auto puts = w.calls("PUT");
  // Looks only at uploads made after the first push: the trashed photo is not sent again, and the
  // moved one goes up once.
  EXPECT_EQ(std::vector<std::string>(puts.begin() + before_puts, puts.end()),
            std::vector<std::string>{new_key});
  EXPECT_TRUE(w.object(old_key).is_null());
  EXPECT_TRUE(w.object(purged_key).is_null());
  EXPECT_FALSE(w.object(trashed_key).is_null());
  EXPECT_EQ(w.object(new_key)["md5"], md5_hex(read_file(w.thumb(w.family, moved))));
  std::vector<std::string> want_rows = {new_key, trashed_key};
  std::sort(want_rows.begin(), want_rows.end());
  EXPECT_EQ(w.derived_keys(), want_rows);
  EXPECT_EQ(w.job.snapshot().failed_files, 0);
}

TEST(DerivedDeletions, RefusedDeletionKeepsItsRowAndIsListed) {
  World w;
  // No media row has this hash, so the record is an orphan and the deletion pass must try to
  // remove its object.
  w.db->execute(
      "INSERT INTO cloud_derived (cloud_key, hash, kind, size_bytes) VALUES "
      "('family/.thumbs/cd/cdef.s.jpg', 'cdef', 's', 5)");
  w.gw.fault({{"method", "DELETE"}, {"path", "/v1/media/*"}, {"status", 503}, {"body", "busy"}});
  cloud::derived_deletions(w.creds, *w.db, w.job);
  auto state = w.job.snapshot();
  ASSERT_EQ(state.errors.size(), 1u);
  EXPECT_EQ(state.errors[0].file, "family/.thumbs/cd/cdef.s.jpg");
  EXPECT_NE(state.errors[0].message.find("HTTP 503"), std::string::npos);
  EXPECT_EQ(w.derived_keys().size(), 1u);

  w.creds.gateway_url = "http://127.0.0.1:9/";
  EXPECT_THROW(cloud::derived_deletions(w.creds, *w.db, w.job), cloud::GatewayUnreachable);
  // The row survives both the refusal and the lost connection. It is the only record here that the
  // object still has to be deleted, so dropping it early would leave the object behind for good.
  EXPECT_EQ(w.derived_keys().size(), 1u);
}

// Share files of the archive's shares folder, and one file that is not a share file.
void make_shares(World& w) {
  // No index.json is written here: publish_index creates it in this folder and then uploads it.
  // The .tolvshare and .access.json files are published, while notes.txt must stay local.
  write_bytes(w.shares() / "personal_20260101-120000.tolvshare", "library share bytes");
  write_bytes(w.shares() / "coll_trip_20260102_101010.tolvshare", "collection share bytes");
  write_bytes(w.shares() / "collection-trip.access.json", "{\"paths\":[]}");
  write_bytes(w.shares() / "notes.txt", "not published");
}

// In upload order: the index first, then the files sorted by name. "coll_trip" comes before
// "collection-trip" because the underscore sorts ahead of the letter "e".
const std::vector<std::string> SHARE_KEYS = {
    ".orvane/shares/index.json",
    ".orvane/shares/coll_trip_20260102_101010.tolvshare",
    ".orvane/shares/collection-trip.access.json",
    ".orvane/shares/personal_20260101-120000.tolvshare",
};

TEST(PublishIndex, SnapshotSharesAndManifestInOrder) {
  World w;
  make_shares(w);
  // Rows written just now live in the write-ahead log, not yet in the main file: the snapshot
  // must hold them all the same.
  for (int i = 0; i < 5; ++i)
    w.db->execute(
        "INSERT INTO media (hash, filename, media_type, library_id, rel_path) VALUES "
        "(?, ?, 'photo', ?, ?)",
        {"h" + std::to_string(i), "f.jpg", w.personal, "Photos/2020/f" + std::to_string(i)});

  cloud::publish_index(w.creds, *w.db, w.job);

  std::vector<std::string> want = {".orvane/orvane.db"};
  want.insert(want.end(), SHARE_KEYS.begin(), SHARE_KEYS.end());
  want.push_back(".orvane/manifest.json");
  EXPECT_EQ(w.calls("PUT"), want);
  EXPECT_EQ(w.job.snapshot().failed_files, 0);
  EXPECT_EQ(w.temp_leftovers(), std::vector<std::string>{});

  for (const auto& name :
       {"personal_20260101-120000.tolvshare", "coll_trip_20260102_101010.tolvshare",
        "collection-trip.access.json", "index.json"})
    EXPECT_EQ(w.object(std::string(".orvane/shares/") + name)["md5"],
              md5_hex(read_file(w.shares() / name)))
        << name;
  auto index = json::parse(w.stored(".orvane/shares/index.json"));
  // The index names the .tolvshare files only. The access file is uploaded beside them but not
  // listed.
  EXPECT_EQ(index["files"], json::array({"coll_trip_20260102_101010.tolvshare",
                                         "personal_20260101-120000.tolvshare"}));

  std::string manifest_text = w.stored(".orvane/manifest.json");
  auto manifest = ojson::parse(manifest_text);
  std::vector<std::string> members;
  for (const auto& [k, v] : manifest.items()) members.push_back(k);
  // The order of the members is part of the check. An alphabetical one would put db_path first, so
  // the manifest has to be written and parsed with a type that keeps insertion order.
  EXPECT_EQ(members, (std::vector<std::string>{"format_version", "generated_at", "db_path"}));
  EXPECT_EQ(manifest["format_version"], 2);
  EXPECT_EQ(manifest["db_path"], ".orvane/orvane.db");
  std::string at = manifest["generated_at"];
  // A time such as 2026-01-01T12:00:00+00:00 has 19 characters up to the seconds and 6 for the
  // offset, 25 in all. Fractions of a second or a trailing "Z" would change the length.
  EXPECT_EQ(at.size(), 25u) << at;
  EXPECT_TRUE(at.ends_with("+00:00")) << at;
  EXPECT_EQ(at[10], 'T');
  EXPECT_NE(manifest_text.find("\n  \"format_version\": 2"), std::string::npos) << manifest_text;

  // The snapshot as a viewer gets it: one file in rollback-journal mode holding the rows.
  TempDir look("orvane-derived-look");
  fs::path copy = look.path() / "orvane.db";
  std::string bytes = w.stored(".orvane/orvane.db");
  // An SQLite file starts with a 100-byte header. Stopping here on a shorter body keeps the reads
  // of bytes 18 and 19 within the string.
  ASSERT_GT(bytes.size(), 100u);
  EXPECT_EQ(bytes[18], 1);  // file format write version: 1 = rollback journal, 2 = WAL
  EXPECT_EQ(bytes[19], 1);
  EXPECT_TRUE(w.object(".orvane/orvane.db-wal").is_null());
  write_bytes(copy, bytes);
  {
    sqlite3* c = nullptr;
    ASSERT_EQ(sqlite3_open_v2(copy.c_str(), &c, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(c, "PRAGMA journal_mode", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "delete");
    sqlite3_finalize(st);
    ASSERT_EQ(
        sqlite3_prepare_v2(c, "SELECT count(*) FROM media WHERE hash LIKE 'h%'", -1, &st, nullptr),
        SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    // All five rows were inserted just before publishing, so a snapshot that copied only the main
    // file without the write-ahead log could come up short here.
    EXPECT_EQ(sqlite3_column_int(st, 0), 5);
    sqlite3_finalize(st);
    sqlite3_close(c);
  }
  EXPECT_FALSE(fs::exists(look.path() / "orvane.db-wal"));
}

TEST(PublishIndex, MissingLiveDatabaseSkipsTheIndexOnly) {
  World w;
  make_shares(w);
  // The open connection still reads the unlinked file; the file itself is gone.
  fs::remove(w.db->db_path());
  ASSERT_FALSE(fs::exists(w.db->db_path()));

  cloud::publish_index(w.creds, *w.db, w.job);

  // A missing database is no failure: the shares still go up and so does the manifest, unlike the
  // case where the index upload is refused.
  std::vector<std::string> want = SHARE_KEYS;
  want.push_back(".orvane/manifest.json");
  EXPECT_EQ(w.calls("PUT"), want);
  EXPECT_EQ(w.job.snapshot().failed_files, 0);
  EXPECT_TRUE(w.object(".orvane/orvane.db").is_null());
}

// A failed upload below the manifest leaves the cloud's manifest as it was; after a failed share
// file the others still go up.
TEST(PublishIndex, FailureBelowTheManifestKeepsTheOldOne) {
  struct Case {
    const char* name;
    std::string failing;     // key whose upload is refused
    std::string error_file;  // what the error list shows
    // False when the index itself is refused, because nothing after it is sent then. True when the
    // refusal comes within the shares, where every share key is still tried and only the manifest
    // is held back.
    bool shares_sent;
  };
  const std::vector<Case> cases = {
      {"index", ".orvane/orvane.db", "orvane.db", false},
      {"shares index", ".orvane/shares/index.json", "shares/index.json", true},
      {"share file", ".orvane/shares/coll_trip_20260102_101010.tolvshare",
       "shares/coll_trip_20260102_101010.tolvshare", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    make_shares(w);
    // A clean first publish puts a manifest into the cloud, so the second round can show that it
    // is left unchanged rather than merely absent.
    cloud::publish_index(w.creds, *w.db, w.job);
    auto old_manifest = w.object(".orvane/manifest.json");
    ASSERT_FALSE(old_manifest.is_null());
    std::string old_text = w.stored(".orvane/manifest.json");
    // Clears the job's state between the rounds, and the count taken next marks where the second
    // round's uploads begin.
    w.job.reset_for_start(utc_iso_now());
    auto before = w.calls("PUT").size();
    w.gw.fault({{"method", "PUT"},
                {"path", "/v1/media/" + c.failing},
                {"status", 500},
                {"body", "broken disk"}});

    cloud::publish_index(w.creds, *w.db, w.job);

    auto all = w.calls("PUT");
    std::vector<std::string> puts(all.begin() + before, all.end());
    std::vector<std::string> want = {".orvane/orvane.db"};
    if (c.shares_sent) want.insert(want.end(), SHARE_KEYS.begin(), SHARE_KEYS.end());
    // The refused key is in this list too, since the gateway records the request before the result
    // is known to the client. What matters is that the manifest's key is not.
    EXPECT_EQ(puts, want);
    EXPECT_EQ(w.stored(".orvane/manifest.json"), old_text);
    auto state = w.job.snapshot();
    ASSERT_EQ(state.errors.size(), 1u);
    EXPECT_EQ(state.errors[0].file, c.error_file);
    EXPECT_EQ(state.errors[0].message.rfind("GatewayError: HTTP 500", 0), 0u)
        << state.errors[0].message;
    EXPECT_EQ(w.temp_leftovers(), std::vector<std::string>{});
  }
}

TEST(PublishIndex, GatewayOutOfReachPropagatesAndCleansUp) {
  World w;
  w.creds.gateway_url = "http://127.0.0.1:9/";
  // The snapshot is already written to the temporary directory when the connection fails, so it
  // has to be removed while the exception passes through. The job lists no failed file, because
  // the error is handed to the caller.
  EXPECT_THROW(cloud::publish_index(w.creds, *w.db, w.job), cloud::GatewayUnreachable);
  EXPECT_EQ(w.temp_leftovers(), std::vector<std::string>{});
  EXPECT_EQ(w.job.snapshot().failed_files, 0);
}

TEST(MidRunRefresh, IndexManifestThenChangedShares) {
  World w;
  make_shares(w);
  std::vector<std::string> seen_at_refresh;
  bool asked_changed = false;
  // Notes which uploads had arrived by the time it was called, then throws. That covers both the
  // order of the steps and what happens to an ordinary exception, which is logged and not counted
  // as a failed file.
  cloud::set_share_refresher([&](Credentials&, db::Database&, bool upload_changed) -> int {
    asked_changed = upload_changed;
    seen_at_refresh = w.calls("PUT");
    throw std::runtime_error("share files unreadable");
  });
  LogCapture logs;
  cloud::mid_run_refresh(w.creds, *w.db, w.job);

  EXPECT_TRUE(asked_changed);
  EXPECT_EQ(seen_at_refresh,
            (std::vector<std::string>{".orvane/orvane.db", ".orvane/manifest.json"}));
  EXPECT_EQ(w.calls("PUT"), seen_at_refresh);  // the shares index is the refresher's business
  EXPECT_NE(logs.text().find("[share] mid-run refresh: runtime_error: share files unreadable"),
            std::string::npos)
      << logs.text();
  EXPECT_EQ(w.job.snapshot().failed_files, 0);

  // A sign-in failure of the refresher ends the push.
  cloud::set_share_refresher([](Credentials&, db::Database&, bool) -> int {
    throw cloud::SignInExpired(cloud::SIGN_IN_EXPIRED_MESSAGE);
  });
  // Unlike the runtime_error above, this exception is not swallowed, so the handler for ordinary
  // errors must let it through.
  EXPECT_THROW(cloud::mid_run_refresh(w.creds, *w.db, w.job), cloud::SignInExpired);

  // A refused index holds the manifest back.
  cloud::set_share_refresher({});
  auto before = w.calls("PUT").size();
  w.gw.fault({{"method", "PUT"}, {"path", "/v1/media/.orvane/orvane.db"}, {"status", 500}});
  cloud::mid_run_refresh(w.creds, *w.db, w.job);
  // Exactly one more request, the refused index itself; a second one would mean that the manifest
  // had been sent after all.
  EXPECT_EQ(w.calls("PUT").size(), before + 1);
  EXPECT_EQ(w.job.snapshot().errors.back().file, "orvane.db");
}

// With no function installed the answer is 0. Otherwise the function's own result is passed on, 3
// when changed shares are to be uploaded and 2 when not, and the credentials go in by reference,
// so a change made inside is seen by the caller.
TEST(ShareRefresher, InstalledFunctionRunsAndAbsentOneAnswersZero) {
  World w;
  cloud::set_share_refresher({});
  EXPECT_EQ(cloud::refresh_shares(w.creds, *w.db, false), 0);
  cloud::set_share_refresher([](Credentials& c, db::Database&, bool changed) -> int {
    c.email = "seen";
    return changed ? 3 : 2;
  });
  EXPECT_EQ(cloud::refresh_shares(w.creds, *w.db, true), 3);
  EXPECT_EQ(cloud::refresh_shares(w.creds, *w.db, false), 2);
  EXPECT_EQ(w.creds.email, std::optional<std::string>("seen"));
}

}  // namespace
}  // namespace orvane::testing
