/*
 * Finds files with identical content in a source folder, or in the archive as well, and moves the
 * surplus ones to the trash. A Scan is filled either by a folder walk on its own thread or by an
 * import through ScanRecorder, and is looked up by id in a shared registry. analyse turns its
 * files into groups and three removal plans; start_removal claims the scan's removal slot,
 * analyses afresh and starts a thread that verifies each file again before moving it. The scan's
 * mutex guards its status, progress and removal state, while the finished file list is immutable
 * and read without it.
 */
#include "maintenance/duplicates.h"

#ifndef _WIN32
#include <pthread.h>
#include <sys/stat.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/time.h"
#include "db/paths.h"
#include "indexer/formats.h"
#include "indexer/pcre_regex.h"
#include "platform/drives.h"
#include "platform/power.h"
#include "platform/trash.h"

namespace orvane::maintenance {

namespace stdfs = std::filesystem;
using indexer::PcreRegex;

namespace {

constexpr const char* SCAN_THREAD_NAME = "orvane-duplicates-scan";
constexpr const char* REMOVE_THREAD_NAME = "orvane-duplicates-remove";
// SQLite accepts many more, but a modest IN list keeps each statement cheap to prepare.
constexpr size_t LOOKUP_BATCH = 500;

// Tested against the name without its extension: "copy of IMG", "IMG - Copy (2)", "IMG_copy3" and
// "IMG (1)" match, while "IMG_1" doesn't. The expression is built on the first call and shared
// afterwards.
const PcreRegex& copy_name_pattern() {
  static const PcreRegex re(
      R"((^copy of |^kopio |^kopio_| - copy( \(\d+\))?$| - kopio( \(\d+\))?$|\s*\(\d+\)$|[ _-]copy\d*$))",
      PcreRegex::CASELESS);
  return re;
}

// Has to match the whole folder name, apart from a number in brackets: "Downloads (2)" counts as
// generic, "Downloads 2019" doesn't.
const PcreRegex& generic_folder_pattern() {
  static const PcreRegex re(
      "^(new folder|uusi "
      "kansio|downloads?|lataukset|temp|tmp|desktop|työpöytä|copy|kopio|backup|varmuuskopio|"
      "misc|sekalaiset|unsorted)( \\(\\d+\\))?$",
      PcreRegex::CASELESS | PcreRegex::ANCHORED);
  return re;
}

// Looks for a whole path component, so a folder named "Box" matches and "boxes" doesn't. Only the
// onedrive form accepts further text, as in "OneDrive - Work".
const PcreRegex& synced_folder_pattern() {
  static const PcreRegex re(
      R"([\\/](onedrive[^\\/]*|dropbox|google drive|googledrive|my drive|icloud ?drive|pcloud ?drive|box)([\\/]|$))",
      PcreRegex::CASELESS);
  return re;
}

// The kernel keeps at most 15 characters of a thread's name; the tail says which job it is.
void name_this_thread(const std::string& name) {
#ifdef __linux__
  // pthread_setname_np refuses a longer name instead of cutting it, hence the resize.
  // "orvane-duplicates-scan" becomes "duplicates-scan", exactly 15 characters, and the removal
  // thread shows as "duplicates-remo".
  std::string shortname = name.rfind("orvane-", 0) == 0 ? name.substr(7) : name;
  if (shortname.size() > 15) shortname.resize(15);
  pthread_setname_np(pthread_self(), shortname.c_str());
#else
  (void)name;
#endif
}

struct FileStat {
  int64_t size = 0;
  double mtime = 0.0;
};

// Size and modification time of a regular file. Links are not followed: a link is never a copy
// worth keeping, and moving one to the trash would leave its target behind.
std::optional<FileStat> stat_regular(const stdfs::path& p) {
#ifdef _WIN32
  std::error_code ec;
  auto st = stdfs::symlink_status(p, ec);
  if (ec || !stdfs::is_regular_file(st)) return std::nullopt;
  auto size = stdfs::file_size(p, ec);
  if (ec) return std::nullopt;
  auto t = stdfs::last_write_time(p, ec);
  if (ec) return std::nullopt;
  auto sys = file_time_to_sys(t);
  double secs = std::chrono::duration<double>(sys.time_since_epoch()).count();
  return FileStat{static_cast<int64_t>(size), secs};
#else
  struct stat st {};
  // lstat describes a link itself rather than its target, so S_ISREG is false for a link and it is
  // turned away.
  if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  double secs =
      static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
  return FileStat{static_cast<int64_t>(st.st_size), secs};
#endif
}

bool is_regular_now(const std::string& path) {
  return stat_regular(path).has_value();
}

// Guards the list of scans, not what is inside them; each Scan has its own mutex for that. Being a
// local static, it is created on first use, whatever the order in which other static objects
// start.
std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}

std::vector<ScanPtr>& registry() {
  static std::vector<ScanPtr> scans;
  return scans;
}

// A non-owning handle for callers that guarantee the database outlives the job.
std::shared_ptr<db::Database> borrowed(db::Database& db) {
  // Aliasing an empty shared_ptr gives a pointer to the database with no owner count behind it, so
  // dropping the last copy deletes nothing.
  return std::shared_ptr<db::Database>(std::shared_ptr<void>(), &db);
}

bool valid_choice(const std::string& c) {
  return c == "within" || c == "library" || c == "both";
}

// Fingerprint -> the archive's own file with that content, for the live items whose file is on disk
// now.
std::unordered_map<std::string, std::string> library_index(db::Database& db,
                                                           const std::vector<std::string>& hashes) {
  std::unordered_map<std::string, std::string> out;
  // 1200 fingerprints are looked up as 500, 500 and 200. The values are bound as parameters, so
  // only the number of question marks changes between the statements.
  for (size_t start = 0; start < hashes.size(); start += LOOKUP_BATCH) {
    size_t end = std::min(hashes.size(), start + LOOKUP_BATCH);
    std::string sql = "SELECT * FROM media WHERE deleted_at IS NULL AND hash IN (";
    db::Params params;
    for (size_t i = start; i < end; ++i) {
      sql += i == start ? "?" : ",?";
      params.emplace_back(hashes[i]);
    }
    sql += ") ORDER BY id";
    for (const auto& row : db.fetchall(sql, params)) {
      std::string hash = row.get("hash").as_text();
      // The first row by id whose file is on disk wins. A row whose file is missing adds nothing
      // to the map, so a later row with the same fingerprint can still supply the path.
      if (out.count(hash)) continue;
      auto abs = db::abs_path_for_row(db, row);
      if (!abs) continue;
      std::error_code ec;
      if (stdfs::is_regular_file(*abs, ec)) out.emplace(hash, abs->string());
    }
  }
  return out;
}

// Compares what the paths lead to and not their text, so links and hard links to one file count as
// the same. An error, such as a missing file, counts as different.
bool same_file(const std::string& a, const std::string& b) {
  std::error_code ec;
  bool eq = stdfs::equivalent(a, b, ec);
  return !ec && eq;
}

std::optional<stdfs::path> resolved_master(db::Database& db) {
  auto m = db::master_path(db);
  if (!m) return std::nullopt;
  return resolve_path(*m);
}

// Without an archive folder no path is inside it, so the callers need no separate check.
bool within_master(const std::string& path, const std::optional<stdfs::path>& master) {
  return master && path_is_within(path, *master);
}

// Locks the scan's mutex itself, so run_removal and flush_batch call it only while they don't hold
// that lock.
void record_skip(Scan& scan, const std::string& path, const std::string& reason) {
  std::lock_guard lock(scan.mutex);
  if (scan.removal) scan.removal->skipped.push_back({path, reason});
}

// The walk of a folder scan, run on its own thread.
void run_folder_scan(db::Database& db, const ScanPtr& scan) {
  // An exception that left the thread's function would end the whole program, so a failure becomes
  // the scan's "error" status with a message.
  try {
    const stdfs::path root(scan->root);
    std::vector<std::string> paths;
    std::error_code ec;
    stdfs::recursive_directory_iterator it(root, stdfs::directory_options::skip_permission_denied,
                                           ec),
        end;
    // Without this a folder that can't be listed would end as a "ready" scan with no files, which
    // reads as a folder without duplicates.
    if (ec) throw stdfs::filesystem_error("cannot list the folder", root, ec);
    // A source that holds the archive: the archive's own files never take part, so its folder is
    // not walked.
    auto master = resolved_master(db);
    for (; it != end; it.increment(ec)) {
      if (ec) {
        // An unreadable corner of the tree is left out; the rest is still worth checking.
        ec.clear();
        continue;
      }
      std::error_code sec;
      auto st = it->symlink_status(sec);
      // The archive is recognised by identity, so it is also found when the source reaches it
      // under another name. Recursion has to be switched off before the iterator moves on, since
      // that step is what enters the folder.
      if (!sec && stdfs::is_directory(st) && master &&
          same_file(it->path().string(), master->string())) {
        it.disable_recursion_pending();
        continue;
      }
      if (sec || !stdfs::is_regular_file(st)) continue;
      const stdfs::path& p = it->path();
      // Taken relative to the scanned folder, so the dot-folder test looks only at folders below
      // it and not at where the source itself lies.
      std::string rel = generic(p.lexically_relative(root));
      if (!indexer::is_media(p.filename().string())) continue;
      if (indexer::in_dot_folder(rel)) continue;
      if (indexer::is_thumbnail(generic(p))) continue;
      paths.push_back(path_utf8(p));
    }
    // Directory listings come in no fixed order; sorting gives analyse the same first-seen order
    // on each scan of an unchanged folder.
    std::sort(paths.begin(), paths.end());

    std::vector<SourceFile> files;
    files.reserve(paths.size());
    std::unordered_map<int64_t, int> size_counts;
    for (auto& p : paths) {
      auto st = stat_regular(p);
      // A file that vanished after the walk, or became something other than a regular file, is
      // dropped here and doesn't add to the size counts.
      if (!st) continue;
      files.push_back({std::move(p), st->size, st->mtime, std::nullopt});
      ++size_counts[st->size];
    }

    std::unordered_set<int64_t> archive_sizes;
    db.for_each(
        "SELECT DISTINCT file_size FROM media WHERE deleted_at IS NULL AND file_size IS NOT NULL",
        {}, [&](const db::Row& r) {
          archive_sizes.insert(r[0].as_int());
          return true;
        });

    // Only a file whose size occurs twice, or in the archive, can have a twin: the rest is never
    // read.
    std::vector<size_t> wanted;
    for (size_t i = 0; i < files.size(); ++i) {
      int64_t s = files[i].size;
      // With sizes 100, 100, 250 and 300, and a 300 byte file in the archive, all but the 250 byte
      // file are read. Empty files are left out, as they would all count as copies of each other.
      // The others stay in the list without a fingerprint, and analyse passes over them.
      if (s > 0 && (size_counts[s] > 1 || archive_sizes.count(s))) wanted.push_back(i);
    }
    {
      std::lock_guard lock(scan->mutex);
      scan->total = static_cast<int64_t>(wanted.size());
    }
    for (size_t i : wanted) {
      try {
        files[i].hash = md5_file(files[i].path);
      } catch (const std::exception&) {
        // An unreadable file stays without a fingerprint and so joins no group, but it still
        // counts as done, so that the progress reaches the total.
        files[i].hash.reset();
      }
      std::lock_guard lock(scan->mutex);
      ++scan->done;
    }
    // The list becomes const before it is shared, so readers take the pointer under the lock and
    // read the files after releasing it. List and status change under one lock, so whoever sees
    // "ready" also sees the files.
    auto ready = std::make_shared<const std::vector<SourceFile>>(std::move(files));
    std::lock_guard lock(scan->mutex);
    scan->files = std::move(ready);
    scan->status = "ready";
  } catch (const std::exception& e) {
    std::lock_guard lock(scan->mutex);
    scan->status = "error";
    scan->error = describe_exception(e);
  }
}

// A file that has passed its checks and waits for the next trash call, with the size to count as
// freed once it is gone.
struct Pending {
  std::string path;
  int64_t size = 0;
};

// Moves the waiting files to the trash in one call and books each as removed or skipped. The
// results are matched to the batch by position, and one that holds a value is the reason that file
// couldn't be moved.
void flush_batch(Scan& scan, std::vector<Pending>& batch) {
  if (batch.empty()) return;
  std::vector<stdfs::path> paths;
  paths.reserve(batch.size());
  for (const auto& b : batch) paths.emplace_back(b.path);
  auto results = platform::move_to_trash(paths);
  const std::string bin = platform::trash_name();
  for (size_t i = 0; i < batch.size(); ++i) {
    const auto& b = batch[i];
    if (i < results.size() && results[i]) {
      record_skip(scan, b.path, bin + ": " + *results[i]);
      continue;
    }
    std::error_code ec;
    // A reported success isn't taken as enough: a file still found at its path is booked as
    // skipped. The status is read without following links, so a link left at that path counts as
    // still there too.
    bool still_there = stdfs::exists(stdfs::symlink_status(b.path, ec));
    if (still_there) {
      record_skip(scan, b.path, "still there after moving to the " + bin);
      continue;
    }
    std::lock_guard lock(scan.mutex);
    scan.removal->removed += 1;
    scan.removal->freed += b.size;
  }
  batch.clear();
}

}  // namespace

namespace detail {

void run_removal(db::Database& db, const ScanPtr& scan, const Analysis& analysis,
                 const std::string& choice) {
  {
    // start_removal has already filled the slot; a direct caller gets one here. The choice is
    // tested first because plan() throws on an unknown one, and this block is outside the try that
    // turns exceptions into an "error" status.
    std::lock_guard lock(scan->mutex);
    if (!scan->removal) {
      RemovalState state;
      state.choice = choice;
      if (valid_choice(choice)) state.total = static_cast<int64_t>(analysis.plan(choice).size());
      scan->removal = std::move(state);
    }
  }
  try {
    const auto& plan = analysis.plan(choice);
    // The plan becomes a set because the loop goes by group: the checks need the group's
    // fingerprint, its kept file and its library copy, which a bare list of paths doesn't carry.
    std::unordered_set<std::string> targets(plan.begin(), plan.end());
    const bool library_choice = choice == "library" || choice == "both";
    auto master = resolved_master(db);
    std::vector<Pending> batch;
    for (const auto& group : analysis.groups) {
      // Empty means not checked yet. The reference copy is read at most once per group, and only
      // when a file depends on it: removing four of five copies reads the kept one once.
      std::optional<bool> keep_verified, library_verified;
      for (const auto& f : group.files) {
        if (!targets.count(f.path)) continue;
        {
          std::lock_guard lock(scan->mutex);
          // Counts files looked at, not files removed, so a skipped file moves the progress on as
          // well.
          ++scan->removal->done;
        }
        // The archive is never cleaned from here, whatever the scan saw.
        if (within_master(f.path, master)) {
          record_skip(*scan, f.path, "it is inside your Orvane archive");
          continue;
        }
        // Here the archive's copy is the one that stays, so even the group's kept file may go.
        // With "both", a group without a library copy falls through to the other branch and
        // retains its kept file.
        if (library_choice && group.library_path) {
          std::error_code ec;
          // If the library path leads to the very file about to be moved, there is no second copy,
          // and moving it would take the only one.
          if (!stdfs::is_regular_file(*group.library_path, ec) ||
              same_file(*group.library_path, f.path)) {
            record_skip(*scan, f.path, "library copy not found");
            continue;
          }
          // The index's fingerprint is what the archive held when it was recorded; a copy edited
          // or damaged since is not this file's content any more.
          if (!library_verified) {
            try {
              library_verified = md5_file(*group.library_path) == group.hash;
            } catch (const std::exception&) {
              library_verified = false;
            }
          }
          if (!*library_verified) {
            record_skip(*scan, f.path, "the library copy has changed");
            continue;
          }
        } else {
          if (f.path == group.keep) continue;
          if (!keep_verified) {
            try {
              // The kept file must still be a regular file with the group's content. If it was
              // edited, deleted or replaced by a link since the analysis, none of the copies that
              // rely on it are moved.
              keep_verified = is_regular_now(group.keep) && md5_file(group.keep) == group.hash;
            } catch (const std::exception&) {
              keep_verified = false;
            }
          }
          if (!*keep_verified) {
            record_skip(*scan, f.path, "the copy to keep couldn't be verified");
            continue;
          }
          if (same_file(group.keep, f.path)) {
            // A second name of the kept file is not a second copy.
            record_skip(*scan, f.path, "the copy to keep couldn't be verified");
            continue;
          }
        }
        std::string now_hash;
        try {
          // The candidate is read again too, since the user may have edited it after the scan; its
          // old fingerprint alone would send the new content to the trash.
          if (!is_regular_now(f.path))
            throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory));
          now_hash = md5_file(f.path);
        } catch (const std::exception& e) {
          record_skip(*scan, f.path, std::string("can't read it: ") + e.what());
          continue;
        }
        if (now_hash != group.hash) {
          record_skip(*scan, f.path, "changed since the scan");
          continue;
        }
        auto st = stat_regular(f.path);
        // Uses the size on disk now; the group's size stands in if the file can't be examined at
        // this moment.
        batch.push_back({f.path, st ? st->size : group.size});
        if (batch.size() >= TRASH_BATCH) flush_batch(*scan, batch);
      }
    }
    // Moves the last, partly filled batch. It comes before the lock because flush_batch locks the
    // same mutex.
    flush_batch(*scan, batch);
    std::lock_guard lock(scan->mutex);
    scan->removal->status = "done";
    if (scan->removal->skipped.size() > MAX_SKIPPED) scan->removal->skipped.resize(MAX_SKIPPED);
  } catch (const std::exception& e) {
    // Files moved by earlier batches stay counted in the removal state; those still waiting in the
    // batch are left where they are.
    std::lock_guard lock(scan->mutex);
    scan->removal->status = "error";
    scan->removal->error = describe_exception(e);
    if (scan->removal->skipped.size() > MAX_SKIPPED) scan->removal->skipped.resize(MAX_SKIPPED);
  }
}

}  // namespace detail

namespace {

ojson totals_json(const PlanTotals& t) {
  ojson o = ojson::object();
  o["files"] = t.files;
  o["bytes"] = t.bytes;
  return o;
}

}  // namespace

// Takes no lock, so a removal that may still be running should be copied with snapshot() and
// converted from that copy.
ojson RemovalState::to_json() const {
  ojson o = ojson::object();
  o["status"] = status;
  o["choice"] = choice;
  o["done"] = done;
  o["total"] = total;
  o["removed"] = removed;
  o["freed"] = freed;
  ojson sk = ojson::array();
  for (const auto& s : skipped) {
    ojson e = ojson::object();
    e["path"] = s.path;
    e["reason"] = s.reason;
    sk.push_back(std::move(e));
  }
  o["skipped"] = std::move(sk);
  o["error"] = error ? ojson(*error) : ojson(nullptr);
  return o;
}

// The size is that of one copy, and the files keep the order analyse gave them, best candidate to
// keep first.
ojson DuplicateGroup::to_json() const {
  ojson o = ojson::object();
  o["hash"] = hash;
  o["size"] = size;
  o["library_path"] = library_path ? ojson(*library_path) : ojson(nullptr);
  o["keep"] = keep;
  ojson fs = ojson::array();
  for (const auto& f : files) {
    ojson e = ojson::object();
    e["path"] = f.path;
    e["mtime"] = f.mtime;
    fs.push_back(std::move(e));
  }
  o["files"] = std::move(fs);
  return o;
}

// Returns a reference into this Analysis, which therefore has to outlive its use; the removal
// thread holds a shared pointer to it for that reason.
const std::vector<std::string>& Analysis::plan(const std::string& choice) const {
  if (choice == "within") return within;
  if (choice == "library") return library;
  if (choice == "both") return both;
  throw InvalidChoice(BAD_CHOICE_MESSAGE);
}

ojson Analysis::summary_json() const {
  ojson o = ojson::object();
  o["within"] = totals_json(within_totals);
  o["library"] = totals_json(library_totals);
  o["both"] = totals_json(both_totals);
  return o;
}

// Copies everything under one lock, so status, counts and removal belong to the same moment. The
// file list is shared through its pointer and not copied.
ScanSnapshot snapshot(const Scan& scan) {
  std::lock_guard lock(scan.mutex);
  return ScanSnapshot{scan.status, scan.done, scan.total, scan.error, scan.files, scan.removal};
}

std::string md5_file(const stdfs::path& path) {
  // Cleared so that an error left by an earlier call can't be reported for this file; EIO stands
  // in when the stream sets no error number.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::system_error(errno ? errno : EIO, std::generic_category());
  Md5Stream md5;
  std::vector<char> buf(CHUNK);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    auto n = in.gcount();
    // The last read usually comes up short and ends the loop, yet its bytes still count: a file of
    // two and a half chunks gets its half chunk from the third read.
    if (n > 0) md5.update(buf.data(), static_cast<size_t>(n));
  }
  if (in.bad()) throw std::system_error(errno ? errno : EIO, std::generic_category());
  return md5.hex_digest();
}

// The new scan isn't in the registry yet. scan_folder registers it before the work starts,
// ScanRecorder::finish only once it is filled.
ScanPtr new_scan(const std::string& root, const std::string& kind) {
  auto scan = std::make_shared<Scan>();
  // 12 hex digits of a random (version 4) UUID: its first 48 bits are all random.
  scan->id = random_hex(6);
  scan->root = root;
  scan->kind = kind;
  scan->created_at = unix_now();
  return scan;
}

void register_scan(const ScanPtr& scan) {
  std::lock_guard lock(registry_mutex());
  auto& scans = registry();
  // Newest first; among equal times the later registration counts as newer.
  scans.insert(scans.begin(), scan);
  std::stable_sort(scans.begin(), scans.end(), [](const ScanPtr& a, const ScanPtr& b) {
    return a->created_at > b->created_at;
  });
  // The oldest scans drop out of the list. A thread still working on one holds its own pointer, so
  // the job runs on although get_scan no longer finds it.
  if (scans.size() > MAX_SCANS) scans.resize(MAX_SCANS);
}

ScanPtr get_scan(const std::string& id) {
  std::lock_guard lock(registry_mutex());
  for (const auto& s : registry())
    if (s->id == id) return s;
  return nullptr;
}

void clear_scans() {
  std::lock_guard lock(registry_mutex());
  registry().clear();
}

ScanRecorder::ScanRecorder(std::string root) : root_(std::move(root)) {}

void ScanRecorder::add(const std::string& path, int64_t size, std::optional<std::string> md5,
                       std::optional<double> mtime) {
  std::error_code ec;
  // If the path can't be made absolute it is recorded as given, so the file isn't lost from the
  // scan.
  stdfs::path abs = stdfs::absolute(path, ec);
  std::lock_guard lock(mutex_);
  files_.push_back({ec ? path : path_utf8(abs), size, mtime.value_or(0.0), std::move(md5)});
}

// Builds a finished scan from the recorded files and registers it last, so a lookup by id can't
// meet it half filled. The files are copied, and the recorder retains its own list.
ScanPtr ScanRecorder::finish() {
  auto scan = new_scan(root_, "import");
  {
    std::lock_guard lock(mutex_);
    auto files = std::make_shared<const std::vector<SourceFile>>(files_);
    std::lock_guard slock(scan->mutex);
    scan->files = std::move(files);
    scan->done = scan->total = static_cast<int64_t>(scan->files->size());
    scan->status = "ready";
  }
  register_scan(scan);
  return scan;
}

// Returns at once while the walk goes on in the background. The scan is registered before the
// thread starts, so its id can be looked up straight away. The detached thread shares ownership of
// both the scan and the database.
ScanPtr scan_folder(std::shared_ptr<db::Database> db, const stdfs::path& root) {
  auto scan = new_scan(path_utf8(root), "folder");
  register_scan(scan);
  std::thread([db = std::move(db), scan] {
    name_this_thread(SCAN_THREAD_NAME);
    platform::awake([&] { run_folder_scan(*db, scan); })();
  }).detach();
  return scan;
}

// The thread only borrows the database here, so the caller has to keep it alive until the scan has
// ended.
ScanPtr scan_folder(db::Database& db, const stdfs::path& root) {
  return scan_folder(borrowed(db), root);
}

// Smaller values are better: a name that doesn't look like a copy, a folder with a telling name, a
// deeper path, an older file, and last the path itself to settle ties. "/photos/trip/IMG.jpg" has
// four parts and gives -4, ahead of "/photos/IMG.jpg" with -3.
KeepRank keep_rank(const std::string& path, double mtime) {
  stdfs::path p(path);
  std::string stem = path_utf8(p.stem());
  int copy_like = copy_name_pattern().find(stem).found ? 1 : 0;
  std::string parent = path_utf8(p.parent_path().filename());
  int generic_parent = !parent.empty() && generic_folder_pattern().find(parent).found ? 1 : 0;
  // The root (or drive) is one component, then every folder and the file name.
  int64_t parts = (p.has_root_name() || p.has_root_directory()) ? 1 : 0;
  for (const auto& c : p.relative_path())
    if (!c.empty()) ++parts;
  return {copy_like, generic_parent, -parts, mtime, to_lower(path)};
}

bool inside_archive(db::Database& db, const stdfs::path& path,
                    const std::optional<stdfs::path>& master) {
  auto m = master ? master : db::master_path(db);
  if (!m || m->empty()) return false;
  return path_is_within(path, *m);
}

// Works from the disk as it is now as well as from the scan, so the result can differ between
// calls. A scan without a file list gives an empty analysis. An override names, by fingerprint,
// the file to keep.
Analysis analyse(db::Database& db, const Scan& scan, const KeepOverrides& keep_overrides) {
  std::shared_ptr<const std::vector<SourceFile>> files;
  {
    std::lock_guard lock(scan.mutex);
    files = scan.files;
  }
  Analysis out;
  if (!files) return out;
  auto master = resolved_master(db);

  // 1. Group what is still there and outside the archive, in first-seen order.
  std::vector<std::string> order;
  std::unordered_map<std::string, std::vector<const SourceFile*>> by_hash;
  for (const auto& f : *files) {
    if (!f.hash) continue;
    // Files removed or replaced by a link since the scan drop out here, so an analysis made after
    // a removal no longer offers them.
    if (!is_regular_now(f.path)) continue;
    if (within_master(f.path, master)) continue;
    auto [it, fresh] = by_hash.try_emplace(*f.hash);
    if (fresh) order.push_back(*f.hash);
    // The groups hold pointers into the shared list; the local shared pointer keeps that list
    // alive until the function returns.
    it->second.push_back(&f);
  }

  // 2. The archive's own copies.
  auto lib = library_index(db, order);

  // 3. Groups and their copy to keep.
  std::unordered_map<std::string, int64_t> sizes;
  for (const auto& h : order) {
    auto& members = by_hash[h];
    std::optional<std::string> library_path;
    if (auto it = lib.find(h); it != lib.end()) {
      library_path = it->second;
      // A source file that is itself the indexed file is no second copy.
      for (const auto* m : members)
        if (library_path && same_file(m->path, *library_path)) library_path.reset();
    }
    // A single file is a duplicate only if the archive has another copy. This comes after the
    // reset above, so a file that is itself the indexed one drops out.
    if (members.size() == 1 && !library_path) continue;
    std::vector<std::pair<KeepRank, const SourceFile*>> ranked;
    for (const auto* m : members) ranked.emplace_back(keep_rank(m->path, m->mtime), m);
    std::sort(ranked.begin(), ranked.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    DuplicateGroup g;
    g.hash = h;
    g.size = members.front()->size;
    g.library_path = library_path;
    g.keep = ranked.front().second->path;
    // An override counts only when it names a member of this very group; a stale or mistaken path
    // leaves the ranked choice in place.
    if (auto it = keep_overrides.find(h); it != keep_overrides.end())
      for (const auto& r : ranked)
        if (r.second->path == it->second) g.keep = it->second;
    for (const auto& r : ranked) {
      g.files.push_back({r.second->path, r.second->mtime});
      // Remembered by path because the plans hold nothing but paths, and the totals need the
      // sizes.
      sizes[r.second->path] = r.second->size;
    }
    out.groups.push_back(std::move(g));
  }

  // 4. Largest saving first; ties by the kept path.
  auto freeable = [](const DuplicateGroup& g) {
    // Three 10 MB files free 20 MB, as one stays; with a copy in the archive all three can go,
    // which makes 30 MB.
    return g.size * (static_cast<int64_t>(g.files.size()) - 1 + (g.library_path ? 1 : 0));
  };
  std::stable_sort(out.groups.begin(), out.groups.end(),
                   [&](const DuplicateGroup& a, const DuplicateGroup& b) {
                     auto fa = freeable(a), fb = freeable(b);
                     if (fa != fb) return fa > fb;
                     return a.keep < b.keep;
                   });

  // The "within" plan leaves out the kept file, the "library" plan takes the whole group. For
  // files A (kept) and B with an archive copy, within is B, library is A and B, and both is B,
  // then A.
  for (const auto& g : out.groups) {
    if (g.files.size() > 1)
      for (const auto& f : g.files)
        if (f.path != g.keep) out.within.push_back(f.path);
    if (g.library_path)
      for (const auto& f : g.files) out.library.push_back(f.path);
  }
  // 5. Both: within, then the library plan's paths not already in it.
  out.both = out.within;
  std::unordered_set<std::string> in_within(out.within.begin(), out.within.end());
  for (const auto& p : out.library)
    if (!in_within.count(p)) out.both.push_back(p);

  // 6. Totals.
  auto total = [&](const std::vector<std::string>& plan) {
    PlanTotals t;
    for (const auto& p : plan) {
      ++t.files;
      t.bytes += sizes[p];
    }
    return t;
  };
  out.within_totals = total(out.within);
  out.library_totals = total(out.library);
  out.both_totals = total(out.both);
  return out;
}

// Gives the reason for refusing a removal, or nothing when it may go ahead. The synced-folder test
// looks only at the text of the path.
std::optional<std::string> removal_blocked(const std::string& root) {
#if !defined(_WIN32) && !defined(__linux__)
  return std::string("Moving to the Recycle Bin is only available on Windows.");
#else
  if (synced_folder_pattern().find(root).found)
    return std::string(
        "This folder is synced by a cloud service; removing files here would also remove them "
        "there. Clean it up in "
        "that service instead.");
  std::optional<platform::DriveKind> kind;
  try {
    kind = platform::drive_kind(root);
  } catch (const std::exception& e) {
    log("duplicates", "drive type of " + root + " unknown: " + describe_exception(e));
  }
  // An unknown drive is refused like an unsuitable one, so a failed query can't lead to a removal.
  if (!kind) return std::string("Couldn't tell what kind of drive this is, so nothing is removed.");
  if (*kind != platform::DriveKind::Fixed)
    return "This folder is on " + platform::drive_description(*kind) +
           ", which has no Recycle Bin, so nothing is removed here. Copy the folder to this PC "
           "first, or clean it up "
           "by hand.";
  return std::nullopt;
#endif
}

void start_removal(db::Database& db, const ScanPtr& scan, const std::string& choice,
                   const KeepOverrides& keep_overrides) {
  start_removal(borrowed(db), scan, choice, keep_overrides);
}

// The cheap refusals come first and throw before the removal slot is touched. The drive is
// examined between the two locks, so that query doesn't hold up readers of the scan's progress.
void start_removal(std::shared_ptr<db::Database> db, const ScanPtr& scan, const std::string& choice,
                   const KeepOverrides& keep_overrides) {
  if (!valid_choice(choice)) throw InvalidChoice(BAD_CHOICE_MESSAGE);
  {
    std::lock_guard lock(scan->mutex);
    if (scan->status != "ready") throw ScanNotReady(SCAN_NOT_READY_MESSAGE);
  }
  if (auto why = removal_blocked(scan->root)) throw RemovalBlocked(*why);
  {
    // Checking for a running removal and claiming the slot is one step, so two requests can't both
    // start.
    std::lock_guard lock(scan->mutex);
    // A removal that has ended, in whatever way, doesn't block a new one; its counts and skipped
    // files are replaced by the fresh state.
    if (scan->removal && scan->removal->status == "running")
      throw AlreadyRemoving(ALREADY_REMOVING_MESSAGE);
    RemovalState state;
    state.choice = choice;
    scan->removal = std::move(state);
  }
  std::shared_ptr<Analysis> analysis;
  try {
    analysis = std::make_shared<Analysis>(analyse(*db, *scan, keep_overrides));
  } catch (const std::exception& e) {
    std::lock_guard lock(scan->mutex);
    // Without this the claimed slot would stay occupied with no thread behind it, and later
    // requests would be turned away. The caller still gets the exception.
    scan->removal->status = "error";
    scan->removal->error = describe_exception(e);
    throw;
  }
  {
    std::lock_guard lock(scan->mutex);
    scan->removal->total = static_cast<int64_t>(analysis->plan(choice).size());
  }
  // The captured pointers keep the scan and its analysis alive after this function returns; the
  // database is shared too, unless it came in borrowed.
  std::thread([db = std::move(db), scan, analysis, choice] {
    name_this_thread(REMOVE_THREAD_NAME);
    platform::awake([&] { detail::run_removal(*db, scan, *analysis, choice); })();
  }).detach();
}

namespace {

// Lets an import double as a duplicate scan: the fingerprint it passes along is recorded as it is,
// so the source files aren't read a second time here. finish() returns the id under which get_scan
// finds the result.
class ImportScanSink : public organizer::SourceFileSink {
 public:
  explicit ImportScanSink(const stdfs::path& src) : recorder_(path_utf8(src)) {}
  void add(const stdfs::path& path, int64_t size, const std::string& hash) override {
    recorder_.add(path_utf8(path), size, hash, modification_time(path));
  }
  std::optional<std::string> finish() override { return recorder_.finish()->id; }

 private:
  static std::optional<double> modification_time(const stdfs::path& p) {
    std::error_code ec;
    auto ft = stdfs::last_write_time(p, ec);
    // An unreadable time isn't worth failing the import for; the recorder stores 0.0 in its place.
    if (ec) return std::nullopt;
    auto sys = file_time_to_sys(ft);
    return std::chrono::duration<double>(sys.time_since_epoch()).count();
  }
  ScanRecorder recorder_;
};

}  // namespace

std::shared_ptr<organizer::SourceFileSink> import_scan_sink(const stdfs::path& src) {
  return std::make_shared<ImportScanSink>(src);
}

}  // namespace orvane::maintenance
