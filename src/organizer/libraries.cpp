/*
 * Manages the libraries of an archive and moves media files between them while keeping each row in
 * step with its file. A move takes the MoveLock, settles leftovers with heal_locked, plans its
 * items, commits the plans to library_moves, moves the files, then points the rows and clears the
 * entries in one transaction. heal_locked must run before new entries are written, because it
 * creates the journal table and a new entry for an item replaces the old one. After an
 * interruption, the entry and what is on disk decide where the row belongs. Deletion takes the
 * same lock; listing, creation and renaming do not.
 */
#include "organizer/libraries.h"

#include <sqlite3.h>

#include <chrono>
#include <mutex>
#include <set>
#include <unordered_set>

#include "base/fs.h"
#include "base/log.h"
#include "base/strings.h"
#include "db/paths.h"
#include "db/shares_folder.h"
#include "indexer/formats.h"
#include "organizer/mover.h"
#include "platform/files.h"

namespace orvane::organizer {

namespace fs = std::filesystem;

namespace {

constexpr const char* TAG = "mover";
constexpr const char* MOVE_LOCK_NAME = "library-moves.lock";
// Spent up to twice, first on the process mutex and then as SQLite's busy timeout, so a caller can
// wait about 20 seconds before it gets the busy message.
constexpr int MOVE_LOCK_WAIT_MS = 10000;
constexpr const char* MOVE_BUSY_MESSAGE =
    "Another move between libraries is running on this archive. Try again when it has finished.";

// One pending move per item: written and committed before the file moves, removed in the same
// transaction that points the row at the new place.
constexpr const char* JOURNAL_SQL =
    "CREATE TABLE IF NOT EXISTS library_moves (media_id INTEGER PRIMARY KEY, target_library_id "
    "INTEGER NOT NULL, src_abs TEXT NOT NULL, dst_abs TEXT NOT NULL, dst_rel TEXT NOT NULL, "
    "created_at TEXT NOT NULL DEFAULT (datetime('now')))";

void ensure_journal(db::Database& db) {
  db.executescript(JOURNAL_SQL);
}

// Serialises moves between libraries: a mutex for this process's threads, then an exclusive lock
// on a small SQLite file beside the index for other processes (the system drops it with a killed
// process). Healing the journal is only safe while no one else is moving.
class MoveLock {
 public:
  // With `wait` a busy lock throws LibraryConflict. Without it the object is still built but
  // held() is false, and the caller must check that. The mutex is not recursive, so code already
  // running under a MoveLock has to call heal_locked and not heal_library_moves.
  MoveLock(db::Database& db, bool wait) : guard_(process_mutex(), std::defer_lock) {
    bool got = wait ? guard_.try_lock_for(std::chrono::milliseconds(MOVE_LOCK_WAIT_MS))
                    : guard_.try_lock();
    if (!got) {
      if (wait) throw LibraryConflict(MOVE_BUSY_MESSAGE);
      return;
    }
    fs::path file = db.db_path().parent_path() / MOVE_LOCK_NAME;
    if (sqlite3_open_v2(path_utf8(file).c_str(), &conn_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                        nullptr) != SQLITE_OK) {
      // SQLite can hand back a connection even when opening fails, so its message is copied before
      // release() closes it. The destructor does not run for a constructor that throws, hence the
      // explicit call.
      std::string msg = conn_ ? sqlite3_errmsg(conn_) : "cannot open";
      release();
      throw OrvaneError("Cannot open the move lock " + file.string() + ": " + msg);
    }
    sqlite3_busy_timeout(conn_, wait ? MOVE_LOCK_WAIT_MS : 0);
    int rc = sqlite3_exec(conn_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
      release();
      if (wait) throw LibraryConflict(MOVE_BUSY_MESSAGE);
      return;
    }
    held_ = true;
  }
  ~MoveLock() { release(); }
  bool held() const { return held_; }

 private:
  static std::timed_mutex& process_mutex() {
    static std::timed_mutex mu;
    return mu;
  }
  // Undoes only what was taken, so it also serves a half-finished constructor. The file lock goes
  // before the mutex, so the next thread to get the mutex does not run into it.
  void release() {
    if (conn_) {
      if (held_) sqlite3_exec(conn_, "ROLLBACK", nullptr, nullptr, nullptr);
      sqlite3_close_v2(conn_);
      conn_ = nullptr;
    }
    held_ = false;
    if (guard_.owns_lock()) guard_.unlock();
  }
  std::unique_lock<std::timed_mutex> guard_;
  sqlite3* conn_ = nullptr;
  bool held_ = false;
};

std::string forward_slashes(std::string s) {
  for (auto& c : s)
    if (c == '\\') c = '/';
  return s;
}

// Looks at the name itself, so a dangling link still counts as taken. An error other than
// not-found also counts as existing, which keeps free_name from handing out a path it could not
// inspect.
bool exists_nofollow(const fs::path& p) {
  std::error_code ec;
  auto st = fs::symlink_status(p, ec);
  if (ec) return ec != std::errc::no_such_file_or_directory;
  return st.type() != fs::file_type::not_found;
}

std::optional<db::Row> library_row(db::Database& db, int64_t id) {
  return db.fetchone("SELECT * FROM libraries WHERE id = ?", {id});
}

ojson stored_row(db::Database& db, int64_t id) {
  auto row = library_row(db, id);
  if (!row) throw LibraryNotFound("Library not found");
  return row->to_json();
}

// Removes what a killed copy across drives left beside `dst`: ".<name>.<random>.part".
void remove_unfinished_copies(const fs::path& dst) {
  std::error_code ec;
  std::string prefix = "." + path_utf8(dst.filename()) + ".";
  for (fs::directory_iterator it(dst.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = path_utf8(it->path().filename());
    // The length test asks for at least one character between prefix and ending. For a.jpg the
    // prefix .a.jpg. has 7 characters, so a name needs more than 12: .a.jpg.x7.part with 14
    // matches, while .a.jpg.part with 11, where the two share a dot, does not.
    if (name.size() > prefix.size() + 5 && name.starts_with(prefix) && name.ends_with(".part")) {
      if (auto e = platform::remove_file(it->path(), true))
        log(TAG,
            "could not remove the unfinished copy " + it->path().string() + ": " + e.message());
    }
  }
}

// One item's planned move into the target library.
struct Plan {
  int64_t media_id = 0;
  fs::path src;
  fs::path dst;
  std::string dst_rel;
  bool same_file = false;  // both libraries share the folder: only the row changes
  bool done = false;
  // Set whenever the item was not moved, so the bulk move can read it for each plan that is not
  // done.
  std::optional<std::string> error;
  bool in_use = false;
};

// Only Move leads to a plan. NotLive covers trashed and unknown ids alike and is reported as a
// failure, while the last two mean there is nothing to do.
enum class Check { Move, NotLive, InTarget, DuplicateInTarget };

Check check_item(db::Database& db, int64_t id, int64_t target_id, db::Row& out) {
  auto row = db.fetchone("SELECT * FROM media WHERE id = ? AND deleted_at IS NULL", {id});
  if (!row) return Check::NotLive;
  out = *row;
  if (row->get("library_id").opt_int() == target_id) return Check::InTarget;
  auto hash = row->get("hash").as_text();
  if (!hash.empty() &&
      db.fetchone("SELECT 1 FROM media WHERE hash = ? AND id != ? AND library_id = ? AND "
                  "deleted_at IS NULL",
                  {hash, id, target_id}))
    return Check::DuplicateInTarget;
  return Check::Move;
}

// A free name for `want`: not on disk and not already chosen by an earlier item of the batch.
fs::path free_name(const fs::path& want, const std::set<fs::path>& reserved) {
  // A whole batch is planned before its first file moves: if two items want a.jpg, the disk shows
  // it free for both, and only `reserved` sends the second to a_1.jpg. After a_999.jpg the search
  // gives up and throws.
  if (!exists_nofollow(want) && !reserved.count(want)) return want;
  std::string stem = path_utf8(want.stem());
  std::string ext = path_utf8(want.extension());
  for (int i = 1; i <= 999; ++i) {
    fs::path c = want.parent_path() / path_from_utf8(stem + "_" + std::to_string(i) + ext);
    if (!exists_nofollow(c) && !reserved.count(c)) return c;
  }
  throw OrvaneError("Could not find free name for " + want.string());
}

// Where the item goes: the same relative place under the target root. Throws with the messages
// the answers carry.
Plan plan_item(db::Database& db, const db::Row& row, const db::Row& target,
               std::set<fs::path>& reserved) {
  Plan p;
  p.media_id = row.get("id").as_int();
  auto root = db::library_root_from_row(db, target);
  if (!root)
    throw OrvaneError("Target library has no resolvable root: " + target.get("slug").as_text());
  std::string rel = forward_slashes(row.get("rel_path").as_text());
  if (rel.empty())
    rel = db::media_subfolder(row.get("media_type").as_text()) + "/" +
          std::to_string(row.get("year").as_int(0)) + "/" + row.get("filename").as_text();
  auto src = db::abs_path_for_row(db, row);
  std::error_code ec;
  if (!src || !fs::is_regular_file(*src, ec))
    throw OrvaneError("Source file missing: " + (src ? src->string() : std::string("(unknown)")));
  p.src = *src;
  fs::path want = (*root / path_from_utf8(rel)).lexically_normal();
  // Must come before free_name: when both libraries resolve to the same place, the file itself
  // occupies the wanted name and would be renamed to a _1 name for nothing.
  if (resolve_path(want) == resolve_path(p.src)) {
    p.dst = p.src;
    p.dst_rel = rel;
    p.same_file = true;
    return p;
  }
  p.dst = free_name(want, reserved);
  reserved.insert(p.dst);
  // Keeps the folder part but takes the name really chosen: p/2021/a.jpg has its last slash at 6,
  // so the folder part is p/2021/, and a chosen a_1.jpg gives p/2021/a_1.jpg.
  auto slash = rel.rfind('/');
  std::string dir = slash == std::string::npos ? std::string() : rel.substr(0, slash + 1);
  p.dst_rel = dir + path_utf8(p.dst.filename());
  return p;
}

// Leaves out same-file items: nothing on disk changes for them, and an interrupted one simply
// keeps its old row.
void record_intents(db::Database& db, const std::vector<Plan>& plans, int64_t target_id) {
  db::Transaction tx(db);
  for (const auto& p : plans)
    if (!p.same_file)
      db.execute(
          "INSERT OR REPLACE INTO library_moves (media_id, target_library_id, src_abs, dst_abs, "
          "dst_rel) VALUES (?, ?, ?, ?, ?)",
          {p.media_id, target_id, path_utf8(p.src), path_utf8(p.dst), p.dst_rel});
  tx.commit();
}

void point_row(db::Database& db, int64_t media_id, int64_t target_id, const std::string& rel) {
  db.execute(
      "UPDATE media SET library_id = ?, rel_path = ?, path = ?, retrieval_link = NULL WHERE id = ?",
      {target_id, rel, rel, media_id});
}

// Moves the files of a batch, flushes their folders, then points the rows and clears the journal
// in one transaction.
void carry_out(db::Database& db, std::vector<Plan>& plans, int64_t target_id,
               const LibraryMoveProgress& progress) {
  // Committed before the first file is touched. Each item's failure below is kept in its own plan
  // so that the rest of the batch goes on, and callers must read done and error afterwards.
  record_intents(db, plans, target_id);
  std::set<fs::path> folders;
  for (auto& p : plans) {
    if (p.same_file) {
      p.done = true;
      continue;
    }
    try {
      fs::create_directories(p.dst.parent_path());
      move_file(p.src, p.dst);
      // Set before the progress callback runs: if that throws, the file has already moved and its
      // row must still follow it.
      p.done = true;
      folders.insert(p.dst.parent_path());
      folders.insert(p.src.parent_path());
      if (progress) progress(p.media_id, p.dst_rel);
    } catch (const FileInUse& e) {
      p.error = e.what();
      p.in_use = true;
    } catch (const std::exception& e) {
      p.error = e.what();
    }
  }
  // A row is committed only once its file's new name is durable.
  for (const auto& f : folders)
    if (auto e = platform::sync_directory(f))
      log(TAG, "could not flush the folder " + f.string() + ": " + e.message());
  db::Transaction tx(db);
  for (const auto& p : plans) {
    if (p.done) point_row(db, p.media_id, target_id, p.dst_rel);
    // Entries of failed items go as well; their rows are left pointing at the old place.
    db.execute("DELETE FROM library_moves WHERE media_id = ?", {p.media_id});
  }
  tx.commit();
}

db::Row target_library(db::Database& db, int64_t id) {
  auto row = library_row(db, id);
  if (!row) throw LibraryNotFound("Target library not found");
  return *row;
}

// The caller must hold the MoveLock, since a live move looks just like an interrupted one and its
// partial copy would be deleted. A file only at the destination means finished, only at the source
// means not started, and both calls for a comparison. The count returned includes the unstarted
// entries.
int64_t heal_locked(db::Database& db) {
  ensure_journal(db);
  auto entries = db.fetchall("SELECT * FROM library_moves ORDER BY media_id");
  if (entries.empty()) return 0;
  struct Settle {
    int64_t media_id;
    std::optional<std::pair<int64_t, std::string>> point;  // target and relative path
  };
  std::vector<Settle> settled;
  std::set<fs::path> folders;
  for (const auto& e : entries) {
    int64_t id = e.get("media_id").as_int();
    int64_t target = e.get("target_library_id").as_int();
    fs::path src = path_from_utf8(e.get("src_abs").as_text());
    fs::path dst = path_from_utf8(e.get("dst_abs").as_text());
    std::string rel = e.get("dst_rel").as_text();
    remove_unfinished_copies(dst);
    // Trashed rows are looked up too, so an item trashed since its move began still follows its
    // file. If the row is gone, the entry is dropped and the files at `src` and `dst` stay as they
    // are.
    auto media = db.fetchone("SELECT id, hash FROM media WHERE id = ?", {id});
    bool at_src = exists_nofollow(src), at_dst = exists_nofollow(dst);
    std::optional<std::pair<int64_t, std::string>> point;
    if (media && at_dst && at_src) {
      // A copy across drives that was killed after its rename: the source goes only when the
      // destination holds the very same content.
      std::error_code ec;
      // Two paths that reach one file, for instance through a linked folder, count as finished
      // without a removal, because deleting the source name could delete the only copy.
      bool same = fs::equivalent(src, dst, ec) && !ec;
      if (!same) {
        try {
          same = indexer::file_hash(src) == indexer::file_hash(dst);
          if (same) {
            if (auto err = platform::remove_file(src, true)) {
              log(TAG,
                  "could not remove " + src.string() + " after a finished copy: " + err.message());
              same = false;
            }
          }
        } catch (const std::exception& ex) {
          log(TAG,
              "could not compare " + src.string() + " with " + dst.string() + ": " + ex.what());
          same = false;
        }
      }
      if (same) {
        point = std::make_pair(target, rel);
        folders.insert(src.parent_path());
      }
    } else if (media && at_dst) {
      point = std::make_pair(target, rel);
    }
    log(TAG, "settled an interrupted move of media " + std::to_string(id) +
                 (point ? " (finished: " + rel + ")" : " (not started)"));
    settled.push_back({id, point});
  }
  // Makes the removal of sources durable before the entries that explain them are deleted.
  for (const auto& f : folders) platform::sync_directory(f);
  db::Transaction tx(db);
  for (const auto& s : settled) {
    if (s.point) point_row(db, s.media_id, s.point->first, s.point->second);
    db.execute("DELETE FROM library_moves WHERE media_id = ?", {s.media_id});
  }
  tx.commit();
  return static_cast<int64_t>(settled.size());
}

const char* const RESERVED_DEVICE_NAMES[] = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};

}  // namespace

std::string unique_library_slug(db::Database& db, const std::string& name) {
  std::string base = db::slugify(name);
  std::string slug = base;
  // Counting starts at 2, so with holiday taken by a library and holiday-2 once shared, the answer
  // is holiday-3.
  for (int n = 2; db.fetchone("SELECT 1 FROM libraries WHERE slug = ?", {slug}) ||
                  db::slug_was_shared(db, "library", slug);
       ++n)
    slug = base + "-" + std::to_string(n);
  return slug;
}

std::optional<std::string> folder_name_problem(const std::string& name) {
  const std::string msg = "Library name can't be used as a folder name: " + name +
                          ". Use a plain name without / \\ : * ? \" < > |, not starting with a "
                          "dot and not ending with a dot or a space.";
  if (name.empty() || name == "." || name == "..") return msg;
  if (name.front() == '.' || name.back() == '.' || name.back() == ' ') return msg;
  // Read as unsigned so that the bytes of UTF-8 letters, 0x80 and above, do not turn negative and
  // fall under the control character test.
  for (unsigned char c : name)
    if (c < 0x20 ||
        std::string_view("/\\:*?\"<>|").find(static_cast<char>(c)) != std::string_view::npos)
      return msg;
  // Windows reserves device names with an extension too, so only the part before the first dot
  // counts: con.old gives CON and is refused, while console gives CONSOLE and passes.
  std::string stem = to_upper(name.substr(0, name.find('.')));
  for (const char* r : RESERVED_DEVICE_NAMES)
    if (trim(stem) == r) return msg;
  // Reorganize keeps its set-aside files in this folder of the master folder.
  if (iequals(name, "unorganized")) return msg;
  return std::nullopt;
}

ojson list_libraries(db::Database& db) {
  ojson out = ojson::array();
  auto counts = db.fetchall(
      "SELECT library_id, COUNT(*) AS n FROM media WHERE deleted_at IS NULL GROUP BY library_id");
  for (const auto& lib : db.fetchall("SELECT * FROM libraries ORDER BY id")) {
    ojson j;
    j["id"] = lib.get("id").as_int();
    j["name"] = lib.get("name").to_json();
    j["slug"] = lib.get("slug").to_json();
    j["folder"] = lib.get("folder").to_json();
    if (auto root = db::library_root_from_row(db, lib))
      j["root_path"] = path_utf8(*root);
    else
      j["root_path"] = lib.get("root_path").to_json();
    j["is_default"] = lib.get("is_default").as_int();
    j["created_at"] = lib.get("created_at").to_json();
    int64_t n = 0;
    for (const auto& c : counts)
      if (c.get("library_id").opt_int() == lib.get("id").as_int()) n = c.get("n").as_int();
    j["item_count"] = n;
    out.push_back(std::move(j));
  }
  return out;
}

// Makes the folders before adding the row, so a refused name or a failed folder leaves no library
// behind. A folder that already exists is taken over as it is, so a failed attempt can be
// repeated.
ojson create_library(db::Database& db, const std::string& raw_name, bool is_default) {
  std::string name = trim(raw_name);
  if (name.empty()) throw LibraryRequestError("Name is required");
  auto master = db::master_path(db);
  if (!master) throw LibraryRequestError("Master folder not configured. Set it in Settings first.");
  if (auto problem = folder_name_problem(name)) throw LibraryRequestError(*problem);
  fs::path base = resolve_path(*master);
  fs::path root = base / path_from_utf8(name);
  // A folder that is a link elsewhere would put the library outside the master folder.
  if (resolve_path(root).parent_path() != base)
    throw LibraryRequestError("Library folder " + name + " would lie outside the master folder.");
  std::error_code ec;
  // The link itself is examined, so a link to a folder is refused here even when it stays inside
  // the master folder.
  if (exists_nofollow(root) && !fs::is_directory(fs::symlink_status(root, ec)))
    throw LibraryRequestError("Something that is not a folder is already named " + name +
                              " in the master folder.");
  for (const char* sub : {db::PHOTO_FOLDER, db::VIDEO_FOLDER, db::THUMBS_FOLDER}) {
    fs::create_directories(root / sub, ec);
    if (ec)
      throw LibraryRequestError("Could not create the library folder " + (root / sub).string() +
                                ": " + ec.message());
  }
  db::Transaction tx(db);
  if (is_default) db.execute("UPDATE libraries SET is_default = 0 WHERE is_default != 0");
  auto cur = db.execute(
      "INSERT INTO libraries (name, slug, folder, is_default, created_at) VALUES (?, ?, ?, ?, "
      "datetime('now'))",
      {name, unique_library_slug(db, name), name, is_default ? 1 : 0});
  tx.commit();
  return stored_row(db, cur.lastrowid);
}

// Changes name and slug but not the folder column, so nothing on disk is renamed and the new name
// does not go through folder_name_problem. Passing false for is_default changes nothing: a library
// stops being the default only when another one becomes it.
ojson update_library(db::Database& db, int64_t id, const std::optional<std::string>& name,
                     std::optional<bool> is_default) {
  db::Transaction tx(db);
  if (!library_row(db, id)) throw LibraryNotFound("Library not found");
  if (name) {
    std::string trimmed = trim(*name);
    if (trimmed.empty()) throw LibraryRequestError("Name cannot be empty");
    db.execute("UPDATE libraries SET name = ?, slug = ? WHERE id = ?",
               {trimmed, unique_library_slug(db, trimmed), id});
  }
  if (is_default && *is_default) {
    db.execute("UPDATE libraries SET is_default = 0 WHERE is_default != 0 AND id != ?", {id});
    db.execute("UPDATE libraries SET is_default = 1 WHERE id = ?", {id});
  }
  tx.commit();
  return stored_row(db, id);
}

// Settles the journal before counting, because an interrupted move may have brought a file here
// while its row still names the old library. Without that the library could look empty and be
// deleted, and a later heal would point the item at an id that is gone.
void delete_library(db::Database& db, int64_t id) {
  MoveLock lock(db, true);
  heal_locked(db);
  db::Transaction tx(db);
  auto lib = library_row(db, id);
  if (!lib) throw LibraryNotFound("Library not found");
  if (lib->get("is_default").as_int() == 1)
    throw LibraryRequestError("Cannot delete the default library.");
  auto live = db.fetchone(
      "SELECT COUNT(*) AS n FROM media WHERE library_id = ? AND deleted_at IS NULL", {id});
  if (int64_t n = live->get("n").as_int(); n > 0)
    throw LibraryRequestError("Library still contains " + std::to_string(n) +
                              " items. Move or delete them first.");
  // Trashed items still belong to the library (a restore puts them back into it), so the library
  // stays until they are restored or gone for good.
  auto trashed = db.fetchall(
      "SELECT filename FROM media WHERE library_id = ? AND deleted_at IS NOT NULL ORDER BY "
      "deleted_at DESC, id",
      {id});
  if (!trashed.empty()) {
    constexpr size_t SHOWN = 5;
    std::vector<std::string> names;
    for (size_t i = 0; i < trashed.size() && i < SHOWN; ++i)
      names.push_back(trashed[i].get("filename").as_text());
    std::string list = join(names, ", ");
    // Names the five most recently trashed items; with 7 in the Trash the list ends in "and 2
    // more".
    if (trashed.size() > SHOWN) list += " and " + std::to_string(trashed.size() - SHOWN) + " more";
    throw LibraryConflict("Library still has " + std::to_string(trashed.size()) +
                          " items in the Trash (" + list +
                          "). Restore them or delete them for good from the Trash first.");
  }
  db.execute("DELETE FROM libraries WHERE id = ?", {id});
  // A library made later may get the same id: it must not find itself shared with the
  // conversations of this one.
  db.execute("DELETE FROM share_audiences WHERE subject_type = 'library' AND subject_id = ?", {id});
  tx.commit();
}

ojson move_to_library(db::Database& db, int64_t media_id, int64_t target_id) {
  MoveLock lock(db, true);
  heal_locked(db);
  db::Row row;
  auto target = db.fetchone("SELECT * FROM libraries WHERE id = ?", {target_id});
  Check c = check_item(db, media_id, target_id, row);
  // Tested before the target, so when both ids are unknown the answer is about the media item.
  if (c == Check::NotLive) throw LibraryNotFound("Media not found");
  if (!target) throw LibraryNotFound("Target library not found");
  ojson out;
  if (c == Check::InTarget || c == Check::DuplicateInTarget) {
    out["moved"] = false;
    out["reason"] =
        c == Check::InTarget ? "already in target library" : "already exists in target library";
    return out;
  }
  std::set<fs::path> reserved;
  std::vector<Plan> plans{plan_item(db, row, *target, reserved)};
  carry_out(db, plans, target_id, {});
  // carry_out reports through the plan, so a failure is turned back into an exception here, with a
  // file in use kept apart from other errors.
  if (plans[0].in_use) throw FileInUse();
  if (plans[0].error) throw OrvaneError(*plans[0].error);
  out["moved"] = true;
  out["id"] = media_id;
  out["new_path"] = plans[0].dst_rel;
  out["library_id"] = target_id;
  return out;
}

// Holds the lock across all batches, but each batch commits by itself: 250 ids make batches of
// 100, 100 and 50, and a throw in the third leaves the first two committed.
BulkMoveResult bulk_move_to_library(db::Database& db, const std::vector<int64_t>& ids,
                                    int64_t target_id, const LibraryMoveProgress& progress) {
  MoveLock lock(db, true);
  heal_locked(db);
  db::Row target = target_library(db, target_id);
  BulkMoveResult result;
  auto fail = [&](int64_t id, const std::string& error) {
    ojson f;
    f["id"] = id;
    f["error"] = error;
    result.failed.push_back(std::move(f));
  };
  for (size_t start = 0; start < ids.size(); start += BULK_MOVE_BATCH) {
    // Fresh for each batch: files moved by earlier batches are already on disk, where free_name
    // sees them.
    std::set<fs::path> reserved;
    std::vector<Plan> plans;
    std::unordered_set<int64_t> in_batch;
    for (size_t i = start; i < ids.size() && i < start + BULK_MOVE_BATCH; ++i) {
      int64_t id = ids[i];
      db::Row row;
      Check c = check_item(db, id, target_id, row);
      if (c == Check::NotLive) {
        fail(id, "not found");
        continue;
      }
      // The same id twice: the second finds it already moved.
      if (c != Check::Move || in_batch.count(id)) {
        ++result.skipped;
        continue;
      }
      try {
        plans.push_back(plan_item(db, row, target, reserved));
        in_batch.insert(id);
      } catch (const std::exception& e) {
        fail(id, e.what());
      }
    }
    if (plans.empty()) continue;
    carry_out(db, plans, target_id, progress);
    for (const auto& p : plans) {
      if (p.done)
        ++result.moved;
      else
        fail(p.media_id, *p.error);
    }
  }
  return result;
}

// `move` updates the row itself, so success needs only the entry cleared. It runs under the
// MoveLock and must not call anything that takes that lock. After a kill between row update and
// clearing, healing just writes the same library and `dst_rel` again.
void journalled_move(db::Database& db, int64_t media_id, int64_t library_id, const fs::path& src,
                     const fs::path& dst, const std::string& dst_rel,
                     const std::function<void()>& move) {
  MoveLock lock(db, true);
  heal_locked(db);
  Plan p;
  p.media_id = media_id;
  p.src = src;
  p.dst = dst;
  p.dst_rel = dst_rel;
  record_intents(db, {p}, library_id);
  try {
    move();
  } catch (...) {
    // Wherever the failure left the file, the journal entry is settled against it.
    try {
      // The lock is still held. If the file reached `dst` before the failure, the row is pointed
      // there even though the caller gets the exception; if it is still at `src` alone, the entry
      // is dropped.
      heal_locked(db);
    } catch (const std::exception& e) {
      log(TAG, std::string("could not settle a failed move: ") + e.what());
    }
    throw;
  }
  db::Transaction tx(db);
  db.execute("DELETE FROM library_moves WHERE media_id = ?", {media_id});
  tx.commit();
}

int64_t heal_library_moves(db::Database& db, bool wait) {
  MoveLock lock(db, wait);
  // False only without `wait`, as a waiting lock throws instead. A result of 0 therefore means
  // either nothing to settle or someone else moving.
  if (!lock.held()) return 0;
  return heal_locked(db);
}

ojson BulkMoveResult::to_json() const {
  ojson j;
  j["moved"] = moved;
  j["skipped"] = skipped;
  j["failed"] = failed;
  return j;
}

}  // namespace orvane::organizer
