#include "cloud/uplink.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include "base/fs.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/time.h"
#include "cloud/derived.h"
#include "cloud/gateway.h"
#include "cloud/sync_state.h"
#include "db/paths.h"
#include "db/shares_folder.h"
#include "platform/child_process.h"
#include "platform/job_lock.h"
#include "platform/power.h"

namespace orvane::cloud {

namespace fs = std::filesystem;

namespace {

constexpr const char* MODE_KEY = "cloud_upload_mode";
constexpr const char* IDS_KEY = "cloud_upload_library_ids";
constexpr const char* MISSING_MESSAGE = "No file on this PC (run Reorganize)";
constexpr const char* EMPTY_ARCHIVE_MESSAGE =
    "This archive is empty, so there's nothing to push, and pushing would replace the cloud "
    "copy's index with an empty one. Import photos first, or use Restore from cloud.";

// The key an original belongs at now, in SQL over media "m" and libraries "l"; null for legacy
// rows without a relative path (their key needs the file itself).
constexpr const char* CURRENT_KEY_SQL = "(l.slug || '/' || replace(m.rel_path, '\\', '/'))";

std::string placeholders(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i ? ",?" : "?";
  return out;
}

db::Params to_params(const std::vector<int64_t>& ids) {
  db::Params p;
  for (auto id : ids) p.emplace_back(id);
  return p;
}

std::optional<int64_t> id_of(const json& item) {
  if (item.is_number_integer()) return item.get<int64_t>();
  if (item.is_string()) {
    const auto& s = item.get_ref<const std::string&>();
    std::string t = trim(s);
    if (t.empty()) return std::nullopt;
    size_t start = (t[0] == '-' || t[0] == '+') ? 1 : 0;
    if (start == t.size() || t.find_first_not_of("0123456789", start) != std::string::npos)
      return std::nullopt;
    try {
      return std::stoll(t);
    } catch (...) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::set<std::string> shared_slugs(db::Database& db) {
  std::set<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(db::shares_folder_path(db), ec);
  if (ec) return out;
  for (const auto& e : it) {
    auto name = path_utf8(e.path().filename());
    if (!name.ends_with(db::SHARE_FILE_EXT)) continue;
    auto cut = name.find('_');
    out.insert(cut == std::string::npos
                   ? name.substr(0, name.size() - std::strlen(db::SHARE_FILE_EXT))
                   : name.substr(0, cut));
  }
  return out;
}

// "m.library_id IN (...)" for the eligible libraries, with its parameters; absent when none.
struct Scope {
  std::string in_list;
  db::Params params;
};
std::optional<Scope> scope_of(db::Database& db) {
  auto ids = eligible_library_ids(db);
  if (ids.empty()) return std::nullopt;
  return Scope{"m.library_id IN (" + placeholders(ids.size()) + ")", to_params(ids)};
}

// The push thread's own bookkeeping: whether it runs, for wait_for_push().
std::mutex g_thread_mu;
std::condition_variable g_thread_cv;
bool g_thread_running = false;

void set_thread_running(bool running) {
  {
    std::lock_guard lock(g_thread_mu);
    g_thread_running = running;
  }
  g_thread_cv.notify_all();
}

std::optional<int64_t> quota_from(const std::string& text) {
  static const std::regex re(R"re("quota"\s*:\s*(-?\d+))re");
  std::smatch m;
  if (!std::regex_search(text, m, re)) return std::nullopt;
  try {
    return std::stoll(m[1].str());
  } catch (...) {
    return std::nullopt;
  }
}

bool is_auth_failure(const std::exception& e) {
  return dynamic_cast<const TessalyAuthError*>(&e) != nullptr;
}

// A gateway failure's own text, anything else as "{kind}: {text}".
std::string failure_text(const std::exception& e) {
  if (dynamic_cast<const GatewayError*>(&e)) return e.what();
  return describe_exception(e);
}

// Another bookkeeping row names the same object: deleting it would take that photo's copy.
bool key_claimed_elsewhere(db::Database& db, const std::string& key, int64_t media_id) {
  return db
      .fetchone("SELECT 1 FROM cloud_uploads WHERE cloud_key = ? AND media_id != ? LIMIT 1",
                {key, media_id})
      .has_value();
}

std::atomic<double> g_index_refresh_s{INDEX_REFRESH_S};

class PushRun {
 public:
  PushRun(db::Database& db, Credentials creds) : db_(db), creds_(std::move(creds)) {}

  void run() {
    auto& job = push_job();
    try {
      steps();
    } catch (const GatewayUnreachable& e) {
      end_with_error("No internet connection: " + std::string(e.what()));
    } catch (const TessalyAuthError& e) {
      end_with_error(e.kind() + ": " + e.what());
    } catch (const std::exception& e) {
      end_with_error(describe_exception(e));
    }
    job.update([](PushJobState& s) {
      s.current_file.reset();
      s.current_size = 0;
      s.current_done = 0;
      if (!s.finished_at) s.finished_at = utc_iso_now();
    });
    auto st = job.snapshot();
    log("cloud", "push " + st.status + ": " + std::to_string(st.uploaded_files) + " uploaded, " +
                     std::to_string(st.skipped_files) + " skipped, " +
                     std::to_string(st.failed_files) + " failed, " +
                     std::to_string(st.deleted_files) + " deleted" +
                     (st.message ? " (" + *st.message + ")" : ""));
  }

 private:
  void end_with_error(const std::string& message) {
    push_job().update([&](PushJobState& s) {
      s.status = "error";
      s.message = message;
      s.current_file.reset();
      s.finished_at = utc_iso_now();
    });
  }

  void steps() {
    auto& job = push_job();
    auto libraries = eligible_libraries(db_);

    std::optional<int64_t> limit;
    try {
      limit = max_file_bytes_from_usage(usage(creds_));
    } catch (const GatewayUnreachable&) {
      throw;
    } catch (const GatewayError& e) {
      log("cloud", std::string("usage unavailable, no per-file limit: ") + e.what());
    }
    job.update([&](PushJobState& s) { s.max_file_bytes = limit; });

    deletion_pass();

    if (auto scope = scope_of(db_)) {
      auto totals = db_.fetchone(
          "SELECT COUNT(*) AS n, COALESCE(SUM(COALESCE(m.file_size, 0)), 0) AS b FROM media m "
          "WHERE " +
              scope->in_list + " AND m.deleted_at IS NULL AND NOT " + LOCAL_ONLY_SQL,
          scope->params);
      job.update([&](PushJobState& s) {
        s.total_files = totals->get("n").as_int();
        s.total_bytes = totals->get("b").as_int();
      });
    }

    refresh_clock_ = monotonic_seconds();
    for (const auto& lib : libraries) {
      if (stopped()) break;
      upload_library(lib, limit);
    }

    bool cancelled = job.cancel_requested();
    if (!cancelled && !job.quota_full()) {
      derived_deletions(creds_, db_, job);
      push_derived(creds_, db_, libraries, job);
    }
    cancelled = job.cancel_requested();
    if (!cancelled) {
      try {
        refresh_shares(creds_, db_, false);
      } catch (const std::exception& e) {
        if (is_auth_failure(e)) throw;
        job.record_error("share files", failure_text(e));
      }
      job.set_current(std::string("orvane.db"));
      publish_index(creds_, db_, job);
    }
    auto st = job.snapshot();
    // Recorded before the record says "done", so a reader that sees "done" also sees the time.
    if (!st.cancel_requested && st.failed_files == 0) record_synced(db_);
    job.update([](PushJobState& s) {
      s.current_file.reset();
      s.status = "done";
      s.finished_at = utc_iso_now();
    });
  }

  bool stopped() const { return push_job().cancel_requested() || push_job().quota_full(); }

  void deletion_pass() {
    auto& job = push_job();
    auto stale = db_.fetchall(std::string("SELECT u.media_id, u.hash, u.cloud_key, u.size_bytes "
                                          "FROM cloud_uploads u LEFT JOIN media m ON m.id = "
                                          "u.media_id WHERE m.id IS NULL OR m.hash IS NOT u.hash "
                                          "OR ") +
                              LOCAL_ONLY_SQL + " ORDER BY u.media_id");
    for (const auto& row : stale) {
      if (job.cancel_requested()) break;
      int64_t media_id = row.get("media_id").as_int();
      std::string key = row.get("cloud_key").as_text();
      bool deleted = false;
      bool claimed = key_claimed_elsewhere(db_, key, media_id);
      if (claimed) {
        deleted = true;  // the object now belongs to another photo: only this row goes
      } else {
        refresh_if_needed(creds_);
        try {
          delete_file(creds_, key);
          deleted = true;
        } catch (const GatewayUnreachable&) {
          throw;
        } catch (const GatewayError& e) {
          if (std::string_view(e.what()).find("HTTP 404") != std::string_view::npos)
            deleted = true;
          else
            job.record_error(key, e.what());
        } catch (const std::exception& e) {
          if (is_auth_failure(e)) throw;
          job.record_error(key, describe_exception(e));
        }
      }
      if (!deleted) continue;
      db_.execute("DELETE FROM cloud_uploads WHERE media_id = ? AND hash = ? AND cloud_key = ?",
                  {media_id, row.get("hash").as_text(), key});
      if (claimed) continue;  // nothing left the cloud
      int64_t size = row.get("size_bytes").as_int(0);
      job.update([&](PushJobState& s) {
        s.deleted_files += 1;
        s.deleted_bytes += size;
      });
    }
  }

  // Rows already in the cloud at their current key are counted while the library is read; the
  // rest are collected by id (smallest first) and each read again just before it is sent.
  void upload_library(const db::Row& lib, std::optional<int64_t> limit) {
    auto& job = push_job();
    int64_t lib_id = lib.get("id").as_int();
    std::vector<int64_t> todo;
    int64_t skipped = 0, skipped_bytes = 0;
    db_.for_each(std::string("SELECT m.id, COALESCE(m.file_size, 0) AS size, "
                             "(u.hash = m.hash AND u.cloud_key = ") +
                     CURRENT_KEY_SQL +
                     ") AS current FROM media m JOIN libraries l ON l.id = m.library_id LEFT JOIN "
                     "cloud_uploads u ON u.media_id = m.id WHERE m.library_id = ? AND "
                     "m.deleted_at IS NULL AND NOT " +
                     LOCAL_ONLY_SQL + " ORDER BY COALESCE(m.file_size, 0), m.id",
                 {lib_id}, [&](const db::Row& r) {
                   if (r.get("current").as_int(0) == 1) {
                     ++skipped;
                     skipped_bytes += r.get("size").as_int();
                   } else {
                     todo.push_back(r.get("id").as_int());
                   }
                   return true;
                 });
    job.update([&](PushJobState& s) {
      s.skipped_files += skipped;
      s.uploaded_bytes += skipped_bytes;
    });
    auto root = db::library_root_from_row(db_, lib);
    std::string slug = lib.get("slug").as_text();
    for (int64_t id : todo) {
      if (stopped()) return;
      upload_one(id, slug, root, limit);
    }
  }

  void upload_one(int64_t id, const std::string& slug, const std::optional<fs::path>& root,
                  std::optional<int64_t> limit) {
    auto& job = push_job();
    auto row = db_.fetchone(
        std::string("SELECT m.id, m.hash, m.filename, m.retrieval_link, m.file_size, "
                    "m.library_id, m.rel_path, m.deleted_at, m.trashed_path, u.hash AS up_hash, "
                    "u.cloud_key AS up_key, ") +
            LOCAL_ONLY_SQL +
            " AS local_only FROM media m LEFT JOIN cloud_uploads u ON "
            "u.media_id = m.id WHERE m.id = ?",
        {id});
    // Trashed, purged or made local-only since the list was read.
    if (!row || !row->get("deleted_at").is_null() || row->get("local_only").as_int(0) == 1) return;
    std::string filename = row->get("filename").as_text();
    std::string hash = row->get("hash").as_text();
    auto local = db::abs_path_for_row(db_, *row);
    std::error_code ec;
    bool exists = local && fs::is_regular_file(*local, ec);
    std::optional<std::string> key;
    if (exists) key = key_for(*row, *local, slug, root);
    auto up_hash = row->get("up_hash").opt_text();
    auto up_key = row->get("up_key").opt_text();

    int64_t size = row->get("file_size").as_int(-1);
    if (exists && size < 0) size = static_cast<int64_t>(fs::file_size(*local, ec));
    if (size < 0) size = 0;

    if (up_hash && *up_hash == hash && (!key || (up_key && *up_key == *key))) {
      job.update([&](PushJobState& s) {
        s.skipped_files += 1;
        s.uploaded_bytes += size;
      });
      return;
    }
    if (!exists) {
      auto again = db_.fetchone("SELECT deleted_at FROM media WHERE id = ?", {id});
      if (!again || !again->get("deleted_at").is_null()) return;
      job.update([&](PushJobState& s) {
        s.missing_local_files += 1;
        if (s.errors.size() < MAX_ERRORS) s.errors.push_back({filename, MISSING_MESSAGE});
      });
      return;
    }
    if (limit && size > *limit) {
      job.update([&](PushJobState& s) {
        s.oversized_files += 1;
        if (s.oversized.size() < MAX_OVERSIZED)
          s.oversized.push_back({slug + "/" + filename, size, *limit});
      });
      return;
    }

    job.set_current(slug + "/" + filename, size);
    job.note_sent(0, monotonic_seconds());
    refresh_if_needed(creds_);
    std::string sent_md5;
    try {
      put_file(
          creds_, *key, *local, [&job](int64_t sent) { job.note_sent(sent, monotonic_seconds()); },
          &sent_md5);
    } catch (const GatewayUnreachable& e) {
      job.record_error(filename, e.what());
      throw;
    } catch (const GatewayError& e) {
      std::string text = e.what();
      if (text.find("quota_exceeded") != std::string::npos) {
        job.set_quota_full(quota_from(text));
        log("cloud", "the cloud space is full; uploads stop here");
      } else {
        job.record_error(filename, text);
      }
      return;
    } catch (const std::exception& e) {
      if (is_auth_failure(e)) throw;
      job.record_error(filename, describe_exception(e));
      return;
    }

    if (to_lower(sent_md5) != to_lower(hash)) {
      // The file is no longer the content the index names (changed by another program): a
      // bookkeeping row would make the cloud copy claim a content it does not hold, and a
      // restore would refuse the object.
      job.record_error(filename, CHANGED_ON_DISK_MESSAGE);
      log("cloud", "not recorded as backed up, the file differs from its index entry: " + slug +
                       "/" + filename);
      return;
    }
    db_.execute(
        "INSERT INTO cloud_uploads (media_id, hash, cloud_key, size_bytes, uploaded_at) "
        "VALUES (?, ?, ?, ?, datetime('now')) ON CONFLICT(media_id) DO UPDATE SET "
        "hash = excluded.hash, cloud_key = excluded.cloud_key, size_bytes = excluded.size_bytes, "
        "uploaded_at = excluded.uploaded_at",
        {id, hash, *key, size});
    if (up_key && *up_key != *key && !key_claimed_elsewhere(db_, *up_key, id)) {
      // The photo moved: its object at the old address goes.
      try {
        refresh_if_needed(creds_);
        delete_file(creds_, *up_key);
      } catch (const GatewayUnreachable&) {
        throw;
      } catch (const std::exception& e) {
        if (is_auth_failure(e)) throw;
        log("cloud", "old copy of a moved photo left at " + *up_key + ": " + e.what());
      }
    }
    job.update([&](PushJobState& s) {
      s.uploaded_files += 1;
      s.uploaded_bytes += size;
    });
    job.complete_file(size, monotonic_seconds());

    double now = monotonic_seconds();
    if (now - refresh_clock_ >= g_index_refresh_s.load()) {
      mid_run_refresh(creds_, db_, job);
      refresh_clock_ = monotonic_seconds();
    }
  }

  static std::string key_for(const db::Row& row, const fs::path& local, const std::string& slug,
                             const std::optional<fs::path>& root) {
    auto rel = replace_all(row.get("rel_path").as_text(), "\\", "/");
    if (!rel.empty()) return slug + "/" + rel;
    if (root)
      if (auto inside = db::compute_rel_path(local, *root)) return slug + "/" + *inside;
    return slug + "/" + path_utf8(local.filename());
  }

  db::Database& db_;
  Credentials creds_;
  double refresh_clock_ = 0;
};

}  // namespace

CloudSettings read_settings(db::Database& db) {
  CloudSettings s;
  auto mode = db::config_get(db, MODE_KEY);
  if (mode && (*mode == "all" || *mode == "shared" || *mode == "selected")) s.mode = *mode;
  if (auto text = db::config_get(db, IDS_KEY)) {
    auto j = json::parse(*text, nullptr, false);
    if (!j.is_discarded() && j.is_array()) {
      std::vector<int64_t> ids;
      bool ok = true;
      for (const auto& item : j) {
        auto id = id_of(item);
        if (!id) {
          ok = false;
          break;
        }
        ids.push_back(*id);
      }
      if (ok) s.library_ids = std::move(ids);
    }
  }
  return s;
}

void write_settings(db::Database& db, const CloudSettings& settings) {
  db::Transaction tx(db);
  db::config_set(db, MODE_KEY, settings.mode);
  db::config_set(db, IDS_KEY, json(settings.library_ids).dump());
  tx.commit();
}

std::vector<db::Row> eligible_libraries(db::Database& db) {
  auto settings = read_settings(db);
  auto all = db.fetchall("SELECT id, name, slug, folder, root_path FROM libraries ORDER BY id");
  if (settings.mode == "all") return all;
  std::vector<db::Row> out;
  if (settings.mode == "shared") {
    auto slugs = shared_slugs(db);
    for (auto& lib : all)
      if (slugs.count(lib.get("slug").as_text())) out.push_back(std::move(lib));
  } else {
    std::set<int64_t> wanted(settings.library_ids.begin(), settings.library_ids.end());
    for (auto& lib : all)
      if (wanted.count(lib.get("id").as_int())) out.push_back(std::move(lib));
  }
  return out;
}

std::vector<int64_t> eligible_library_ids(db::Database& db) {
  std::vector<int64_t> ids;
  for (const auto& lib : eligible_libraries(db)) ids.push_back(lib.get("id").as_int());
  return ids;
}

Pending pending_uploads(db::Database& db) {
  Pending p;
  auto scope = scope_of(db);
  if (!scope) return p;
  auto row = db.fetchone(
      std::string("SELECT COUNT(*) AS n, COALESCE(SUM(COALESCE(m.file_size, 0)), 0) AS b "
                  "FROM media m JOIN libraries l ON l.id = m.library_id LEFT JOIN cloud_uploads u "
                  "ON u.media_id = m.id WHERE ") +
          scope->in_list + " AND m.deleted_at IS NULL AND NOT " + LOCAL_ONLY_SQL +
          " AND (u.media_id IS NULL OR u.hash IS NOT m.hash OR (m.rel_path IS NOT NULL AND "
          "u.cloud_key IS NOT " +
          CURRENT_KEY_SQL + "))",
      scope->params);
  p.files = row->get("n").as_int();
  p.bytes = row->get("b").as_int();
  return p;
}

bool has_stale_uploads(db::Database& db) {
  return db
      .fetchone(std::string("SELECT 1 FROM cloud_uploads u LEFT JOIN media m ON m.id = u.media_id "
                            "WHERE m.id IS NULL OR m.hash IS NOT u.hash OR ") +
                LOCAL_ONLY_SQL + " LIMIT 1")
      .has_value();
}

ojson summary(db::Database& db) {
  ojson out = ojson::object();
  out["eligible_files"] = 0;
  out["eligible_bytes"] = 0;
  out["uploaded_files"] = 0;
  out["uploaded_bytes"] = 0;
  out["last_push_at"] = nullptr;
  auto scope = scope_of(db);
  if (!scope) return out;
  auto current = std::string("(u.hash = m.hash AND (m.rel_path IS NULL OR u.cloud_key = ") +
                 CURRENT_KEY_SQL + "))";
  auto row = db.fetchone(
      "SELECT COUNT(*) AS files, COALESCE(SUM(COALESCE(m.file_size, 0)), 0) AS bytes, "
      "COALESCE(SUM(CASE WHEN " +
          current + " THEN 1 ELSE 0 END), 0) AS up_files, COALESCE(SUM(CASE WHEN " + current +
          " THEN COALESCE(u.size_bytes, 0) ELSE 0 END), 0) AS up_bytes FROM media m JOIN "
          "libraries l ON l.id = m.library_id LEFT JOIN cloud_uploads u ON u.media_id = m.id "
          "WHERE " +
          scope->in_list + " AND m.deleted_at IS NULL AND NOT " + LOCAL_ONLY_SQL,
      scope->params);
  out["eligible_files"] = row->get("files").as_int();
  out["eligible_bytes"] = row->get("bytes").as_int();
  out["uploaded_files"] = row->get("up_files").as_int();
  out["uploaded_bytes"] = row->get("up_bytes").as_int();
  auto last = db.fetchone(
      "SELECT MAX(u.uploaded_at) AS at FROM cloud_uploads u JOIN media m ON m.id = u.media_id "
      "WHERE " +
          scope->in_list,
      scope->params);
  out["last_push_at"] = last ? last->get("at").to_json() : ojson(nullptr);
  return out;
}

ojson progress(db::Database& db, double now) {
  auto pending = pending_uploads(db);
  if (pending.files == 0) return nullptr;
  auto& job = push_job();
  auto st = job.snapshot();
  bool running = st.running();
  int64_t bytes_left = pending.bytes;
  if (running) bytes_left = std::max<int64_t>(0, bytes_left - st.current_done);
  int64_t bytes_total = summary(db)["eligible_bytes"].get<int64_t>();
  std::optional<double> rate;
  if (running) rate = job.rate_bps(now);
  ojson out = ojson::object();
  out["files_left"] = pending.files;
  out["bytes_left"] = bytes_left;
  out["bytes_total"] = bytes_total;
  out["fraction_done"] =
      bytes_total > 0 ? ojson(1.0 - double(bytes_left) / double(bytes_total)) : ojson(nullptr);
  out["rate_bps"] = rate ? ojson(*rate) : ojson(nullptr);
  out["eta_s"] = rate && *rate > 0 ? ojson(double(bytes_left) / *rate) : ojson(nullptr);
  out["current_file"] = running && st.current_file ? ojson(*st.current_file) : ojson(nullptr);
  out["current_size"] = running ? st.current_size : 0;
  out["current_done"] = running ? st.current_done : 0;
  return out;
}

void start_push_job(db::Database& db) {
  std::lock_guard lock(cloud_job_lock());
  auto& job = push_job();
  if (job.running()) throw PushRefused("A push is already running");
  if (restore_is_running())
    throw PushRefused("A restore from the cloud is running. Wait for it to finish first.");
  if (!db.fetchone("SELECT 1 FROM media LIMIT 1")) throw PushRefused(EMPTY_ARCHIVE_MESSAGE);
  std::optional<Credentials> creds;
  try {
    creds = load_credentials();
  } catch (const TessalyAuthError&) {
    throw;
  } catch (const std::exception& e) {
    throw TessalyAuthError(e.what());
  }
  if (!creds) throw SignInExpired(SIGN_IN_EXPIRED_MESSAGE);
  refresh_if_needed(*creds);
  // Another program (the console, a second agent) may be pushing the same archive.
  auto archive_lock = platform::JobLock::try_acquire(db.db_path().parent_path() / PUSH_LOCK_FILE);
  if (!archive_lock) throw PushRefused("A push is already running");

  {
    // A thread of an earlier push may still be finishing its last log line.
    std::unique_lock tl(g_thread_mu);
    g_thread_cv.wait(tl, [] { return !g_thread_running; });
    g_thread_running = true;
  }
  job.reset_for_start(utc_iso_now());
  try {
    std::thread([&db, c = std::move(*creds), held = std::move(*archive_lock)]() mutable {
      platform::set_current_thread_name("orvane-cloud-push");
      platform::awake([&db, &c] {
        PushRun run(db, std::move(c));
        run.run();
      })();
      { auto release = std::move(held); }
      set_thread_running(false);
    }).detach();
  } catch (...) {
    job.update([](PushJobState& s) {
      s.status = "error";
      s.message = "The push could not start";
      s.finished_at = utc_iso_now();
    });
    set_thread_running(false);
    throw;
  }
}

ojson wipe(db::Database& db) {
  std::lock_guard lock(cloud_job_lock());
  if (push_job().running())
    throw PushRefused("A push is in progress \xE2\x80\x94 cancel or wait, then retry");
  std::optional<Credentials> creds;
  try {
    creds = load_credentials();
  } catch (const std::exception& e) {
    throw CloudSignInRequired(std::string("Session expired: ") + e.what());
  }
  if (!creds)
    throw CloudSignInRequired("Not signed in \xE2\x80\x94 connect your Tessaly account first");
  try {
    refresh_if_needed(*creds);
  } catch (const TessalyAuthError& e) {
    throw CloudSignInRequired(std::string("Session expired: ") + e.what());
  }
  json answer;
  try {
    answer = wipe_account(*creds);
  } catch (const GatewayError& e) {
    throw GatewayRefused(std::string("Gateway wipe failed: ") + e.what());
  }
  {
    db::Transaction tx(db);
    db.execute("DELETE FROM cloud_uploads");
    db.execute("DELETE FROM cloud_derived");
    tx.commit();
  }
  auto number = [&](const char* k) -> int64_t {
    if (!answer.is_object() || !answer.contains(k) || !answer[k].is_number()) return 0;
    return answer[k].get<int64_t>();
  };
  ojson out = ojson::object();
  out["deleted"] = number("deleted");
  out["freed"] = number("freed");
  log("cloud", "cloud copy wiped: " + std::to_string(out["deleted"].get<int64_t>()) + " objects");
  return out;
}

void set_index_refresh_for_tests(std::optional<double> seconds) {
  g_index_refresh_s.store(seconds.value_or(INDEX_REFRESH_S));
}

void wait_for_push() {
  std::unique_lock lock(g_thread_mu);
  g_thread_cv.wait(lock, [] { return !g_thread_running; });
}

}  // namespace orvane::cloud
