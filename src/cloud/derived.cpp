/*
 * Keeps the cloud's derived objects in step with the archive: small thumbnails, viewing copies,
 * and the index, share files and manifest that viewers read. The table cloud_derived records what
 * has gone up: derived_pending finds media rows without an entry, push_derived uploads and then
 * records them, and derived_deletions removes objects that no media row accounts for.
 * publish_index sends the index, the shares and the manifest in that order, while mid_run_refresh
 * sends a fresh index during a long push. Failures of single objects are mostly noted on the
 * PushJob so that the rest can go on.
 */
#include "cloud/derived.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/time.h"
#include "cloud/gateway.h"
#include "db/paths.h"
#include "db/shares_folder.h"
#include "db/snapshot.h"
#include "indexer/thumbnailer.h"
#include "indexer/viewing_copy.h"
#include "platform/files.h"

namespace orvane::cloud {

namespace stdfs = std::filesystem;

namespace {

// Both values are stored in cloud_derived.kind, and derived_pending spells them out in its SQL. A
// change here has to be made there too, or finished objects stay pending.
constexpr const char* KIND_THUMB = "s";
constexpr const char* KIND_PLAYABLE = "playable";
constexpr const char* INDEX_KEY = ".orvane/orvane.db";
constexpr const char* MANIFEST_KEY = ".orvane/manifest.json";
constexpr const char* SHARES_KEY_PREFIX = ".orvane/shares/";
constexpr int MANIFEST_FORMAT_VERSION = 2;

// Guards the installed refresher, which refresh_shares copies out before calling.
std::mutex g_refresher_mu;
ShareRefresher g_refresher;

// Removes a file of ours when the scope ends, whatever happened in it.
class RemoveOnExit {
 public:
  // Without a path the destructor does nothing, so a guard can be declared first and given its
  // file once that exists.
  RemoveOnExit() = default;
  explicit RemoveOnExit(stdfs::path p) : path_(std::move(p)) {}
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;
  ~RemoveOnExit() {
    if (path_.empty()) return;
    if (auto ec = platform::remove_file(path_, true);
        ec && ec != std::errc::no_such_file_or_directory)
      log("cloud", "cannot remove " + path_utf8(path_) + ": " + ec.message());
  }
  void set(stdfs::path p) { path_ = std::move(p); }

 private:
  stdfs::path path_;
};

// A private folder of its own in the system's temporary folder, removed with all it holds.
class TempFolder {
 public:
  explicit TempFolder(const std::string& prefix) {
    auto base = stdfs::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
      auto candidate = base / (prefix + random_hex(8));
      std::error_code ec;
      // Answers false without an error when a folder of that name is already there, and then
      // another random name is tried. A real error ends the search at once.
      if (stdfs::create_directory(candidate, ec)) {
        path_ = candidate;
        // The snapshot holds the whole index: nobody else on this PC may read it.
        stdfs::permissions(path_, stdfs::perms::owner_all, stdfs::perm_options::replace, ec);
        return;
      }
      if (ec) throw std::system_error(ec, "cannot create " + path_utf8(candidate));
    }
    throw std::system_error(std::make_error_code(std::errc::file_exists),
                            "no free temporary folder name in " + path_utf8(base));
  }
  ~TempFolder() {
    std::error_code ec;
    // The error_code form is needed in a destructor: an exception leaving it would end the
    // program.
    stdfs::remove_all(path_, ec);
    if (ec) log("cloud", "cannot remove " + path_utf8(path_) + ": " + ec.message());
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const stdfs::path& path() const { return path_; }

 private:
  stdfs::path path_;
};

bool exists_file(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::is_regular_file(p, ec);
}

// The quota the refusal names: the first "quota": member with a number.
std::optional<int64_t> quota_from(const std::string& text) {
  // The quotes belong to the search text, so quota_exceeded does not match. {"quota": 5000} gives
  // 5000; a member whose value is a string or negative is passed over and the search goes on.
  const std::string member = "\"quota\"";
  for (size_t at = text.find(member); at != std::string::npos; at = text.find(member, at + 1)) {
    size_t i = at + member.size();
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i >= text.size() || text[i] != ':') continue;
    ++i;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    size_t start = i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    if (i == start) continue;
    try {
      // At least one digit is certain here, so the one failure left is a number too large for the
      // type, which counts as no quota known.
      return std::stoll(text.substr(start, i - start));
    } catch (const std::out_of_range&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// The picture a row's small thumbnails are made from, read once for the turned local one and the
// unturned cloud one.
class RowPicture {
 public:
  // Keeps a reference to the row, so the row must outlive this object.
  RowPicture(const stdfs::path& library, const db::Row& row) : library_(library), row_(row) {}

  // JPEG of size "s" turned by `rotation`; throws what decoding throws.
  std::string thumbnail(int rotation) {
    // Loaded at the first request and kept for the second. If loading throws, nothing is kept and
    // the next request tries again.
    if (!picture_) picture_ = load();
    return indexer::generate_thumbnail(*picture_, KIND_THUMB, rotation);
  }

 private:
  std::string load() {
    auto hash = row_.get("hash").as_text();
    auto ext = row_.get("playable_ext").as_text();
    std::optional<stdfs::path> source;
    // The viewing copy is preferred when the row has one and it is on disk; otherwise the original
    // is used. For a video either one yields a single frame.
    if (row_.get("playable_status").as_text() == "ok" && !ext.empty()) {
      auto copy = indexer::playable_path(library_, hash, ext);
      if (exists_file(copy)) source = copy;
    }
    if (!source) source = library_ / path_from_utf8(row_.get("rel_path").as_text());
    if (row_.get("media_type").as_text() == "video") return indexer::extract_video_frame(*source);
    return read_file(*source);
  }

  stdfs::path library_;
  const db::Row& row_;
  std::optional<std::string> picture_;
};

std::string short_hash(const std::string& hash) {
  return hash.substr(0, 8);
}

// Makes the missing local small thumbnail (with the row's rotation, like every local one).
void make_local_thumbnail(RowPicture& picture, const stdfs::path& target, const std::string& hash,
                          int rotation) {
  try {
    auto jpeg = picture.thumbnail(rotation);
    // `target` lies two levels below the thumbnails folder; save_thumbnail takes that folder and
    // the hash and kind.
    indexer::save_thumbnail(jpeg, target.parent_path().parent_path(), hash, KIND_THUMB);
  } catch (const std::exception& e) {
    // Only logged: push_derived sees that the file is still missing, skips the object, and the row
    // stays pending.
    log("cloud", "thumbnail for " + short_hash(hash) + ": " + e.what());
  }
}

// Writes the thumbnail without the user's rotation to `target`; false (and no file) on failure.
bool make_unturned_thumbnail(RowPicture& picture, const stdfs::path& target,
                             const std::string& hash) {
  try {
    auto jpeg = picture.thumbnail(0);
    // A killed earlier run may have left one behind.
    if (auto ec = platform::remove_file(target); ec && ec != std::errc::no_such_file_or_directory)
      throw std::system_error(ec, "cannot replace " + path_utf8(target));
    if (auto ec = platform::write_new_file_unsynced(target, jpeg))
      throw std::system_error(ec, "cannot write " + path_utf8(target));
    return true;
  } catch (const std::exception& e) {
    log("cloud", "unturned thumbnail for " + short_hash(hash) + ": " + e.what());
    // The caller sets up its own removal only after success, so a half-written file has to be
    // cleared here.
    std::error_code ec;
    stdfs::remove(target, ec);
    return false;
  }
}

// One object a media row still lacks in the cloud: where it lies on disk and the key it gets
// there.
struct Wanted {
  bool thumb;  // else the viewing copy
  const char* kind;
  stdfs::path local;
  std::string key;
};

bool upload_index(Credentials& creds, db::Database& db, PushJob& job) {
  const stdfs::path live = db.db_path();
  if (!exists_file(live)) return false;
  try {
    // A snapshot goes up instead of the live file, which may be written to during the upload. The
    // folder disappears on every way out of this block, a throw included.
    TempFolder folder("orvane-index-");
    auto snapshot = folder.path() / db::DB_FILENAME;
    db::snapshot_database(live, snapshot);
    refresh_if_needed(creds);
    put_file(creds, INDEX_KEY, snapshot);
    return true;
  } catch (const TessalyAuthError&) {
    // Sign-in and connection failures would hit the following uploads as well, so they escape to
    // the caller. Anything else is noted on the job and answered with false.
    throw;
  } catch (const GatewayUnreachable&) {
    throw;
  } catch (const std::exception& e) {
    job.record_error(db::DB_FILENAME, describe_exception(e));
    return false;
  }
}

bool upload_manifest(Credentials& creds, PushJob& job) {
  RemoveOnExit cleanup;
  try {
    ojson manifest = ojson::object();
    manifest["format_version"] = MANIFEST_FORMAT_VERSION;
    manifest["generated_at"] = utc_iso_now();
    manifest["db_path"] = INDEX_KEY;
    auto file = stdfs::temp_directory_path() / ("orvane-manifest-" + random_hex(8) + ".json");
    if (auto ec = platform::write_new_file_unsynced(file, manifest.dump(2)))
      throw std::system_error(ec, "cannot write " + path_utf8(file));
    // Set only after the write has succeeded, so the guard removes a file this call made itself.
    cleanup.set(file);
    refresh_if_needed(creds);
    put_file(creds, MANIFEST_KEY, file);
    return true;
  } catch (const TessalyAuthError&) {
    throw;
  } catch (const GatewayUnreachable&) {
    throw;
  } catch (const std::exception& e) {
    job.record_error("manifest.json", describe_exception(e));
    return false;
  }
}

// The share files and access lists of the folder, in name order.
std::vector<std::string> share_file_names(const stdfs::path& folder) {
  // Sorted because a directory listing has no fixed order. A folder that cannot be read gives an
  // empty or shorter list, not an error.
  std::vector<std::string> names;
  std::error_code ec;
  for (stdfs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    auto name = path_utf8(it->path().filename());
    if (name.ends_with(db::SHARE_FILE_EXT) || name.ends_with(db::ACCESS_LIST_EXT))
      names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Shares index, then every share file; false when any of them did not go up.
bool upload_shares(Credentials& creds, db::Database& db, const stdfs::path& folder, PushJob& job) {
  bool all_up = true;
  // `local` is a callable, not a path, so that a failure while writing the shares index is caught
  // and recorded just like a failed upload.
  auto send = [&](const std::string& name, auto&& local) {
    try {
      stdfs::path file = local();
      refresh_if_needed(creds);
      put_file(creds, SHARES_KEY_PREFIX + name, file);
      // The next refresh then knows this copy is in the cloud and does not send it again.
      if (name != db::SHARES_INDEX_NAME) db::config_set(db, db::share_uploaded_key(name), "1");
    } catch (const std::exception& e) {
      // Whatever failed, the other share files still go up; the manifest then waits.
      job.record_error("shares/" + name, describe_exception(e));
      all_up = false;
    }
  };
  send(db::SHARES_INDEX_NAME, [&] { return db::write_shares_index(folder); });
  for (const auto& name : share_file_names(folder))
    send(name, [&] { return folder / path_from_utf8(name); });
  return all_up;
}

}  // namespace

void set_share_refresher(ShareRefresher refresher) {
  std::lock_guard lock(g_refresher_mu);
  g_refresher = std::move(refresher);
}

int refresh_shares(Credentials& creds, db::Database& db, bool upload_changed) {
  ShareRefresher f;
  {
    std::lock_guard lock(g_refresher_mu);
    // Copied under the lock and called outside it, so a long refresh does not block
    // set_share_refresher. With none installed the answer is 0.
    f = g_refresher;
  }
  return f ? f(creds, db, upload_changed) : 0;
}

std::vector<db::Row> derived_pending(db::Database& db, const std::vector<int64_t>& library_ids) {
  // With no libraries there would be no marks to put between the brackets of the IN list.
  if (library_ids.empty()) return {};
  std::string marks;
  db::Params params;
  // One mark per id, so three libraries give "?,?,?" and the ids are bound, not written into the
  // SQL. The match against cloud_derived is by hash and kind: an object uploaded under one
  // library's key also settles the same photo in another.
  for (auto id : library_ids) {
    marks += marks.empty() ? "?" : ",?";
    params.emplace_back(id);
  }
  // Rows without a fingerprint cannot name a derived object; left in, they would stay pending
  // for ever.
  return db.fetchall(
      "SELECT m.id, m.hash, m.library_id, m.rel_path, m.media_type, m.has_thumb_s, "
      "m.playable_status, m.playable_ext, m.rotation FROM media m "
      "WHERE m.library_id IN (" +
          marks +
          ") AND m.deleted_at IS NULL AND length(m.hash) >= 2 AND ("
          "(m.has_thumb_s = 1 AND NOT EXISTS (SELECT 1 FROM cloud_derived d "
          "WHERE d.hash = m.hash AND d.kind = 's')) OR "
          "(m.playable_status = 'ok' AND NOT EXISTS (SELECT 1 FROM cloud_derived d "
          "WHERE d.hash = m.hash AND d.kind = 'playable'))) "
          "ORDER BY m.library_id, m.id",
      params);
}

void push_derived(Credentials& creds, db::Database& db, const std::vector<db::Row>& libraries,
                  PushJob& job) {
  // Needed beside the query for two cases: a row may lack just one of its two objects, and two
  // rows of one pass may share a hash. The entry added after the first upload makes the second row
  // skip it.
  std::set<std::pair<std::string, std::string>> done;
  for (const auto& r : db.fetchall("SELECT hash, kind FROM cloud_derived"))
    done.emplace(r.get("hash").as_text(), r.get("kind").as_text());

  // The pointers lead into `libraries`, which stays unchanged for the whole call.
  std::map<int64_t, const db::Row*> by_id;
  std::vector<int64_t> ids;
  for (const auto& lib : libraries) {
    auto id = lib.get("id").as_int();
    by_id[id] = &lib;
    ids.push_back(id);
  }
  // Each library's root is looked up once. A lookup that finds none is remembered too; the rows of
  // that library are skipped and remain pending.
  std::map<int64_t, std::optional<stdfs::path>> roots;

  for (const auto& row : derived_pending(db, ids)) {
    if (job.cancel_requested() || job.quota_full()) break;
    auto lib_id = row.get("library_id").as_int();
    auto lib = by_id.find(lib_id);
    if (lib == by_id.end()) continue;
    auto root_it = roots.find(lib_id);
    if (root_it == roots.end())
      root_it = roots.emplace(lib_id, db::library_root_from_row(db, *lib->second)).first;
    if (!root_it->second) continue;
    const stdfs::path& root = *root_it->second;
    const std::string slug = lib->second->get("slug").as_text();
    const std::string hash = row.get("hash").as_text();
    // derived_pending lets through only hashes of two or more characters. A hash beginning "ab12"
    // goes into the subfolder "ab", locally and in the cloud.
    const std::string sub = hash.substr(0, 2);
    const int rotation = static_cast<int>(row.get("rotation").as_int(0));

    std::vector<Wanted> wanted;
    if (row.get("has_thumb_s").as_int(0) == 1 && !done.count({hash, KIND_THUMB})) {
      wanted.push_back({true, KIND_THUMB,
                        indexer::get_thumbnail_path(root / db::THUMBS_FOLDER, hash, KIND_THUMB),
                        slug + "/" + db::THUMBS_FOLDER + "/" + sub + "/" + hash + ".s.jpg"});
    }
    auto ext = row.get("playable_ext").as_text();
    if (row.get("playable_status").as_text() == "ok" && !ext.empty() &&
        !done.count({hash, KIND_PLAYABLE})) {
      wanted.push_back({false, KIND_PLAYABLE, indexer::playable_path(root, hash, ext),
                        slug + "/" + indexer::PLAYABLE_DIR + "/" + sub + "/" + hash + "." + ext});
    }

    RowPicture picture(root, row);
    for (const auto& w : wanted) {
      const bool thumb = w.thumb;
      // A missing thumbnail can be made again here, but a missing viewing copy cannot; it is
      // skipped and stays pending.
      if (thumb && !exists_file(w.local)) make_local_thumbnail(picture, w.local, hash, rotation);
      if (!exists_file(w.local)) continue;
      job.set_current(w.key, static_cast<int64_t>(stdfs::file_size(w.local)));

      stdfs::path send = w.local;
      // Lives for one object: the temporary picture is removed after its upload, and also when the
      // upload throws or is refused.
      RemoveOnExit unturned;
      if (thumb && rotation != 0) {
        // Viewers turn the picture by the index's rotation themselves.
        auto tmp = w.local;
        // Replaces only the last extension, so x.s.jpg becomes x.s.cloud.jpg beside the local
        // thumbnail, which keeps its rotation.
        tmp.replace_extension(".cloud.jpg");
        if (!make_unturned_thumbnail(picture, tmp, hash)) continue;
        unturned.set(tmp);
        send = tmp;
      }
      // Measured on the file that is sent, since the unturned picture can differ in size from the
      // local one.
      const auto size = static_cast<int64_t>(stdfs::file_size(send));

      try {
        refresh_if_needed(creds);
        put_file(creds, w.key, send);
      } catch (const GatewayUnreachable&) {
        // Without a connection the remaining objects would fail too, so the pass ends here instead
        // of recording an error for each.
        throw;
      } catch (const GatewayError& e) {
        std::string text = e.what();
        // A full quota ends the whole pass and is kept on the job as a state of its own, not as a
        // failed file. Any other refusal costs just this object, which stays pending because no
        // entry is written.
        if (text.find("quota_exceeded") != std::string::npos) {
          job.set_quota_full(quota_from(text));
          job.set_current(std::nullopt);
          return;
        }
        job.record_error(path_utf8(w.local.filename()), text);
        continue;
      }
      // Written only after the upload. If the program ends in between, the object goes up again
      // next time, and the conflict clause updates an entry that already has the key.
      db.execute(
          "INSERT INTO cloud_derived (cloud_key, hash, kind, size_bytes, uploaded_at) "
          "VALUES (?, ?, ?, ?, datetime('now')) ON CONFLICT(cloud_key) DO UPDATE SET "
          "hash = excluded.hash, kind = excluded.kind, size_bytes = excluded.size_bytes, "
          "uploaded_at = datetime('now')",
          {w.key, hash, std::string(w.kind), size});
      done.emplace(hash, w.kind);
    }
  }
  job.set_current(std::nullopt);
}

// The slash in the comparison keeps similar slugs apart: for slug "trip" the first five characters
// of the key must be "trip/", so a key under "trip-2/" does not count as its own.
void derived_deletions(Credentials& creds, db::Database& db, PushJob& job) {
  // A derived object belongs to a library whose slug and "/" begin its key; trashed rows keep
  // theirs until the purge removes the row.
  auto rows = db.fetchall(
      "SELECT d.cloud_key FROM cloud_derived d WHERE NOT EXISTS (SELECT 1 FROM media m "
      "JOIN libraries l ON l.id = m.library_id WHERE m.hash = d.hash "
      "AND substr(d.cloud_key, 1, length(l.slug) + 1) = l.slug || '/') ORDER BY d.cloud_key");
  for (const auto& r : rows) {
    if (job.cancel_requested()) break;
    auto key = r.get("cloud_key").as_text();
    try {
      refresh_if_needed(creds);
      delete_file(creds, key);
    } catch (const GatewayUnreachable&) {
      throw;
    } catch (const GatewayError& e) {
      std::string text = e.what();
      // A 404 means the object is already gone, so the entry is dropped as after a delete. On
      // other refusals the entry stays, and the next pass tries again.
      if (text.find("HTTP 404") == std::string::npos) {
        job.record_error(key, text);
        continue;
      }
    }
    db.execute("DELETE FROM cloud_derived WHERE cloud_key = ?", {key});
  }
}

// A failed index upload ends the call before shares and manifest. A database without a file on
// disk does not: shares and manifest still go out. A missing shares folder counts as complete.
void publish_index(Credentials& creds, db::Database& db, PushJob& job) {
  // Viewers take the manifest as the sign that all below it is current: it goes last, and only
  // over a complete set.
  if (exists_file(db.db_path()) && !upload_index(creds, db, job)) return;
  bool shares_up = true;
  auto folder = db::shares_folder_path(db);
  std::error_code ec;
  if (stdfs::is_directory(folder, ec)) shares_up = upload_shares(creds, db, folder, job);
  if (shares_up) upload_manifest(creds, job);
}

void mid_run_refresh(Credentials& creds, db::Database& db, PushJob& job) {
  try {
    db.checkpoint();
  } catch (const std::exception&) {
    // A busy log is copied back at a later checkpoint; the snapshot reads through it anyway.
  }
  // Here the manifest follows the index directly and does not wait for the shares, whose ordinary
  // failures are logged without touching the job.
  if (upload_index(creds, db, job)) upload_manifest(creds, job);
  try {
    // Sign-in and connection failures escape to the caller.
    refresh_shares(creds, db, true);
  } catch (const TessalyAuthError&) {
    throw;
  } catch (const GatewayUnreachable&) {
    throw;
  } catch (const std::exception& e) {
    log("share", "mid-run refresh: " + describe_exception(e));
  }
}

}  // namespace orvane::cloud
