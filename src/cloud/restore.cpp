/*
 * Runs the cloud restore on a detached thread that reports into one mutex-guarded job record, and
 * serves a cached preview of the cloud's index. start_restore makes its checks and takes its locks
 * in the caller's thread, then hands them to run_job, which builds a Run and turns whatever it
 * throws into the record's final status. Run downloads the index, lets several workers take its
 * rows, flushes the folders they touched, and then swaps the index in. That order matters: the
 * live index is not replaced until the files it names have been dealt with. Callers see progress
 * only through copies of the record.
 */
#include "cloud/restore.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "base/fs.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/time.h"
#include "cloud/auth.h"
#include "cloud/cloud_index.h"
#include "cloud/gateway.h"
#include "cloud/push_job.h"
#include "cloud/sync_state.h"
#include "db/paths.h"
#include "indexer/viewing_copy.h"
#include "platform/child_process.h"
#include "platform/files.h"
#include "platform/job_lock.h"
#include "platform/power.h"

namespace orvane::cloud {

namespace fs = std::filesystem;

namespace {

// A failure whose text is the whole message the job shows.
ORVANE_ERROR_KIND(RestoreFailed, OrvaneError);

// An absent value becomes JSON null, so the key stays in the answer.
template <class T>
ojson optional_json(const std::optional<T>& v) {
  return v ? ojson(*v) : ojson(nullptr);
}

// `mu` guards both the state and thread_alive. The two end at different times: the status can
// already say "done" while the thread is still removing files and releasing its locks.
struct Job {
  std::mutex mu;
  RestoreJobState state;
  // The restore thread's life, for wait_for_restore.
  std::condition_variable ended;
  bool thread_alive = false;
};

Job& job() {
  static Job j;
  return j;
}

// The mutex is not recursive, so `change` must not call update, restore_job, record_error or
// cancel_requested; that would deadlock.
template <class F>
void update(F&& change) {
  auto& j = job();
  std::lock_guard lock(j.mu);
  change(j.state);
}

bool cancel_requested() {
  auto& j = job();
  std::lock_guard lock(j.mu);
  return j.state.cancel_requested;
}

// The count goes on after the list is full: with MAX_LISTED at 50, the 51st failure makes
// failed_files 51 and leaves 50 entries in errors.
void record_error(const std::string& file, const std::string& message) {
  update([&](RestoreJobState& s) {
    ++s.failed_files;
    if (s.errors.size() < MAX_LISTED) s.errors.push_back({file, message});
  });
}

// With several workers running, the label is that of whichever reported last.
void set_current(std::optional<std::string> label) {
  update([&](RestoreJobState& s) { s.current_file = std::move(label); });
}

// Guards g_heals. swap_in copies the function out under it and calls the copy after letting go, so
// a long repair does not block set_restore_heals.
std::mutex g_heals_mu;
RestoreHeals g_heals;

struct PreviewCache {
  std::mutex mu;  // also keeps two previews from writing one file
  std::optional<ojson> value;
  // Monotonic seconds, so a change of the wall clock neither stretches nor cuts the cache's life.
  double at = 0;
};

PreviewCache& preview_cache() {
  static PreviewCache c;
  return c;
}

fs::path index_dir(db::Database& db) {
  return resolve_path(db.db_path()).parent_path();
}

Credentials signed_in() {
  auto creds = load_credentials();
  if (!creds) throw RestoreNotSignedIn(RESTORE_NOT_SIGNED_IN_MESSAGE);
  refresh_if_needed(*creds);
  return *creds;
}

// For clean-up that must not fail the job: an error is logged and dropped. A file that is not
// there is no error to fs::remove.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
  if (ec) log("cloud", "could not remove " + path_utf8(p) + ": " + ec.message());
}

// Takes exactly 32 hex digits in either case; fetch_original lowers the case before handing the
// hash on.
bool is_md5(const std::optional<std::string>& h) {
  if (!h || h->size() != 32) return false;
  for (char c : *h)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// The sign-in shared by the download workers, renewed before each download.
class SharedSignIn {
 public:
  explicit SharedSignIn(Credentials c) : creds_(std::move(c)) {}
  // The mutex stays held during the renewal, so workers arriving together renew one after another
  // on the same credentials. Each gets a copy, and its download then runs without the lock.
  Credentials current() {
    std::lock_guard lock(mu_);
    refresh_if_needed(creds_);
    return creds_;
  }

 private:
  std::mutex mu_;
  Credentials creds_;
};

// One restore from start to end. The paths and rows_ are set by execute before the workers start
// and only read afterwards, so they need no lock; the folders, the copy-only ids and the claims
// are written by several workers and have a mutex each.
class Run {
 public:
  Run(db::Database& db, Credentials creds) : db_(db), signin_(std::move(creds)) {}

  void execute() {
    auto master = db::master_path(db_);
    if (!master || master->empty()) throw RestoreFailed(NO_MASTER_MESSAGE);
    master_ = resolve_path(*master);
    index_folder_ = resolve_path(master_ / db::INDEX_FOLDER);
    // In the live index's own folder, so that the final rename stays within one directory.
    restore_db_ = index_dir(db_) / RESTORE_DB_NAME;

    set_current(std::string("index"));
    try {
      // Absence is given its own message here; other failures of this download pass through to
      // run_job and end the restore.
      get_file(signin_.current(), CLOUD_INDEX_KEY, restore_db_);
    } catch (const NotInCloud&) {
      throw RestoreFailed(NO_CLOUD_ARCHIVE_MESSAGE);
    }
    CloudRows cloud;
    try {
      cloud = read_cloud_rows(restore_db_);
    } catch (const CloudCopyUnreadable& e) {
      throw RestoreFailed(e.what());
    }
    rows_ = std::move(cloud.rows);
    int64_t total_bytes = 0;
    for (const auto& r : rows_) {
      // Such a row has a viewing copy in the cloud but no original, so the total expects the
      // copy's size: an original of 40 MB with a copy of 3 MB adds 3 MB.
      bool copy_only = cloud.has_uploads && !r.cloud_key && r.copy_key && r.copy_size;
      total_bytes += copy_only ? *r.copy_size : r.file_size.value_or(0);
    }
    update([&](RestoreJobState& s) {
      s.phase = "files";
      s.total_files = static_cast<int64_t>(rows_.size());
      s.total_bytes = total_bytes;
    });

    download_all();

    set_current(std::nullopt);
    // The last look at the cancel flag. A cancel that arrives after this no longer stops the run,
    // so the swap is not broken off halfway.
    if (cancel_requested()) {
      update([](RestoreJobState& s) {
        s.status = "cancelled";
        s.message = RESTORE_CANCELLED_MESSAGE;
      });
      log("cloud", "restore cancelled");
      return;
    }
    update([](RestoreJobState& s) { s.phase = "finishing"; });
    // Throws if a folder cannot be flushed, which ends the run while the live index is still
    // untouched.
    flush_folders();
    swap_in();
    update([](RestoreJobState& s) { s.status = "done"; });
    auto done = restore_job();
    log("cloud", "restore done: " + std::to_string(done.downloaded_files) + " downloaded, " +
                     std::to_string(done.skipped_files) + " already in place, " +
                     std::to_string(done.missing_files) + " missing, " +
                     std::to_string(done.failed_files) + " failed");
    request_check();
  }

  const fs::path& restore_db() const { return restore_db_; }

 private:
  // Workers take rows in id order; a failure that ends the whole run (the sign-in, the disk)
  // stops the others before their next row.
  void download_all() {
    std::atomic<size_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex failure_mu;
    std::exception_ptr failure;
    auto work = [&] {
      while (!stop.load() && !cancel_requested()) {
        // The atomic step gives each index to one worker. Counting past the end is harmless, as
        // such a worker just returns.
        size_t i = next.fetch_add(1);
        if (i >= rows_.size()) return;
        try {
          restore_row(rows_[i]);
        } catch (...) {
          std::lock_guard lock(failure_mu);
          // Keeps the first failure; later ones from workers still busy with a row are dropped.
          if (!failure) failure = std::current_exception();
          stop.store(true);
        }
      }
    };
    // The thread calling this is one of the workers, hence the loop from 1: 100 rows give 8
    // workers and 7 new threads, 3 rows give 2 new threads, and no rows give none.
    size_t count = std::min<size_t>(RESTORE_WORKERS, std::max<size_t>(rows_.size(), 1));
    std::vector<std::thread> workers;
    try {
      for (size_t i = 1; i < count; ++i)
        workers.emplace_back([&work] {
          platform::set_current_thread_name("orvane-restore-dl");
          work();
        });
    } catch (...) {
      // When a thread cannot be started, those already running must be joined before the exception
      // leaves, because destroying a joinable std::thread ends the process.
      stop.store(true);
      for (auto& t : workers) t.join();
      throw;
    }
    work();
    for (auto& t : workers) t.join();
    // Only after every join, since the workers use this function's local variables.
    if (failure) std::rethrow_exception(failure);
  }

  // Where `rel` below the master folder lands, when it stays inside it and out of the index
  // folder (the index is downloaded data and must not be able to point anywhere else).
  std::optional<fs::path> inside_master(const fs::path& p) const {
    // The tests are made on the resolved path, and the resolved path is what callers get to write
    // to. The master folder itself is refused as well.
    auto resolved = resolve_path(p);
    if (resolved == master_ || !path_is_within(resolved, master_)) return std::nullopt;
    if (path_is_within(resolved, index_folder_)) return std::nullopt;
    return resolved;
  }

  // Two rows can name one file (names that differ only in case where the file system ignores
  // it, or an index that lists a path twice): its check and download run one at a time, so two
  // workers never write the same ".part" file, and the second finds the first's file in place.
  class Claim {
   public:
    // Blocks until no other worker holds the same key. A worker holds one claim at a time, as
    // restore_row lets go of the original's before restore_copy takes its own, so two workers
    // cannot wait for each other.
    Claim(Run& run, std::string key) : run_(run), key_(std::move(key)) {
      std::unique_lock lock(run_.claims_mu_);
      run_.claims_cv_.wait(lock, [&] { return run_.claims_.count(key_) == 0; });
      run_.claims_.insert(key_);
    }
    ~Claim() {
      {
        std::lock_guard lock(run_.claims_mu_);
        run_.claims_.erase(key_);
      }
      // Wakes all waiters because they may wait for different keys; waking a single one could pick
      // a worker whose key is still taken.
      run_.claims_cv_.notify_all();
    }
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;

   private:
    Run& run_;
    std::string key_;
  };
  // Where the file system ignores case, "A/IMG.JPG" and "a/img.jpg" must give one key, as they are
  // one file.
  static std::string claim_key(const fs::path& p) {
    auto text = generic(p);
    return platform::file_names_ignore_case() ? to_lower(text) : text;
  }

  // Brings back one row: first the original, then its viewing copy. Trouble with a single file is
  // recorded and the run goes on; an exception that leaves here stops all workers.
  void restore_row(const CloudRow& row) {
    bool has_path = row.rel_path && !row.rel_path->empty();
    std::string shown = has_path ? *row.rel_path : row.filename;
    std::string label = row.folder ? *row.folder + "/" + shown : shown;
    // Past this test the folder, slug and relative path are read without further checks, here and
    // in fetch_original.
    if (!has_path || !row.folder || !row.slug) {
      record_error(label, NO_LIBRARY_PATH_MESSAGE);
      return;
    }
    auto library = master_ / path_from_utf8(*row.folder);
    auto dest = inside_master(library / path_from_utf8(*row.rel_path));
    // The library is tested as well as the file, because a relative path with ".." could lead from
    // a library outside the master folder back into it, and the copy's path is built from the
    // library.
    if (!dest || !inside_master(library)) {
      record_error(label, OUTSIDE_MASTER_MESSAGE);
      return;
    }
    Outcome outcome = Outcome::failed;
    {
      Claim claim(*this, claim_key(*dest));
      outcome = fetch_original(row, label, *dest);
    }
    if (outcome == Outcome::in_place || outcome == Outcome::downloaded) {
      // The result is not needed: with the original in place, an absent copy does not make the row
      // missing.
      restore_copy(row, label, library);
    } else if (outcome == Outcome::not_in_cloud) {
      // A row whose original is not in the cloud still counts as restored if its viewing copy is
      // there; swap_in later marks the ids gathered here. An outcome of failed needs nothing more,
      // as fetch_original has already recorded it.
      if (row.has_copy() && restore_copy(row, label, library)) {
        {
          std::lock_guard lock(copy_only_mu_);
          copy_only_.push_back(row.id);
        }
        update([](RestoreJobState& s) {
          ++s.copy_only_files;
          ++s.downloaded_files;
        });
      } else {
        update([&](RestoreJobState& s) {
          ++s.missing_files;
          if (s.missing.size() < MAX_LISTED) s.missing.push_back(label);
        });
      }
    }
  }

  // not_in_cloud is kept apart from failed because only it makes restore_row fall back to the
  // viewing copy.
  enum class Outcome { in_place, downloaded, not_in_cloud, failed };

  // The original at `dest`: already there with the row's size, or downloaded and verified.
  Outcome fetch_original(const CloudRow& row, const std::string& label, const fs::path& dest) {
    int64_t size = row.file_size.value_or(0);
    std::error_code ec;
    // Compares the size alone, without hashing the file. A row with no size counts as 0 bytes, so
    // only an empty file matches it.
    if (fs::is_regular_file(dest, ec) && static_cast<int64_t>(fs::file_size(dest, ec)) == size &&
        !ec) {
      note_folder(dest);  // a killed earlier run may not have flushed its name
      update([&](RestoreJobState& s) {
        ++s.skipped_files;
        // Files already in place count towards the bytes too, since the total includes them.
        s.downloaded_bytes += size;
      });
      return Outcome::in_place;
    }
    set_current(label);
    // Without a stored key, the key is built from the slug and path: "photos" and "2021/a.jpg"
    // give "photos/2021/a.jpg".
    std::string key = row.cloud_key ? *row.cloud_key : *row.slug + "/" + *row.rel_path;
    std::optional<std::string> expected;
    // The hash noted at upload is preferred to the row's own. If neither has the form of an MD5,
    // the download goes ahead with no expected hash.
    if (is_md5(row.uploaded_hash))
      expected = to_lower(*row.uploaded_hash);
    else if (is_md5(row.hash))
      expected = to_lower(*row.hash);
    try {
      auto got = get_file(signin_.current(), key, dest, expected, false);
      note_folder(dest);
      update([&](RestoreJobState& s) {
        ++s.downloaded_files;
        s.downloaded_bytes += got.bytes;
      });
      return Outcome::downloaded;
    } catch (const NotInCloud&) {
      return Outcome::not_in_cloud;
    } catch (const DownloadMismatch& e) {
      // Bytes that are not the photo never take its name.
      log("cloud", "restore: " + std::string(e.what()));
      update([](RestoreJobState& s) { ++s.mismatched_files; });
      record_error(label, MISMATCH_MESSAGE);
      return Outcome::failed;
    } catch (const GatewayError& e) {
      // A gateway failure costs this one file only. Exceptions not caught here, such as a failed
      // sign-in, reach the worker loop and end the run.
      record_error(label, e.what());
      return Outcome::failed;
    }
  }

  // True when the row's viewing copy is in place afterwards.
  bool restore_copy(const CloudRow& row, const std::string& label, const fs::path& library) {
    if (!row.has_copy()) return false;
    auto dest = inside_master(indexer::playable_path(library, *row.hash, *row.playable_ext));
    if (!dest) return false;
    // The copy's path comes from the library, hash and extension, so two rows with the same
    // content in one library share it and must take turns.
    Claim claim(*this, claim_key(*dest));
    std::error_code ec;
    if (fs::is_regular_file(*dest, ec)) {
      auto have = fs::file_size(*dest, ec);
      // With no size in the row, a regular file already there is accepted as it is.
      if (!ec && (!row.copy_size || static_cast<int64_t>(have) == *row.copy_size)) return true;
    }
    // dest is already resolved, so the library is resolved too before the relative part is taken;
    // mixing the two forms could give a wrong key.
    std::string key =
        row.copy_key ? *row.copy_key
                     : *row.slug + "/" + generic(dest->lexically_relative(resolve_path(library)));
    std::string shown = label + " (viewing copy)";
    set_current(shown);
    try {
      auto got = get_file(signin_.current(), key, *dest, std::nullopt, false);
      note_folder(*dest);
      update([&](RestoreJobState& s) {
        ++s.copies_restored;
        s.downloaded_bytes += got.bytes;
      });
      return true;
    } catch (const NotInCloud&) {
      // Not recorded as an error here: restore_row counts the row as missing if the original was
      // not in the cloud either.
      return false;
    } catch (const GatewayError& e) {
      record_error(shown, e.what());
      return false;
    }
  }

  // The downloaded index is made ready on the side (schema brought up to date, the rows whose
  // original stayed elsewhere marked, this archive's pairings carried over) and then replaces the
  // live file in one rename, so that at every moment the live name holds a whole index.
  // Downloads flush their files but leave the folders to this: each folder once, before the
  // index that names the files is swapped in. A name lost before then is downloaded again.
  void note_folder(const fs::path& file) {
    // A set, so that a folder which received a thousand files is flushed once.
    std::lock_guard lock(folders_mu_);
    folders_.insert(file.parent_path());
  }
  void flush_folders() {
    std::set<fs::path> folders;
    {
      std::lock_guard lock(folders_mu_);
      // Takes the set out under the lock, so the slow disk flushes run without it.
      folders.swap(folders_);
    }
    for (const auto& f : folders)
      if (auto ec = platform::sync_directory(f))
        throw std::system_error(ec, "cannot flush " + path_utf8(f));
  }

  // Runs after the workers have been joined, which is why it reads copy_only_ without its mutex.
  // The downloaded index must be finished and closed before the rename.
  void swap_in() {
    {
      db::Database side(restore_db_);
      side.connect();
      // Its folder settings name the old PC; a seed of default libraries must not land there.
      if (side.fetchone(
              "SELECT name FROM sqlite_master WHERE type = 'table' AND name = 'config'")) {
        db::config_set(side, "master_path", path_utf8(master_));
        db::config_set(side, "orvane_path", path_utf8(master_));
      }
      side.init_schema();
      // Each batch is its own transaction: 1200 ids are written as 500, 500 and 200.
      for (size_t i = 0; i < copy_only_.size(); i += ORIGINAL_ELSEWHERE_BATCH) {
        db::Transaction tx(side);
        for (size_t k = i; k < std::min(copy_only_.size(), i + ORIGINAL_ELSEWHERE_BATCH); ++k)
          side.execute("UPDATE media SET original_elsewhere = 1 WHERE id = ?", {copy_only_[k]});
        tx.commit();
      }
      side.close();
    }

    fs::path live = resolve_path(db_.db_path());
    fs::path before = live.parent_path() / BEFORE_RESTORE_DB_NAME;
    // Held from reading the pairings until the live index is open again, so that no pairing made
    // under this mutex in between is lost, and nobody who takes it meets the closed connection.
    std::unique_lock lock(db_.mutex());
    auto pairings = db_.fetchall(
        "SELECT token_hash, label, last_origin, created_at, last_used_at, revoked_at FROM "
        "pairings");
    {
      // Opened again after the schema was brought up to date above, so the pairings table has the
      // columns named here. A token_hash the downloaded index already holds keeps its own row.
      db::Database side(restore_db_);
      side.connect();
      db::Transaction tx(side);
      for (const auto& p : pairings)
        side.execute(
            "INSERT INTO pairings (token_hash, label, last_origin, created_at, last_used_at, "
            "revoked_at) VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(token_hash) DO NOTHING",
            {p.get("token_hash"), p.get("label"), p.get("last_origin"), p.get("created_at"),
             p.get("last_used_at"), p.get("revoked_at")});
      tx.commit();
      side.close();
    }
    // The rename moves only the main file, so leftovers under the restore name would stay behind
    // in the folder.
    for (const char* side_file : {"-wal", "-shm", "-journal"}) {
      auto p = restore_db_;
      p += side_file;
      remove_quietly(p);
    }

    // The connection must be closed before its files are removed and replaced below.
    db_.close();
    try {
      // SQLite finds a write-ahead log by the database's name, so the old index's log must not be
      // left beside the new one. Unlike the clean-up above, a failure here stops the swap.
      for (const char* side_file : {"-wal", "-shm"}) {
        auto p = live;
        p += side_file;
        std::error_code ec;
        if (fs::remove(p, ec); ec) throw std::system_error(ec, "cannot remove " + path_utf8(p));
      }
      // The empty archive's index is kept beside the restored one.
      auto tmp = before;
      // Copied under a temporary name and then renamed, so an interrupted copy never stands under
      // the final name.
      tmp += ".tmp";
      remove_quietly(tmp);
      if (auto ec = platform::copy_file_synced(live, tmp))
        throw std::system_error(ec, "cannot copy " + path_utf8(live));
      if (auto ec = platform::rename_replace(tmp, before))
        throw std::system_error(ec, "cannot rename " + path_utf8(tmp));
      // The moment of the swap: until this succeeds the live name still holds the empty archive's
      // index.
      if (auto ec = platform::rename_replace(restore_db_, live))
        throw std::system_error(ec, "cannot rename " + path_utf8(restore_db_));
      if (auto ec = platform::sync_directory(live.parent_path()))
        throw std::system_error(ec, "cannot flush " + path_utf8(live.parent_path()));
    } catch (...) {
      // Whatever the live name holds, the agent goes on with a connection to it.
      db_.connect();
      throw;
    }
    db_.connect();
    db_.init_schema();
    // Released before the repairs, which then run without this function holding the database's
    // mutex.
    lock.unlock();

    RestoreHeals heals;
    {
      std::lock_guard hl(g_heals_mu);
      heals = g_heals;
    }
    if (heals) {
      heals(db_);
    } else {
      log("cloud",
          "restore: no start-up repairs installed; the master folder setting is as restored");
    }
  }

  db::Database& db_;
  SharedSignIn signin_;
  fs::path master_;
  fs::path index_folder_;
  fs::path restore_db_;
  std::vector<CloudRow> rows_;
  std::mutex folders_mu_;
  std::set<fs::path> folders_;
  std::mutex copy_only_mu_;
  std::vector<int64_t> copy_only_;
  std::mutex claims_mu_;
  std::condition_variable claims_cv_;
  std::set<std::string> claims_;
};

// The body of the restore thread. It catches everything, because an exception leaving a thread
// ends the process.
void run_job(const std::shared_ptr<db::Database>& db, const Credentials& creds) {
  // Declared outside the try, so that the clean-up below can still ask for the path after a
  // failure. The path is empty if the run ended before setting it.
  std::optional<Run> run;
  try {
    run.emplace(*db, creds);
    run->execute();
  } catch (const RestoreFailed& e) {
    update([&](RestoreJobState& s) {
      s.status = "error";
      s.message = e.what();
    });
  } catch (const TessalyAuthError& e) {
    update([&](RestoreJobState& s) {
      s.status = "error";
      s.message = e.what();
    });
  } catch (...) {
    std::string what = describe_current_exception();
    update([&](RestoreJobState& s) {
      s.status = "error";
      s.message = what;
    });
  }
  auto state = restore_job();
  if (state.status == "error") log("cloud", "restore failed: " + state.message.value_or(""));
  if (run && !run->restore_db().empty()) {
    std::error_code ec;
    // After a completed swap the file has been renamed away and there is nothing to remove; after
    // a cancel or an earlier failure this deletes the downloaded index.
    if (fs::exists(run->restore_db(), ec)) remove_quietly(run->restore_db());
  }
  update([](RestoreJobState& s) {
    s.current_file.reset();
    s.finished_at = utc_iso_now();
  });
}

}  // namespace

// local_is_empty comes from the caller because it is a fact about the archive, not part of the job
// record.
ojson RestoreJobState::to_json(bool local_is_empty) const {
  ojson missing_list = ojson::array();
  for (const auto& m : missing) missing_list.push_back(m);
  ojson errs = ojson::array();
  for (const auto& e : errors) errs.push_back({{"file", e.file}, {"message", e.message}});
  ojson j;
  j["status"] = status;
  j["phase"] = optional_json(phase);
  j["total_files"] = total_files;
  j["total_bytes"] = total_bytes;
  j["downloaded_files"] = downloaded_files;
  j["downloaded_bytes"] = downloaded_bytes;
  j["skipped_files"] = skipped_files;
  j["missing_files"] = missing_files;
  j["mismatched_files"] = mismatched_files;
  j["failed_files"] = failed_files;
  j["copies_restored"] = copies_restored;
  j["copy_only_files"] = copy_only_files;
  j["current_file"] = optional_json(current_file);
  j["missing"] = missing_list;
  j["errors"] = errs;
  j["message"] = optional_json(message);
  j["started_at"] = optional_json(started_at);
  j["finished_at"] = optional_json(finished_at);
  j["local_is_empty"] = local_is_empty;
  return j;
}

RestoreJobState restore_job() {
  auto& j = job();
  std::lock_guard lock(j.mu);
  return j.state;
}

int64_t local_media_count(db::Database& db) {
  // COUNT(*) without grouping gives one row even for an empty table, so the result is read without
  // a test.
  return db.fetchone("SELECT COUNT(*) FROM media")->values()[0].as_int();
}

// The cache's mutex is held through the download, so a second caller waits and then gets the
// answer just fetched. Failures are not cached, and the next call tries again.
ojson preview(db::Database& db) {
  auto& cache = preview_cache();
  std::lock_guard lock(cache.mu);
  // An answer stored at 100.0 s is served until just before 160.0 s.
  if (cache.value && monotonic_seconds() - cache.at < PREVIEW_TTL_S) return *cache.value;
  auto creds = signed_in();
  auto file = index_dir(db) / PREVIEW_DB_NAME;
  // Deletes the downloaded index on every way out, exceptions included. It is destroyed before the
  // mutex is released, so it cannot delete the next preview's file.
  struct Removed {
    fs::path p;
    ~Removed() {
      std::error_code ec;
      if (fs::exists(p, ec)) remove_quietly(p);
    }
  } removed{file};
  try {
    get_file(creds, CLOUD_INDEX_KEY, file);
  } catch (const NotInCloud&) {
    throw NoCloudArchive(NO_CLOUD_ARCHIVE_MESSAGE);
  } catch (const GatewayError& e) {
    throw CloudCopyUnreadable(CLOUD_READ_FAILED_PREFIX + std::string(e.what()));
  }
  auto p = read_cloud_preview(file);
  cache.value = p;
  cache.at = monotonic_seconds();
  return p;
}

// Waits for a preview in progress, then drops its answer too.
void clear_preview_cache() {
  auto& cache = preview_cache();
  std::lock_guard lock(cache.mu);
  cache.value.reset();
}

// All refusals are thrown before the record is reset, so a refused start leaves the last run's
// result readable.
void start_restore(const std::shared_ptr<db::Database>& db) {
  std::lock_guard cloud_lock(cloud_job_lock());
  auto& j = job();
  {
    std::lock_guard lock(j.mu);
    // thread_alive is tested as well, since a finished status does not mean that the old thread
    // has released its lock files.
    if (j.state.status == "running" || j.thread_alive)
      throw RestoreRefused(RESTORE_RUNNING_MESSAGE);
  }
  if (push_job().running()) throw RestoreRefused(PUSH_RUNNING_MESSAGE);
  // A push in another program (the console, a second agent) holds the push's lock file.
  auto push_lock = platform::JobLock::try_acquire(index_dir(*db) / PUSH_LOCK_FILE);
  if (!push_lock) throw RestoreRefused(PUSH_RUNNING_MESSAGE);
  // Imports and reorganize of this archive, in this program or another, wait for the end. The
  // lock comes before the emptiness test, so no import can add rows between the test and the run
  // (the swap would drop them from the live index).
  auto archive_lock = platform::JobLock::try_acquire(index_dir(*db) / RESTORE_LOCK_FILE);
  if (!archive_lock) throw RestoreRefused(RESTORE_ARCHIVE_BUSY_MESSAGE);
  if (local_media_count(*db) > 0) throw RestoreRefused(NOT_EMPTY_MESSAGE);
  // Checked in the caller's thread, so that a sign-in problem is thrown to the caller instead of
  // appearing later in the job record.
  auto creds = load_credentials();
  if (!creds) throw RestoreNotSignedIn(RESTORE_NOT_SIGNED_IN_MESSAGE);
  refresh_if_needed(*creds);
  {
    std::lock_guard lock(j.mu);
    // A whole new record, which also clears a cancel request left from the last run.
    j.state = RestoreJobState{};
    j.state.status = "running";
    j.state.phase = "index";
    j.state.started_at = utc_iso_now();
    // Set before the thread exists, so that a wait_for_restore straight after the start does wait.
    j.thread_alive = true;
  }
  set_restore_running(true);
  struct Held {
    std::optional<platform::JobLock> archive, push;
  };
  // Shared, so that the thread can empty it at a chosen moment: both locks go before thread_alive
  // is cleared, and a start that follows the wait finds them free.
  auto held =
      std::make_shared<std::optional<Held>>(Held{std::move(archive_lock), std::move(push_lock)});
  try {
    // The thread is detached, so it holds its own reference to the database and its own copy of
    // the credentials.
    std::thread(platform::awake([db, held, creds = *creds] {
      platform::set_current_thread_name("orvane-cloud-restore");
      run_job(db, creds);
      held->reset();
      set_restore_running(false);
      auto& jj = job();
      std::lock_guard lock(jj.mu);
      jj.thread_alive = false;
      jj.ended.notify_all();
    })).detach();
  } catch (...) {
    // No thread came to life, so its closing steps are done here; otherwise pushes would go on
    // being refused and wait_for_restore would never return.
    set_restore_running(false);
    std::lock_guard lock(j.mu);
    j.thread_alive = false;
    j.state.status = "error";
    j.state.message = describe_current_exception();
    j.state.finished_at = utc_iso_now();
    throw;
  }
  log("cloud", "restore started");
}

void cancel_restore() {
  // Ignored unless a run is in progress. The flag is only a request: workers look at it between
  // rows, so a download under way is finished first.
  update([](RestoreJobState& s) {
    if (s.status == "running") s.cancel_requested = true;
  });
}

void wait_for_restore() {
  auto& j = job();
  std::unique_lock lock(j.mu);
  // Waits for the thread and not for the status, so the clean-up is over and the locks are
  // released on return. With no restore started it returns at once.
  j.ended.wait(lock, [&] { return !j.thread_alive; });
}

// Replaces the function set before. An empty one makes swap_in skip the repairs and log that.
void set_restore_heals(RestoreHeals heals) {
  std::lock_guard lock(g_heals_mu);
  g_heals = std::move(heals);
}

}  // namespace orvane::cloud
