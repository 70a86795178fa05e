#include "maintenance/reorganize.h"

#include <algorithm>
#include <deque>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/fs.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/time.h"
#include "db/paths.h"
#include "indexer/formats.h"
#include "organizer/import/pipeline.h"
#include "organizer/libraries.h"
#include "organizer/mover.h"
#include "platform/files.h"
#include "platform/job_lock.h"

namespace orvane::maintenance {

namespace stdfs = std::filesystem;

namespace {

constexpr const char* TAG = "reorganize";

// ---- Paths -------------------------------------------------------------------------------

stdfs::path normal(const stdfs::path& p) {
  std::error_code ec;
  auto abs = stdfs::absolute(p, ec);
  return (ec ? p : abs).lexically_normal();
}

// Two paths name one file exactly when their keys are equal.
std::string key_of(const stdfs::path& p) {
  std::string s = replace_all(path_utf8(normal(p)), "\\", "/");
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  if (platform::file_names_ignore_case()) s = to_lower(s);
  return s;
}

std::string parent_key(const std::string& key) {
  auto pos = key.rfind('/');
  return pos == std::string::npos ? std::string() : key.substr(0, pos);
}

bool key_below(const std::string& key, const std::string& folder_key) {
  return key.size() > folder_key.size() + 1 && key.starts_with(folder_key) &&
         key[folder_key.size()] == '/';
}

std::string name_lower(const stdfs::path& p) {
  return to_lower(path_utf8(p.filename()));
}

// Lower-cased (stem, extension) of a name: what the "_N" variants of a name share.
std::string variant_key(const std::string& stem, const std::string& ext) {
  return to_lower(stem) + "\n" + to_lower(ext);
}

// The base stem of a "<stem>_<digits>" name, or absent.
std::optional<std::string> variant_base(const std::string& stem) {
  auto pos = stem.rfind('_');
  if (pos == std::string::npos || pos + 1 >= stem.size()) return std::nullopt;
  for (size_t i = pos + 1; i < stem.size(); ++i)
    if (stem[i] < '0' || stem[i] > '9') return std::nullopt;
  return stem.substr(0, pos);
}

std::string text(const stdfs::path& p) {
  return path_utf8(p);
}

std::string rel_text(const stdfs::path& file, const stdfs::path& root) {
  return replace_all(path_utf8(normal(file).lexically_relative(normal(root))), "\\", "/");
}

std::string native_rel(const std::string& rel) {
  return path_utf8(path_from_utf8(rel).make_preferred());
}

// "Photos/2019/IMG_1.jpg" -> "Photos/2019/IMG_1~in-trash-12.jpg".
std::string rename_aside(const std::string& rel, int64_t id) {
  auto slash = rel.rfind('/');
  auto dot = rel.rfind('.');
  std::string tag = "~in-trash-" + std::to_string(id);
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash) ||
      dot == (slash == std::string::npos ? 0 : slash + 1))
    return rel + tag;
  return rel.substr(0, dot) + tag + rel.substr(dot);
}

// ---- The run's view of the disk ----------------------------------------------------------

struct FileEntry {
  stdfs::path path;
  std::string key;
  std::string parent;
  std::string name;  // lower-cased file name
  bool present = true;
  bool hashed = false;
  std::optional<std::string> hash;
};

// Every scanned file, with the moves of this run applied (also in a dry run), so later steps see
// the effect of earlier ones. Fingerprints are computed once per file, on demand.
class DiskView {
 public:
  std::vector<FileEntry> files;

  size_t add(const stdfs::path& p, std::optional<std::string> hash = std::nullopt,
             bool hashed = false) {
    FileEntry e;
    e.path = normal(p);
    e.key = key_of(e.path);
    e.parent = parent_key(e.key);
    e.name = name_lower(e.path);
    e.hash = std::move(hash);
    e.hashed = hashed;
    size_t i = files.size();
    files.push_back(std::move(e));
    const auto& f = files.back();
    by_key_[f.key] = i;
    moved_away_.erase(f.key);
    by_name_[f.name].push_back(i);
    std::string stem = path_utf8(f.path.stem()), ext = path_utf8(f.path.extension());
    if (auto base = variant_base(stem)) by_variant_[variant_key(*base, ext)].push_back(i);
    return i;
  }

  std::optional<size_t> present_at(const std::string& key) const {
    auto it = by_key_.find(key);
    if (it == by_key_.end() || !files[it->second].present) return std::nullopt;
    return it->second;
  }

  const std::optional<std::string>& hash(size_t i) {
    auto& f = files[i];
    if (!f.hashed) {
      f.hashed = true;
      try {
        f.hash = indexer::file_hash(f.path);
      } catch (const std::exception& e) {
        log(TAG, "cannot read " + text(f.path) + ": " + e.what());
        f.hash.reset();
      }
    }
    return f.hash;
  }

  // Records a move: the old entry is gone, a new one (same fingerprint) is present.
  size_t move(size_t i, const stdfs::path& to) {
    files[i].present = false;
    moved_away_.insert(files[i].key);
    auto h = files[i].hash;
    bool hashed = files[i].hashed;
    return add(to, h, hashed);
  }

  // A move to a place outside the scanned tree (the trash).
  void remove(size_t i) {
    files[i].present = false;
    moved_away_.insert(files[i].key);
  }

  // Some file (or folder) has this name, in the view or on disk; names moved away are free.
  bool taken(const stdfs::path& p) const {
    std::string k = key_of(p);
    if (present_at(k)) return true;
    if (moved_away_.count(k)) return false;
    std::error_code ec;
    auto st = stdfs::symlink_status(p, ec);
    if (ec) return ec != std::errc::no_such_file_or_directory;
    return st.type() != stdfs::file_type::not_found;
  }

  const std::vector<size_t>& named(const std::string& lower_name) const {
    static const std::vector<size_t> none;
    auto it = by_name_.find(lower_name);
    return it == by_name_.end() ? none : it->second;
  }

  const std::vector<size_t>& variants_of(const std::string& stem, const std::string& ext) const {
    static const std::vector<size_t> none;
    auto it = by_variant_.find(variant_key(stem, ext));
    return it == by_variant_.end() ? none : it->second;
  }

 private:
  std::unordered_map<std::string, size_t> by_key_;
  std::unordered_set<std::string> moved_away_;
  std::unordered_map<std::string, std::vector<size_t>> by_name_;
  std::unordered_map<std::string, std::vector<size_t>> by_variant_;
};

void scan_master(const stdfs::path& master, DiskView& view) {
  std::vector<stdfs::path> found;
  std::error_code ec;
  stdfs::recursive_directory_iterator it(master, stdfs::directory_options::skip_permission_denied,
                                         ec);
  if (ec) throw stdfs::filesystem_error("cannot list the master folder", master, ec);
  for (; it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) {
      log(TAG, "cannot list part of " + text(master) + ": " + ec.message());
      ec.clear();
      continue;
    }
    const auto& entry = *it;
    std::string name = path_utf8(entry.path().filename());
    if (name.starts_with(".")) {
      if (entry.is_directory(ec)) it.disable_recursion_pending();
      continue;
    }
    // Links are never followed or moved: only what is really in the tree counts.
    auto st = entry.symlink_status(ec);
    if (ec) continue;
    if (st.type() == stdfs::file_type::regular) found.push_back(entry.path());
  }
  std::vector<std::pair<std::string, size_t>> order;
  order.reserve(found.size());
  for (size_t i = 0; i < found.size(); ++i) order.emplace_back(found[i].generic_string(), i);
  std::sort(order.begin(), order.end());
  for (const auto& entry : order) view.add(found[entry.second]);
}

// ---- Archive rows ------------------------------------------------------------------------

struct Library {
  int64_t id = 0;
  std::string folder;  // the `folder` column
  stdfs::path root;
  std::string key;
};

struct Item {
  int64_t id = 0;
  std::string hash, filename, rel_path, path_col, media_type, date_source;
  const Library* library = nullptr;
  std::optional<stdfs::path> expected;
  std::string expected_key, folder_key;
  bool live = false;
  bool set_aside = false;
};

std::string expected_name(const Item& it) {
  return it.expected ? path_utf8(it.expected->filename()) : std::string();
}

// The row's names: its file name and the file name of its expected path.
std::vector<std::string> names_of(const Item& it) {
  std::vector<std::string> out;
  if (!it.filename.empty()) out.push_back(it.filename);
  auto e = expected_name(it);
  if (!e.empty() && !iequals(e, it.filename)) out.push_back(e);
  return out;
}

ojson missing_entry(const Item& it, std::optional<std::string> error = std::nullopt) {
  ojson j;
  j["id"] = it.id;
  j["filename"] = it.filename;
  j["hash"] = it.hash;
  if (error) j["error"] = *error;
  return j;
}

void write_row(db::Database& db, std::string_view sql, const db::Params& params) {
  db::Transaction tx(db);
  db.execute(sql, params);
  tx.commit();
}

// ---- Journal -----------------------------------------------------------------------------
//
// What the run is about to change on disk together with the index, written and flushed before the
// change. A run killed between a move and the row that records it leaves its journal behind, and
// the next run settles each row by where its file really is before it looks at anything else.

class Journal {
 public:
  explicit Journal(stdfs::path file) : file_(std::move(file)) {}
  const stdfs::path& file() const { return file_; }

  void append(const ojson& entry) {
    bool fresh = !stdfs::exists(file_);
    {
      std::ofstream out(file_, std::ios::binary | std::ios::app);
      out << entry.dump(-1, ' ', false, ojson::error_handler_t::replace) << '\n';
      out.flush();
      if (!out) throw OrvaneError("Could not write the reorganize journal " + text(file_));
    }
    if (auto ec = platform::sync_file(file_))
      throw OrvaneError("Could not flush the reorganize journal: " + ec.message());
    if (fresh) platform::sync_directory(file_.parent_path());
  }

  void remove() {
    std::error_code ec;
    if (!stdfs::exists(file_, ec)) return;
    if (auto e = platform::remove_file(file_))
      throw OrvaneError("Could not remove the reorganize journal: " + e.message());
    platform::sync_directory(file_.parent_path());
  }

 private:
  stdfs::path file_;
};

bool exists_file(const std::string& p) {
  std::error_code ec;
  return !p.empty() && stdfs::exists(path_from_utf8(p), ec);
}

// Both names durable before the row that records the move.
void flush_folders(const stdfs::path& from, const stdfs::path& to) {
  for (const auto& dir : {to.parent_path(), from.parent_path()})
    if (auto ec = platform::sync_directory(dir))
      log(TAG, "cannot flush the folder " + text(dir) + ": " + ec.message());
}

std::string placeholder(int64_t id) {
  return std::string(PLACEHOLDER_PREFIX) + std::to_string(id);
}

bool hash_free_for(db::Database& db, const std::string& hash, int64_t id) {
  return !db.fetchone("SELECT id FROM media WHERE hash = ? AND id != ?", {hash, id});
}

void recover_plan_row(db::Database& db, const ojson& r) {
  int64_t id = r.value("id", int64_t{0});
  auto row = db.fetchone("SELECT id, hash, rel_path FROM media WHERE id = ?", {id});
  if (!row || row->get("rel_path").as_text() != placeholder(id)) return;
  std::string from = r.value("from", ""), to = r.value("to", "");
  std::string new_hash = r.value("new_hash", "");
  bool at_to = exists_file(to), at_from = exists_file(from);
  bool done;
  if (from == to) {
    done = at_to;
  } else if (at_to && at_from) {
    std::string want = new_hash.empty() ? row->get("hash").as_text() : new_hash;
    try {
      done = indexer::file_hash(path_from_utf8(to)) == want;
    } catch (const std::exception&) {
      done = false;
    }
  } else {
    done = at_to;
  }
  if (done) {
    std::string hash = row->get("hash").as_text();
    if (!new_hash.empty() && hash_free_for(db, new_hash, id)) hash = new_hash;
    std::string sql = "UPDATE media SET rel_path = ?, path = ?, hash = ?";
    if (r.value("bring_back", false)) sql += ", deleted_at = NULL, deleted_reason = NULL";
    db.execute(sql + " WHERE id = ?", {r.value("new_rel", ""), r.value("new_path", ""), hash, id});
    log(TAG, "recovered row " + std::to_string(id) + " at " + to);
  } else {
    db.execute("UPDATE media SET rel_path = ?, path = ? WHERE id = ?",
               {r.value("old_rel", ""), r.value("old_path", ""), id});
    log(TAG, "recovered row " + std::to_string(id) + " at its former place");
  }
}

void recover_entry(db::Database& db, const ojson& e) {
  std::string op = e.value("op", "");
  if (op == "plan") {
    if (e.contains("rows") && e["rows"].is_array())
      for (const auto& r : e["rows"]) recover_plan_row(db, r);
    return;
  }
  int64_t id = e.value("id", int64_t{0});
  std::string from = e.value("from", ""), to = e.value("to", "");
  if (!exists_file(to) || exists_file(from)) return;  // the move did not happen
  if (op == "trash") {
    db.execute(
        "UPDATE media SET deleted_at = ?, deleted_reason = 'duplicate', trashed_path = ? WHERE id "
        "= ? AND deleted_at IS NULL",
        {e.value("deleted_at", utc_sql_now()), to, id});
  } else if (op == "rehash") {
    std::string old_hash = e.value("old_hash", ""), new_hash = e.value("new_hash", "");
    if (!new_hash.empty() && hash_free_for(db, new_hash, id))
      db.execute("UPDATE media SET hash = ? WHERE id = ? AND hash = ?", {new_hash, id, old_hash});
  }
}

// Settles what a killed run left half-recorded, then forgets its journal.
void recover(db::Database& db, Journal& journal) {
  std::error_code ec;
  bool have_journal = stdfs::exists(journal.file(), ec);
  bool have_placeholders =
      static_cast<bool>(db.fetchone("SELECT 1 FROM media WHERE rel_path LIKE ? ESCAPE '\\' LIMIT 1",
                                    {std::string("~reorganize/%")}));
  if (!have_journal && !have_placeholders) return;
  log(TAG, "finishing the bookkeeping of an interrupted run");
  std::vector<ojson> entries;
  if (have_journal) {
    for (const auto& line : split(read_file(journal.file()), '\n')) {
      if (trim(line).empty()) continue;
      auto j = ojson::parse(line, nullptr, false);
      // A line cut off by the kill was never acted on: its change came after the flush.
      if (!j.is_discarded() && j.is_object()) entries.push_back(std::move(j));
    }
  }
  {
    db::Transaction tx(db);
    for (const auto& e : entries) recover_entry(db, e);
    // Without a journal the former place is still in the legacy column, which a plan never
    // changes before the final write.
    db.execute(
        "UPDATE media SET rel_path = replace(path, '\\', '/') WHERE rel_path LIKE ? ESCAPE '\\' "
        "AND path IS NOT NULL AND path != ''",
        {std::string("~reorganize/%")});
    tx.commit();
  }
  journal.remove();
}

// ---- The run -----------------------------------------------------------------------------

struct Run {
  Run(db::Database& d, bool dry, bool purge, const ReorganizeProgress& progress,
      const ReorganizeCancel& cancel, Journal& j)
      : db(d),
        dry_run(dry),
        purge_missing(purge),
        on_progress(progress),
        cancelled(cancel),
        journal(j) {}

  db::Database& db;
  bool dry_run;
  bool purge_missing;
  const ReorganizeProgress& on_progress;
  const ReorganizeCancel& cancelled;
  Journal& journal;

  ReorganizeReport report;
  stdfs::path master;
  std::vector<Library> libraries;
  std::vector<Item> items;  // id order
  std::unordered_map<int64_t, size_t> item_at;
  DiskView view;
  std::unordered_map<std::string, int64_t> hash_owner;                // every row, trashed too
  std::unordered_map<std::string, std::vector<int64_t>> expected_by;  // live rows, id order
  // (library, rel_path) -> every row holding it, trashed ones too, with whether it is trashed.
  std::unordered_map<std::string, std::vector<std::pair<int64_t, bool>>> rel_holders;
  std::unordered_set<int64_t> settled;
  std::unordered_set<std::string> reserved;  // destinations chosen by this run
  std::string stamp;                         // local time of the run, for trash names
  int64_t orphans_moved = 0;

  void check_cancel() {
    if (cancelled && cancelled()) throw ReorganizeCancelled(REORGANIZE_CANCELLED_MESSAGE);
  }

  Item& item(int64_t id) { return items[item_at.at(id)]; }

  std::optional<int64_t> place_owner(const std::string& key) const {
    auto it = expected_by.find(key);
    if (it == expected_by.end() || it->second.empty()) return std::nullopt;
    return it->second.front();
  }

  bool nobodys_place(const std::string& key) const { return !place_owner(key); }

  bool place_of_other(const std::string& key, int64_t id) const {
    auto it = expected_by.find(key);
    if (it == expected_by.end()) return false;
    for (auto other : it->second)
      if (other != id) return true;
    return false;
  }

  bool nobodys_content(const std::optional<std::string>& h) const {
    return h && !hash_owner.count(*h);
  }

  // Moves a file on disk (unless dry) and in the view.
  size_t move(size_t file, const stdfs::path& to) {
    stdfs::path from = view.files[file].path;
    if (!dry_run) {
      stdfs::create_directories(to.parent_path());
      organizer::move_file(from, to);
      log(TAG, "moved " + text(from) + " -> " + text(to));
      flush_folders(from, to);
    }
    return view.move(file, to);
  }

  // A free name for `wanted`: it, or "<stem>_N<ext>" (N = 1..999), not taken in the view, on disk
  // or by another destination of this run.
  stdfs::path free_name(const stdfs::path& wanted) {
    std::string stem = path_utf8(wanted.stem()), ext = path_utf8(wanted.extension());
    for (int n = 0; n <= 999; ++n) {
      stdfs::path cand =
          n == 0 ? wanted
                 : wanted.parent_path() / path_from_utf8(stem + "_" + std::to_string(n) + ext);
      std::string k = key_of(cand);
      if (!view.taken(cand) && !reserved.count(k)) {
        reserved.insert(k);
        return cand;
      }
    }
    throw OrvaneError("Could not find free name for " + text(wanted));
  }

  void load() {
    for (const auto& row :
         db.fetchall("SELECT id, name, slug, folder, root_path FROM libraries ORDER BY id")) {
      auto root = db::library_root_from_row(db, row);
      if (!root) continue;
      Library lib;
      lib.id = row.get("id").as_int();
      lib.folder = row.get("folder").as_text();
      lib.root = normal(*root);
      lib.key = key_of(lib.root);
      for (const char* sub : {db::PHOTO_FOLDER, db::VIDEO_FOLDER, db::ORIGINALS_FOLDER})
        media_folders.push_back(key_of(lib.root / sub));
      libraries.push_back(std::move(lib));
    }
    std::unordered_map<int64_t, const Library*> lib_by_id;
    for (const auto& l : libraries) lib_by_id[l.id] = &l;

    scan_master(master, view);
    report.scanned_files = static_cast<int64_t>(view.files.size());

    for (const auto& row : db.fetchall(
             "SELECT id, hash, filename, library_id, rel_path, path, retrieval_link, media_type, "
             "original_elsewhere, deleted_at, deleted_reason, trashed_path, date_source FROM media "
             "ORDER BY id")) {
      Item it;
      it.id = row.get("id").as_int();
      it.hash = row.get("hash").as_text();
      it.filename = row.get("filename").as_text();
      it.rel_path = row.get("rel_path").as_text();
      it.path_col = row.get("path").as_text();
      it.media_type = row.get("media_type").as_text();
      it.date_source = row.get("date_source").as_text();
      if (!it.hash.empty()) hash_owner.emplace(it.hash, it.id);
      if (auto lib = row.get("library_id").opt_int(); lib && !it.rel_path.empty())
        rel_holders[std::to_string(*lib) + "\n" + it.rel_path].emplace_back(
            it.id, !row.get("deleted_at").as_text().empty());
      if (auto lib = row.get("library_id").opt_int()) {
        auto f = lib_by_id.find(*lib);
        if (f != lib_by_id.end()) it.library = f->second;
      }
      std::string rel = !it.rel_path.empty() ? it.rel_path : replace_all(it.path_col, "\\", "/");
      if (it.library && !rel.empty()) {
        it.expected = normal(it.library->root / path_from_utf8(rel));
        it.expected_key = key_of(*it.expected);
        it.folder_key = parent_key(it.expected_key);
      }
      bool deleted = !row.get("deleted_at").as_text().empty();
      bool on_disk = it.expected && view.present_at(it.expected_key);
      if (!deleted && it.expected && !on_disk) {
        // A library folder outside the master folder (older archives) or a hidden name is not
        // scanned, yet a file that is there is no missing file.
        std::error_code ec;
        if (stdfs::is_regular_file(*it.expected, ec)) {
          view.add(*it.expected);
          on_disk = true;
        }
      }
      if (!deleted) {
        // Restored with its viewing copy only: the original stays in the cloud.
        if (row.get("original_elsewhere").as_int() == 1 && !on_disk) continue;
        // Indexed where it lies, outside every library: nothing to heal while its file is there.
        auto link = row.get("retrieval_link").as_text();
        if (!it.expected && exists_file(link)) continue;
        it.live = true;
      } else {
        auto reason = row.get("deleted_reason").as_text();
        it.set_aside = (reason == "missing" || reason == "unreadable") &&
                       row.get("trashed_path").as_text().empty();
        if (!it.set_aside) continue;
      }
      item_at[it.id] = items.size();
      items.push_back(std::move(it));
    }
    for (const auto& it : items)
      if (it.live && it.expected) expected_by[it.expected_key].push_back(it.id);
  }

  std::vector<std::string> media_folders;  // keys of every library's Photos, Videos, Originals

  bool below_media_folder(const std::string& key) const {
    for (const auto& m : media_folders)
      if (key_below(key, m)) return true;
    return false;
  }

  // ---- Mixed-up folders --------------------------------------------------------------------

  struct Dup {
    int64_t id;
    size_t file;
    int64_t same_as;
  };

  void mixed_up_pass() {
    std::unordered_set<std::string> suspect;
    for (const auto& it : items) {
      if (!it.live || !it.expected) continue;
      if (!view.present_at(it.expected_key) || place_owner(it.expected_key) != it.id)
        suspect.insert(it.folder_key);
    }
    for (const auto& f : view.files)
      if (f.present && nobodys_place(f.key) && below_media_folder(f.key)) suspect.insert(f.parent);
    if (suspect.empty()) return;

    std::vector<size_t> files;  // scan order
    std::unordered_map<std::string, std::vector<size_t>> by_hash, by_folder;
    for (size_t i = 0; i < view.files.size(); ++i) {
      if (!view.files[i].present || !suspect.count(view.files[i].parent)) continue;
      files.push_back(i);
      by_folder[view.files[i].parent].push_back(i);
      if (const auto& h = view.hash(i)) by_hash[*h].push_back(i);
    }
    std::vector<int64_t> scope;
    std::unordered_set<int64_t> in_scope;
    for (const auto& it : items)
      if (it.live && it.expected && suspect.count(it.folder_key)) {
        scope.push_back(it.id);
        in_scope.insert(it.id);
      }

    std::map<int64_t, size_t> assigned;  // row -> file, id order
    std::unordered_set<size_t> taken;
    std::unordered_map<int64_t, std::string> new_hash;
    std::unordered_set<int64_t> bring_back;

    auto best_of = [&](const std::vector<size_t>& cands, auto&& score) -> std::optional<size_t> {
      std::optional<size_t> best;
      int best_score = -1;
      for (size_t c : cands) {  // scan order breaks ties
        if (taken.count(c) || !view.files[c].present) continue;
        int s = score(view.files[c]);
        if (s > best_score) best = c, best_score = s;
      }
      return best;
    };

    // Own content.
    for (int64_t id : scope) {
      auto& it = item(id);
      auto g = by_hash.find(it.hash);
      if (it.hash.empty() || g == by_hash.end()) continue;
      auto pick = best_of(g->second, [&](const FileEntry& f) {
        return (f.key == it.expected_key ? 4 : 0) + (nobodys_place(f.key) ? 2 : 0) +
               (f.parent == it.folder_key ? 1 : 0);
      });
      if (pick) assigned[id] = *pick, taken.insert(*pick);
    }
    // Set-aside rows whose content turned up.
    for (auto& it : items) {
      if (!it.set_aside || !it.expected || it.hash.empty()) continue;
      auto g = by_hash.find(it.hash);
      if (g == by_hash.end()) continue;
      auto pick = best_of(g->second, [&](const FileEntry& f) {
        return (nobodys_place(f.key) ? 2 : 0) + (f.parent == it.folder_key ? 1 : 0);
      });
      if (pick) assigned[it.id] = *pick, taken.insert(*pick), bring_back.insert(it.id);
    }

    auto variants = [&](const Item& it) {
      std::vector<size_t> out;
      auto names = names_of(it);
      auto folder = by_folder.find(it.folder_key);
      if (folder == by_folder.end()) return out;
      for (size_t i : folder->second) {
        const auto& f = view.files[i];
        if (!f.present) continue;
        std::string stem = path_utf8(f.path.stem()), ext = path_utf8(f.path.extension());
        bool match = false;
        for (const auto& n : names) {
          stdfs::path np = path_from_utf8(n);
          if (iequals(f.name, n)) match = true;
          auto base = variant_base(stem);
          if (base && iequals(*base, path_utf8(np.stem())) &&
              iequals(ext, path_utf8(np.extension())))
            match = true;
        }
        if (match) out.push_back(i);
      }
      return out;
    };

    // Changed content: an edited file under one of the row's names.
    for (int64_t id : scope) {
      if (assigned.count(id)) continue;
      auto& it = item(id);
      std::vector<size_t> ok;
      for (size_t v : variants(it)) {
        if (taken.count(v)) continue;
        const auto& h = view.hash(v);
        if (!nobodys_content(h)) continue;
        bool others_place = false;
        auto e = expected_by.find(view.files[v].key);
        if (e != expected_by.end())
          for (auto other : e->second)
            if (other != id && !assigned.count(other)) others_place = true;
        if (!others_place) ok.push_back(v);
      }
      std::optional<size_t> pick;
      for (size_t v : ok)
        if (view.files[v].key == it.expected_key) pick = v;
      if (!pick && ok.size() == 1) pick = ok.front();
      if (!pick) continue;
      assigned[id] = *pick;
      taken.insert(*pick);
      new_hash[id] = *view.hash(*pick);
      hash_owner[*view.hash(*pick)] = id;
    }

    auto has_own_file = [&](int64_t id) {
      if (assigned.count(id)) return true;
      auto f = item_at.find(id);
      if (f == item_at.end()) return false;
      const auto& o = items[f->second];
      return o.live && o.expected && !in_scope.count(id) && view.present_at(o.expected_key);
    };

    // Duplicates: the row's name now holds another row's content.
    std::vector<Dup> dups;
    for (int64_t id : scope) {
      if (assigned.count(id)) continue;
      auto& it = item(id);
      for (size_t v : variants(it)) {
        if (taken.count(v)) continue;
        const auto& h = view.hash(v);
        if (h) {
          auto o = hash_owner.find(*h);
          if (o != hash_owner.end() && o->second != id && has_own_file(o->second)) {
            dups.push_back({id, v, o->second});
            taken.insert(v);
          }
        }
        break;  // only the first untaken variant counts
      }
    }
    std::unordered_set<int64_t> duplicate_rows;
    for (const auto& d : dups) duplicate_rows.insert(d.id);

    // Extra copies of content that has its own file.
    std::vector<size_t> copies;
    for (size_t f : files) {
      if (taken.count(f)) continue;
      const auto& fe = view.files[f];
      bool free_place = true;
      auto e = expected_by.find(fe.key);
      if (e != expected_by.end())
        for (auto owner : e->second) {
          auto a = assigned.find(owner);
          if (a == assigned.end() || a->second == f) free_place = false;
        }
      if (!free_place) continue;
      const auto& h = view.hash(f);
      if (!h) continue;
      auto o = hash_owner.find(*h);
      if (o != hash_owner.end() && has_own_file(o->second)) copies.push_back(f);
    }

    {
      std::set<std::string> seen;
      for (const auto& [id, h] : new_hash)
        if (!seen.insert(h).second) throw ReorganizeConflict(SAME_FINGERPRINT_MESSAGE);
    }

    for (const auto& d : dups) trash_duplicate(d);
    for (size_t f : copies) set_aside_copy(f);

    // Final places.
    struct Planned {
      int64_t id;
      size_t file;
      stdfs::path from, to;
      std::string new_rel;
      bool move = false;
    };
    std::vector<Planned> plan;
    std::unordered_set<std::string> planned_to;
    for (const auto& [id, file] : assigned) {
      auto& it = item(id);
      const auto& f = view.files[file];
      Planned p{id, file, f.path, f.path, "", false};
      if (f.parent != it.folder_key) {
        std::string stem = path_utf8(it.expected->stem()),
                    ext = path_utf8(it.expected->extension());
        std::optional<stdfs::path> chosen;
        for (int n = 0; n <= 999 && !chosen; ++n) {
          stdfs::path cand = n == 0 ? *it.expected
                                    : it.expected->parent_path() /
                                          path_from_utf8(stem + "_" + std::to_string(n) + ext);
          std::string k = key_of(cand);
          if (view.taken(cand) || place_of_other(k, id) || planned_to.count(k) || reserved.count(k))
            continue;
          chosen = cand;
        }
        if (!chosen) throw OrvaneError("Could not find free name for " + text(*it.expected));
        p.to = *chosen;
        p.move = true;
        planned_to.insert(key_of(p.to));
      }
      p.new_rel = rel_text(p.to, it.library->root);
      plan.push_back(std::move(p));
    }

    // Names the index already gives to other rows.
    std::unordered_set<int64_t> replanned;
    for (const auto& p : plan) replanned.insert(p.id);
    std::vector<std::pair<int64_t, std::string>> asides;
    std::vector<Planned> kept;
    for (auto& p : plan) {
      auto& it = item(p.id);
      settled.insert(p.id);
      bool changes = p.move || key_of(p.to) != it.expected_key || new_hash.count(p.id) ||
                     bring_back.count(p.id);
      if (!changes) continue;
      bool dropped = false;
      if (p.new_rel != it.rel_path) {
        auto holders = rel_holders.find(std::to_string(it.library->id) + "\n" + p.new_rel);
        static const std::vector<std::pair<int64_t, bool>> nobody;
        for (const auto& [oid, trashed] : holders == rel_holders.end() ? nobody : holders->second) {
          if (oid == p.id) continue;
          if (replanned.count(oid)) continue;
          if (trashed) {
            asides.emplace_back(oid, rename_aside(p.new_rel, oid));
          } else {
            report.missing.push_back(
                missing_entry(it, "its file's name " + p.new_rel + " belongs to another photo"));
            dropped = true;
            break;
          }
        }
      }
      if (!dropped) kept.push_back(std::move(p));
    }
    for (const auto& d : dups) settled.insert(d.id);
    (void)duplicate_rows;
    if (kept.empty() && asides.empty()) return;

    if (!dry_run) {
      ojson rows = ojson::array();
      for (const auto& p : kept) {
        auto& it = item(p.id);
        ojson r;
        r["id"] = p.id;
        r["from"] = text(p.from);
        r["to"] = text(p.to);
        r["old_rel"] = it.rel_path;
        r["old_path"] = it.path_col;
        r["new_rel"] = p.new_rel;
        r["new_path"] = native_rel(p.new_rel);
        if (new_hash.count(p.id)) r["new_hash"] = new_hash[p.id];
        r["bring_back"] = bring_back.count(p.id) > 0;
        rows.push_back(std::move(r));
      }
      ojson entry;
      entry["op"] = "plan";
      entry["rows"] = std::move(rows);
      journal.append(entry);
      db::Transaction tx(db);
      for (const auto& [oid, rel] : asides)
        db.execute("UPDATE media SET rel_path = ? WHERE id = ?", {rel, oid});
      for (const auto& p : kept)
        db.execute("UPDATE media SET rel_path = ? WHERE id = ?", {placeholder(p.id), p.id});
      tx.commit();
    }

    for (auto& p : kept) {
      auto& it = item(p.id);
      if (p.move) {
        try {
          move(p.file, p.to);
        } catch (const std::exception& e) {
          if (!dry_run)
            write_row(db, "UPDATE media SET rel_path = ? WHERE id = ?", {it.rel_path, p.id});
          report.missing.push_back(missing_entry(it, std::string(e.what())));
          continue;
        }
      }
      bool rehashed = new_hash.count(p.id) > 0;
      bool back = bring_back.count(p.id) > 0;
      if (!dry_run) {
        std::string sql = "UPDATE media SET rel_path = ?, path = ?, hash = ?";
        if (back) sql += ", deleted_at = NULL, deleted_reason = NULL";
        write_row(db, sql + " WHERE id = ?",
                  {p.new_rel, native_rel(p.new_rel), rehashed ? new_hash[p.id] : it.hash, p.id});
      }
      bool healed = p.move || key_of(p.to) != it.expected_key || rehashed || back;
      if (healed) {
        ojson h;
        h["id"] = p.id;
        h["filename"] = it.filename;
        h["from"] = text(p.from);
        h["to"] = text(p.to);
        h["rehashed"] = rehashed;
        h["brought_back"] = back;
        report.healed.push_back(std::move(h));
      }
      // The row's place is now where its file is.
      auto& owners = expected_by[it.expected_key];
      owners.erase(std::remove(owners.begin(), owners.end(), p.id), owners.end());
      it.rel_path = p.new_rel;
      if (rehashed) it.hash = new_hash[p.id];
      it.expected = normal(p.to);
      it.expected_key = key_of(p.to);
      it.folder_key = parent_key(it.expected_key);
      if (back) it.live = true, it.set_aside = false;
      auto& now = expected_by[it.expected_key];
      now.insert(std::upper_bound(now.begin(), now.end(), p.id), p.id);
    }
  }

  void trash_duplicate(const Dup& d) {
    auto& it = item(d.id);
    const auto& f = view.files[d.file];
    std::string filename = it.filename.empty() ? path_utf8(f.path.filename()) : it.filename;
    stdfs::path dst =
        free_name(master / db::INDEX_FOLDER / "trash" /
                  path_from_utf8(stamp + "-" + std::to_string(d.id) + "-" + filename));
    stdfs::path from = f.path;
    std::string deleted_at = utc_sql_now();
    if (!dry_run) {
      ojson e;
      e["op"] = "trash";
      e["id"] = d.id;
      e["from"] = text(from);
      e["to"] = text(dst);
      e["deleted_at"] = deleted_at;
      journal.append(e);
      stdfs::create_directories(dst.parent_path());
      organizer::move_file(from, dst);
      log(TAG, "moved duplicate " + text(from) + " -> " + text(dst));
      flush_folders(from, dst);
      write_row(
          db,
          "UPDATE media SET deleted_at = ?, deleted_reason = 'duplicate', trashed_path = ? WHERE "
          "id = ?",
          {deleted_at, text(dst), d.id});
    }
    view.remove(d.file);
    it.live = false;
    auto& owners = expected_by[it.expected_key];
    owners.erase(std::remove(owners.begin(), owners.end(), d.id), owners.end());
    ojson j;
    j["id"] = d.id;
    j["filename"] = it.filename;
    j["file"] = text(from);
    j["same_as"] = d.same_as;
    auto o = item_at.find(d.same_as);
    j["same_as_file"] = o == item_at.end() ? std::string() : items[o->second].filename;
    report.duplicates.push_back(std::move(j));
  }

  const Library* library_holding(const std::string& key) const {
    for (const auto& l : libraries)
      if (key_below(key, l.key)) return &l;
    return nullptr;
  }

  void set_aside_copy(size_t file) {
    const auto f = view.files[file];
    stdfs::path base = master / "unorganized" / "Exact copies";
    stdfs::path rel;
    if (const Library* lib = library_holding(f.key))
      rel = path_from_utf8(path_utf8(lib->root.filename())) / f.path.lexically_relative(lib->root);
    else
      rel = master.filename() / f.path.lexically_relative(master);
    stdfs::path dst = free_name(base / rel);
    move(file, dst);
    ojson j;
    j["from"] = text(f.path);
    j["to"] = text(dst);
    report.copies.push_back(std::move(j));
  }

  // ---- User-dated photos -------------------------------------------------------------------

  void refingerprint_user_dated() {
    for (auto& it : items) {
      if (!it.live || settled.count(it.id) || it.media_type != "photo" ||
          it.date_source != "user" || !it.expected)
        continue;
      auto at = view.present_at(it.expected_key);
      if (!at) continue;
      const auto& h = view.hash(*at);
      if (!h || *h == it.hash || hash_owner.count(*h)) continue;
      if (!dry_run) write_row(db, "UPDATE media SET hash = ? WHERE id = ?", {*h, it.id});
      hash_owner[*h] = it.id;
      it.hash = *h;
      ojson j;
      j["id"] = it.id;
      j["filename"] = it.filename;
      j["from"] = text(*it.expected);
      j["to"] = text(*it.expected);
      j["rehashed"] = true;
      report.healed.push_back(std::move(j));
    }
  }

  // ---- Per-row pass ------------------------------------------------------------------------

  void per_row_pass() {
    std::deque<int64_t> queue;
    std::unordered_set<int64_t> pending_ids, requeued;
    for (const auto& it : items)
      if (it.live && !settled.count(it.id)) queue.push_back(it.id), pending_ids.insert(it.id);
    int64_t total = static_cast<int64_t>(queue.size());
    int64_t handled = 0;
    while (!queue.empty()) {
      check_cancel();
      int64_t id = queue.front();
      queue.pop_front();
      heal_row(item(id), queue, pending_ids, requeued, total);
      if (++handled % PROGRESS_INTERVAL == 0 && on_progress) on_progress("heal", handled, total);
    }
  }

  void heal_row(Item& it, std::deque<int64_t>& queue, const std::unordered_set<int64_t>& pending,
                std::unordered_set<int64_t>& requeued, int64_t& total) {
    if (!it.live) return;
    if (!it.expected) {
      report.missing.push_back(missing_entry(it));
      return;
    }
    if (view.present_at(it.expected_key)) return;

    // A legacy path that still names the file.
    std::string legacy = replace_all(it.path_col, "\\", "/");
    if (!legacy.empty() && legacy != it.rel_path) {
      stdfs::path file = normal(it.library->root / path_from_utf8(legacy));
      if (auto at = view.present_at(key_of(file))) {
        const auto& h = view.hash(*at);
        if (h && *h == it.hash) {
          if (!dry_run)
            write_row(db, "UPDATE media SET rel_path = ? WHERE id = ?", {legacy, it.id});
          ojson j;
          j["id"] = it.id;
          j["filename"] = it.filename;
          j["from"] = it.rel_path;
          j["to"] = it.path_col;
          j["rehashed"] = false;
          j["rel_path_synced"] = true;
          report.healed.push_back(std::move(j));
          auto& owners = expected_by[it.expected_key];
          owners.erase(std::remove(owners.begin(), owners.end(), it.id), owners.end());
          it.rel_path = legacy;
          it.expected = file;
          it.expected_key = key_of(file);
          it.folder_key = parent_key(it.expected_key);
          expected_by[it.expected_key].push_back(it.id);
          return;
        }
      }
    }

    auto names = names_of(it);
    std::vector<size_t> cands;
    std::unordered_set<size_t> seen;
    auto consider = [&](size_t i) {
      const auto& f = view.files[i];
      if (f.present && f.key != it.expected_key && seen.insert(i).second) cands.push_back(i);
    };
    for (const auto& n : names) {
      for (size_t i : view.named(to_lower(n))) consider(i);
      stdfs::path np = path_from_utf8(n);
      for (size_t i : view.variants_of(path_utf8(np.stem()), path_utf8(np.extension())))
        consider(i);
    }

    std::optional<size_t> pick;
    bool rehash = false;
    for (size_t c : cands) {
      const auto& h = view.hash(c);
      if (h && !it.hash.empty() && *h == it.hash) {
        pick = c;
        break;
      }
    }
    if (!pick) {
      std::vector<size_t> guesses;
      for (size_t c : cands) {
        const auto& f = view.files[c];
        const auto& h = view.hash(c);
        if (!nobodys_content(h) || !nobodys_place(f.key)) continue;
        bool named = false;
        for (const auto& n : names)
          if (iequals(f.name, n)) named = true;
        if (named || f.parent == it.folder_key) guesses.push_back(c);
      }
      if (guesses.size() == 1) pick = guesses.front(), rehash = true;
    }
    if (!pick) {
      report.missing.push_back(missing_entry(it));
      return;
    }

    stdfs::path from = view.files[*pick].path;
    std::string from_key = view.files[*pick].key;
    std::string new_hash = rehash ? *view.hash(*pick) : it.hash;
    try {
      if (!dry_run && rehash) {
        ojson e;
        e["op"] = "rehash";
        e["id"] = it.id;
        e["from"] = text(from);
        e["to"] = text(*it.expected);
        e["old_hash"] = it.hash;
        e["new_hash"] = new_hash;
        journal.append(e);
      }
      move(*pick, *it.expected);
    } catch (const std::exception& e) {
      report.missing.push_back(missing_entry(it, std::string(e.what())));
      return;
    }
    if (rehash) {
      if (!dry_run) write_row(db, "UPDATE media SET hash = ? WHERE id = ?", {new_hash, it.id});
      hash_owner[new_hash] = it.id;
      it.hash = new_hash;
    }
    ojson j;
    j["id"] = it.id;
    j["filename"] = it.filename;
    j["from"] = text(from);
    j["to"] = text(*it.expected);
    j["rehashed"] = rehash;
    report.healed.push_back(std::move(j));

    auto e = expected_by.find(from_key);
    if (e != expected_by.end())
      for (auto other : e->second) {
        if (other == it.id || !pending.count(other) || requeued.count(other)) continue;
        requeued.insert(other);
        queue.push_back(other);
        ++total;
      }
  }

  // ---- Orphan sweep ------------------------------------------------------------------------

  void orphan_sweep() {
    std::unordered_set<std::string> expected;
    for (const auto& it : items)
      if (it.live && it.expected) expected.insert(it.expected_key);
    size_t n = view.files.size();
    for (const auto& lib : libraries) {
      std::string photos = key_of(lib.root / db::PHOTO_FOLDER);
      std::string videos = key_of(lib.root / db::VIDEO_FOLDER);
      std::string folder_name =
          lib.folder.empty() ? "library-" + std::to_string(lib.id) : lib.folder;
      for (size_t i = 0; i < n; ++i) {
        if (!view.files[i].present) continue;
        const auto f = view.files[i];
        if (f.parent != lib.key && !key_below(f.key, photos) && !key_below(f.key, videos)) continue;
        if (expected.count(f.key)) continue;
        check_cancel();
        stdfs::path dst = free_name(master / "unorganized" / path_from_utf8(folder_name) /
                                    f.path.lexically_relative(lib.root));
        move(i, dst);
        ojson j;
        j["library_id"] = lib.id;
        j["from"] = text(f.path);
        j["to"] = text(dst);
        report.orphaned.push_back(std::move(j));
        if (++orphans_moved % PROGRESS_INTERVAL == 0 && on_progress)
          on_progress("orphans", orphans_moved, 0);
      }
    }
  }

  void purge() {
    if (!purge_missing || dry_run) return;
    for (const auto& m : report.missing) {
      if (!m.contains("id")) continue;
      write_row(
          db,
          "UPDATE media SET deleted_at = datetime('now'), deleted_reason = 'missing' WHERE id = ? "
          "AND deleted_at IS NULL",
          {m["id"].get<int64_t>()});
      report.purged.push_back(m);
    }
  }
};

std::string run_stamp() {
  std::tm tm{};
  local_tm(std::time(nullptr), tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

}  // namespace

ojson ReorganizeReport::to_json() const {
  ojson j;
  j["healed"] = healed;
  j["missing"] = missing;
  j["orphaned"] = orphaned;
  j["purged"] = purged;
  j["duplicates"] = duplicates;
  j["copies"] = copies;
  j["scanned_files"] = scanned_files;
  j["dry_run"] = dry_run;
  j["purge_missing"] = purge_missing;
  return j;
}

ojson ReorganizeReport::summary() const {
  int64_t back = 0, rehashed = 0;
  for (const auto& h : healed) {
    if (h.value("brought_back", false)) ++back;
    if (h.value("rehashed", false)) ++rehashed;
  }
  ojson j;
  j["brought_back"] = back;
  j["healed"] = healed.size();
  j["rehashed"] = rehashed;
  j["missing"] = missing.size();
  j["orphaned"] = orphaned.size();
  j["purged"] = purged.size();
  j["duplicates"] = duplicates.size();
  j["copies"] = copies.size();
  j["scanned_files"] = scanned_files;
  j["dry_run"] = dry_run;
  j["purge_missing"] = purge_missing;
  return j;
}

ReorganizeReport run_reorganize(db::Database& db, bool dry_run, bool purge_missing,
                                const ReorganizeProgress& on_progress,
                                const ReorganizeCancel& cancelled) {
  stdfs::path index_dir = normal(db.db_path()).parent_path();
  // The agent's own background check lets go when its pass ends, so it is waited for, as an
  // import waits; another program's hold refuses at once.
  auto stop = [&] { return cancelled && cancelled(); };
  auto lock = platform::JobLock::acquire_after_brief_holds(index_dir / ARCHIVE_LOCK_FILE,
                                                           organizer::ARCHIVE_WAIT_HERE, stop);
  if (!lock && stop()) throw ReorganizeCancelled("cancelled");
  if (!lock) throw ArchiveBusy(ARCHIVE_BUSY_MESSAGE);
  // Whatever a killed library move or reorganize left half-recorded is settled before anything is
  // judged by where files are.
  organizer::heal_library_moves(db, false);
  Journal journal(index_dir / JOURNAL_FILE);
  recover(db, journal);

  Run run(db, dry_run, purge_missing, on_progress, cancelled, journal);
  run.report.dry_run = dry_run;
  run.report.purge_missing = purge_missing;
  auto master = db::master_path(db);
  std::error_code ec;
  if (!master || !stdfs::is_directory(*master, ec)) {
    ojson e;
    e["error"] = NO_MASTER_ERROR;
    run.report.missing.push_back(std::move(e));
    return run.report;
  }
  run.master = normal(*master);
  run.stamp = run_stamp();
  log(TAG, std::string(dry_run ? "dry run" : "run") + " over " + text(run.master));
  try {
    run.load();
    run.check_cancel();
    run.mixed_up_pass();
    run.check_cancel();
    run.refingerprint_user_dated();
    run.per_row_pass();
    run.orphan_sweep();
  } catch (const ReorganizeCancelled&) {
    // Cancels come only between items, when every row already matches its file.
    if (!dry_run) journal.remove();
    throw;
  }
  run.purge();
  if (!dry_run) {
    db::config_set(db, "reorganize_needed", "0");
    journal.remove();
  }
  auto s = run.report.summary();
  log(TAG, std::string(dry_run ? "dry run" : "run") +
               " done: " + std::to_string(s["healed"].get<int64_t>()) + " healed, " +
               std::to_string(s["missing"].get<int64_t>()) + " missing, " +
               std::to_string(s["orphaned"].get<int64_t>()) + " orphaned, " +
               std::to_string(s["duplicates"].get<int64_t>()) + " duplicates, " +
               std::to_string(s["copies"].get<int64_t>()) + " copies, " +
               std::to_string(s["purged"].get<int64_t>()) + " purged");
  return run.report;
}

void mark_reorganize_needed(db::Database& db, const std::string& reason) {
  db::Transaction tx(db);
  db.execute(
      "INSERT INTO config (key, value, updated_at) VALUES ('reorganize_needed', '1', "
      "datetime('now')) ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = "
      "datetime('now')");
  if (!reason.empty())
    db.execute(
        "INSERT INTO config (key, value, updated_at) VALUES ('reorganize_reason', ?, "
        "datetime('now')) ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = "
        "datetime('now')",
        {reason});
  tx.commit();
}

}  // namespace orvane::maintenance
