/*
 * Runs an import on a detached background thread and answers the web app's questions before and
 * during it. A start checks the request, claims the single process-wide record by setting it to
 * "running", then waits until its worker has recorded the source or failed. From then on the
 * worker and the callers meet only in that record, under its mutex: progress and the final state
 * flow out, the cancel flag flows in. Path validation, folder browsing and the preview leave the
 * record alone and can be called in any order.
 */
#include "organizer/import/job.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/log.h"
#include "base/time.h"
#include "db/paths.h"
#include "indexer/date_resolver.h"
#include "indexer/formats.h"
#include "organizer/import/pipeline.h"
#include "platform/power.h"

namespace orvane::organizer {

namespace fs = std::filesystem;

namespace {

constexpr const char* TAG = "import";

std::string now_text() {
  return indexer::iso_datetime(indexer::local_now());
}

// The record and its one guard: the worker writes the counters, the cancel endpoint only the flag.
struct JobState {
  std::mutex mu;
  ImportProgress record;
};

// The static is built once, on first use, and lives to the end of the process, so the detached
// worker can keep a reference to it after the start has returned.
JobState& job() {
  static JobState s;
  return s;
}

// The source of a preview or start: an existing folder or .zip file.
fs::path checked_source(const std::string& source_path) {
  auto fail = [&] {
    return ImportRequestError("Source path not found, or not a folder or .zip file: " +
                              source_path);
  };
  if (source_path.empty()) throw fail();
  fs::path p = resolve_path(path_from_utf8(source_path));
  std::error_code ec;
  // The error_code overloads turn a failed lookup into "not found", so an unreachable path gets
  // the same request error as a missing one.
  if (!fs::exists(p, ec)) throw fail();
  if (!fs::is_directory(p, ec) && !is_zip(p)) throw fail();
  return p;
}

// Without a slug this falls back to the default library, then to the one with the lowest id. A
// LibraryError is rethrown as ImportRequestError so that callers see one kind for every bad
// request.
db::Row checked_library(db::Database& db, const std::optional<std::string>& slug) {
  try {
    return resolve_library(db, slug);
  } catch (const LibraryError& e) {
    throw ImportRequestError(e.what());
  }
}

// The body of the worker thread once its source is recorded. No caller is left to catch a failure
// by then, so an exception from the run ends up in the record as "error" with its text.
void run_import(const std::shared_ptr<db::Database>& db, const db::Row& source,
                const db::Row& library, const fs::path& root, const fs::path& src, bool do_move,
                bool skip_deleted, const std::shared_ptr<SourceFileSink>& sink,
                std::optional<ArchiveLock>& archive_lock) {
  auto& s = job();
  try {
    // Empty when the start found the archive held by another thread of this program; the wait
    // happens here. import_source_with_db asks for the same lock again, finds that this thread
    // already has it and goes on, so this must run on the thread that took it.
    if (!archive_lock) archive_lock.emplace(*db);
    log(TAG, "Importing " + path_utf8(src) + " into " + path_utf8(root) +
                 (do_move ? " (move)" : " (copy)"));
    ProgressCallback on_progress = [&s](int64_t processed, int64_t total,
                                        const std::string& current, const ImportCounters& c) {
      // Called on the worker after each item. One lock around all the fields keeps a status reader
      // from seeing the counts of two different items mixed.
      std::lock_guard lock(s.mu);
      s.record.processed = processed;
      s.record.total_files = total;
      s.record.current_file = current;
      s.record.imported = c.imported;
      s.record.skipped_dup = c.skipped_dup;
      s.record.skipped_deleted = c.skipped_deleted;
      s.record.errors = c.errors;
    };
    // Polled before each item, so a file already being filed is completed first. A cancelled run
    // returns normally and is recorded as "done".
    CancelFlag cancel = [&s] {
      std::lock_guard lock(s.mu);
      return s.record.cancel_requested;
    };
    SourceFileCallback on_file;
    if (sink && !is_zip(src)) {
      on_file = [sink](const fs::path& path, int64_t size, const std::string& hash) {
        sink->add(path, size, hash);
      };
    }
    // The literal false is the dry_run argument: this is a real run, which writes files and rows.
    ImportResult r = import_source_with_db(*db, source, library, root, src, do_move, false,
                                           on_progress, cancel, on_file, skip_deleted);
    // Free before the record says the run is over, so that a start right after it finds the
    // archive free.
    archive_lock.reset();
    // Finished outside the record's mutex, so status calls are not held up by it, and before
    // "done" is set, so a failure here still turns the run into "error".
    std::optional<std::string> scan_id = sink ? sink->finish() : std::nullopt;
    std::lock_guard lock(s.mu);
    s.record.duplicates_scan_id = scan_id;
    s.record.status = "done";
    // The result replaces the last progress figures because the closing commit can still
    // reclassify items. If progress said 10 imported and another writer had recorded one of them
    // meanwhile, the result says 9 imported and 1 more duplicate.
    s.record.imported = r.imported;
    s.record.skipped_dup = r.skipped_dup;
    s.record.skipped_deleted = r.skipped_deleted;
    s.record.errors = r.errors;
    s.record.total_files = r.total;
    s.record.processed = r.total;
    s.record.finished_at = now_text();
    log(TAG, "Import of " + path_utf8(src) + " done: " + std::to_string(r.imported) +
                 " imported, " + std::to_string(r.skipped_dup) + " duplicates, " +
                 std::to_string(r.skipped_deleted) + " deleted before, " +
                 std::to_string(r.errors) + " errors");
  } catch (...) {
    // Freed before the status changes, as on success. Does nothing if taking the lock was what
    // failed.
    archive_lock.reset();
    std::string what = describe_current_exception();
    log(TAG, "Import of " + path_utf8(src) + " failed: " + what);
    std::lock_guard lock(s.mu);
    s.record.status = "error";
    s.record.error_message = what;
    s.record.finished_at = now_text();
  }
}

ojson dir_entry(const std::string& name, const std::string& path) {
  ojson j;
  j["name"] = name;
  j["path"] = path;
  return j;
}

}  // namespace

// Unset optionals are written as null rather than left out, so the set of keys is the same in
// every state; current_file and error_message are empty strings instead.
ojson ImportProgress::to_json() const {
  ojson j;
  j["status"] = status;
  j["total_files"] = total_files;
  j["processed"] = processed;
  j["imported"] = imported;
  j["skipped_dup"] = skipped_dup;
  j["skipped_deleted"] = skipped_deleted;
  j["errors"] = errors;
  j["current_file"] = current_file;
  j["error_message"] = error_message;
  j["started_at"] = started_at ? ojson(*started_at) : ojson(nullptr);
  j["finished_at"] = finished_at ? ojson(*finished_at) : ojson(nullptr);
  j["cancel_requested"] = cancel_requested;
  j["duplicates_scan_id"] = duplicates_scan_id ? ojson(*duplicates_scan_id) : ojson(nullptr);
  return j;
}

ImportProgress import_progress() {
  auto& s = job();
  std::lock_guard lock(s.mu);
  return s.record;
}

bool import_running() {
  auto& s = job();
  std::lock_guard lock(s.mu);
  return s.record.status == "running";
}

int64_t start_import(const std::shared_ptr<db::Database>& db, const ImportStartRequest& request) {
  // An early refusal that saves the path and database checks. It decides nothing, since another
  // start may claim the record before the locked test below.
  if (import_running()) throw ImportInProgress(IMPORT_RUNNING_MESSAGE);
  // All request checks come before the record is touched, so a refused request leaves the previous
  // run's outcome on display.
  fs::path src = checked_source(request.source_path);
  db::Row library = checked_library(*db, request.library_slug);
  auto root = db::library_root_from_row(*db, library);
  if (!root) throw ImportRequestError(NO_ROOT_MESSAGE);
  fs::path library_root = resolve_path(*root);
  bool do_move = request.mode == "move";

  auto& s = job();
  ImportProgress before;
  {
    // Testing and setting "running" in one step keeps two starts from both beginning a run.
    std::lock_guard lock(s.mu);
    if (s.record.status == "running") throw ImportInProgress(IMPORT_RUNNING_MESSAGE);
    before = s.record;
    // A full reset also clears cancel_requested; left over from a cancelled run, it would stop
    // this one before its first item.
    s.record = ImportProgress{};
    s.record.status = "running";
    s.record.started_at = now_text();
  }
  // The archive's job lock belongs to the thread that holds it, so the worker takes it and keeps
  // it to the end of the run; only under it is the source recorded. The start waits for that
  // much: another program working on the archive refuses the start before anything is written.
  auto taken = std::make_shared<std::promise<db::Row>>();
  auto source_ready = taken->get_future();
  bool skip_deleted = request.skip_deleted;
  try {
    // Everything is captured by value, and the promise by shared pointer, because the worker goes
    // on after this function and its locals are gone.
    std::thread worker(platform::awake([db, library, library_root, src, do_move, skip_deleted,
                                        label = request.label, sinks = request.source_files,
                                        taken] {
      std::optional<ArchiveLock> archive_lock;
      db::Row source;
      std::shared_ptr<SourceFileSink> sink;
      try {
        try {
          // With false the lock is tried once without a long wait. If that throws and the hold is
          // a brief local one, archive_lock stays empty, which tells run_import to wait for it.
          archive_lock.emplace(*db, false);
        } catch (const ArchiveInUse&) {
          // Held by another thread of this program (the background check): the start goes on
          // and the run waits for the lock. Only another program's hold refuses the start.
          if (!platform::JobLock::held_briefly_here(db->db_path().parent_path() /
                                                    ARCHIVE_LOCK_FILE))
            throw;
        }
        // A source already known by its kind and path is reused, so importing the same folder
        // again answers the same id.
        source = get_or_create_source(*db, src, "local", label, "one_time");
        // Calling an empty std::function would throw, hence the test.
        sink = sinks ? sinks(src) : nullptr;
      } catch (...) {
        // Failures up to here travel through the future to the waiting start, which rethrows them
        // and restores the record. After set_value they can only be reported in the record.
        taken->set_exception(std::current_exception());
        return;
      }
      taken->set_value(source);
      run_import(db, source, library, library_root, src, do_move, skip_deleted, sink, archive_lock);
    }));
    // A std::thread destroyed while still joinable ends the process, so it is detached before
    // leaving the scope.
    worker.detach();
  } catch (...) {
    // The worker could not be started. The status must leave "running", or every later start would
    // be refused.
    std::lock_guard lock(s.mu);
    s.record.status = "error";
    s.record.error_message = describe_current_exception();
    s.record.finished_at = now_text();
    throw;
  }
  try {
    // Blocks until the worker has set the source row or an exception, which get() rethrows here.
    return source_ready.get()["id"].as_int();
  } catch (...) {
    // Nothing ran: the record shows what it showed before this start.
    std::lock_guard lock(s.mu);
    s.record = before;
    throw;
  }
}

// Only raises the flag and returns at once. It is accepted from the moment a start claims the
// record, even before the worker reaches its first item; files already filed stay in the library.
void cancel_import() {
  auto& s = job();
  std::lock_guard lock(s.mu);
  if (s.record.status != "running") throw ImportRequestError(NO_IMPORT_MESSAGE);
  s.record.cancel_requested = true;
}

// Filesystem errors are answered as false flags instead of exceptions. An existing .zip file gives
// exists true, but is_dir and readable false.
ojson validate_import_path(const std::string& path) {
  ojson j;
  std::error_code ec;
  fs::path p = path_from_utf8(path);
  bool exists = !path.empty() && fs::exists(p, ec);
  bool is_dir = exists && fs::is_directory(p, ec);
  bool readable = false;
  if (is_dir) {
    // Opening the listing is the readability test; an empty folder passes too.
    fs::directory_iterator it(p, ec);
    readable = !ec;
  }
  j["exists"] = exists;
  j["is_dir"] = is_dir;
  j["readable"] = readable;
  j["file_count"] = nullptr;
  return j;
}

ojson browse_folders(const std::optional<std::string>& path) {
  ojson j;
  ojson dirs = ojson::array();
  if (!path || path->empty()) {
#ifdef _WIN32
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
      std::string root = std::string(1, letter) + ":\\";
      std::error_code ec;
      if (fs::exists(root, ec)) dirs.push_back(dir_entry(root, root));
    }
    j["path"] = nullptr;
#else
    std::vector<std::string> names;
    std::error_code ec;
    // An error ends the loop and keeps the names found so far, unlike the listing of a given path
    // below, which throws.
    for (fs::directory_iterator it("/", ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = path_utf8(it->path().filename());
      std::error_code dec;
      if (name.empty() || name[0] == '.' || !it->is_directory(dec)) continue;
      names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    for (const auto& n : names) dirs.push_back(dir_entry(n, "/" + n));
    j["path"] = "/";
#endif
    // This answer for the top level has no media_count key.
    j["parent"] = nullptr;
    j["dirs"] = dirs;
    return j;
  }

  fs::path p = resolve_path(path_from_utf8(*path));
  std::error_code ec;
  if (!fs::exists(p, ec)) throw ImportRequestError("Path does not exist: " + *path);
  if (!fs::is_directory(p, ec)) throw ImportRequestError("Not a directory: " + *path);
  fs::directory_iterator it(p, ec), end;
  if (ec) throw FolderUnreadable("Cannot read directory: " + *path);
  std::vector<std::string> names;
  // Counts only files directly in this folder, not those in its sub-folders.
  int64_t media_count = 0;
  for (; it != end; it.increment(ec)) {
    std::string name = path_utf8(it->path().filename());
    std::error_code dec;
    if (it->is_directory(dec)) {
      if (!name.empty() && name[0] != '.') names.push_back(name);
    } else if (it->is_regular_file(dec) && indexer::is_media(name) &&
               !indexer::in_dot_folder(name) && !indexer::is_thumbnail(path_utf8(it->path()))) {
      ++media_count;
    }
  }
  // A failed increment also makes the iterator equal to end, so without this test a listing cut
  // short would pass for a complete one.
  if (ec) throw FolderUnreadable("Cannot read directory: " + *path);
  // Plain byte order: "Zoo" comes before "apple".
  std::sort(names.begin(), names.end());
  for (const auto& n : names) dirs.push_back(dir_entry(n, path_utf8(p / path_from_utf8(n))));
  j["path"] = path_utf8(p);
  // A root has no relative part and so no parent: "/" gives null, while "/home" gives "/".
  j["parent"] = p.has_relative_path() ? ojson(path_utf8(p.parent_path())) : ojson(nullptr);
  j["dirs"] = dirs;
  j["media_count"] = media_count;
  return j;
}

SourceCounts count_source_files(const fs::path& src) {
  SourceCounts c;
  // A zip with 10 photos and 2 videos adds 1 to zip_files, 12 to media_files and 2 to video_files.
  // One that cannot be listed adds 1 to zip_files and 1 to non_media.
  auto count_zip = [&](const fs::path& z) {
    ++c.zip_files;
    try {
      auto members = zip_media_members(z);
      c.media_files += static_cast<int64_t>(members.size());
      for (const auto& m : members)
        if (indexer::is_video(m.path)) ++c.video_files;
    } catch (const std::exception&) {
      ++c.non_media;
    }
  };

  if (is_zip(src)) {
    count_zip(src);
    return c;
  }
  std::error_code ec;
  // Sub-folders the user may not open are passed over; any other error ends the walk with the
  // counts reached so far.
  fs::recursive_directory_iterator it(src, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = path_utf8(it->path().filename());
    std::error_code sec;
    // Nothing below a dot folder counts, so such a folder is not even entered.
    if (!name.empty() && name[0] == '.') {
      if (it->is_directory(sec)) it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file(sec)) continue;
    std::string full = path_utf8(it->path());
    // Thumbnails are left out of every count, non_media included.
    if (indexer::is_thumbnail(full)) continue;
    if (is_zip(it->path())) {
      count_zip(it->path());
    } else if (indexer::is_media(name)) {
      ++c.media_files;
      if (indexer::is_video(name)) ++c.video_files;
    } else {
      ++c.non_media;
    }
  }
  return c;
}

ojson preview_import(db::Database& db, const std::string& source_path,
                     const std::optional<std::string>& library_slug) {
  fs::path src = checked_source(source_path);
  db::Row library = checked_library(db, library_slug);
  // Bound by position: these names must follow the field order of SourceCounts. All four are
  // int64_t, so a reordering there would compile and swap the numbers silently.
  auto [media_files, non_media, video_files, zip_files] = count_source_files(src);

  ojson j;
  j["source_path"] = path_utf8(src);
  j["library"] = library["name"].to_json();
  j["library_slug"] = library["slug"].to_json();
  // Videos are already within media_files, and a readable zip counts through its members, not as a
  // file itself: 12 media and 3 other files give 15, whatever zip_files says.
  j["total_files"] = media_files + non_media;
  j["media_files"] = media_files;
  j["non_media"] = non_media;
  j["video_files"] = video_files;
  j["zip_files"] = zip_files;
  // Null because no content is fingerprinted here. For the same reason would_import is simply the
  // media count, with no duplicates or earlier deletions taken off.
  j["already_imported"] = nullptr;
  j["would_import"] = media_files;
  return j;
}

}  // namespace orvane::organizer
