/*
 * Repairs library entries whose file is missing or empty, and keeps a log of what was done. One
 * pass checks each live row in a reachable library against the disk and collects the problems.
 * Each problem is then tried in order: a lost file found elsewhere under the master folder, a
 * download of the original, and a download of the viewing copy. What is left is set aside by
 * marking the row deleted, unless so many files are gone that the folder itself is suspect. Files
 * reach their place before the row and log line are written in one transaction.
 */
#include "maintenance/housekeeping.h"

#include <algorithm>
#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/strings.h"
#include "db/paths.h"
#include "indexer/formats.h"
#include "indexer/pcre_regex.h"
#include "indexer/viewing_copy.h"
#include "organizer/mover.h"
#include "platform/files.h"

namespace orvane::maintenance {

namespace stdfs = std::filesystem;

namespace {

const char* TAG = "sync";
const char* ARROW = "\xE2\x86\x92";  // →

// Only a Missing entry is searched for on disk. An Empty one still has a file holding its name,
// which a download may replace.
enum class Kind { Empty, Missing };

// One media row with its paths worked out against the library root. An empty cloud_key or copy_key
// means there is nothing of that sort to fetch, and later steps test just that.
struct Entry {
  int64_t id = 0;
  std::string hash, filename, cloud_key, uploaded_hash;
  stdfs::path expected;
  // The viewing copy the cloud holds for the fingerprint, when one went up: an entry whose
  // original never did can still be brought back as a copy-only item.
  std::string copy_key;
  // -1 stands for an unknown size. fetch_copy compares a download's size with it, so an unknown
  // size matches no download.
  int64_t copy_size = -1;
  stdfs::path copy_path;
};

struct Problem {
  Entry entry;
  Kind kind = Kind::Missing;
};

// Paths are compared without regard to case: on Windows they name the same file, and elsewhere
// treating two names as one only keeps a file out of the search, which is the careful side.
std::string path_key(const stdfs::path& p) {
  // Purely lexical, so it also works for files that don't exist, and links are not resolved:
  // "/A/./b/../C.JPG" becomes "/a/c.jpg". Every path put in or looked up in in_use or the folder
  // index must go through here, or equal paths won't match.
  return to_lower(p.lexically_normal().generic_string());
}

// Shortens a path for the log. With master "/m", "/m/2020/a.jpg" gives "2020/a.jpg", while
// "/x/a.jpg" would start with ".." and is written in full.
std::string rel_to_master(const stdfs::path& p, const stdfs::path& master) {
  auto rel = p.lexically_normal().lexically_relative(master.lexically_normal());
  if (rel.empty() || *rel.begin() == "..") return generic(p);
  return rel.generic_string();
}

struct Candidate {
  stdfs::path path;
  std::string folder_key;
  // Set once an entry has claimed the file. pick then leaves it out, so two entries can't be given
  // the same file.
  bool taken = false;
  // Tells "not tried yet" from "tried and unreadable", since both leave the fingerprint absent.
  bool hashed = false;
  std::optional<std::string> fingerprint;  // absent when the file cannot be read
};

// Files that might belong to a missing entry, indexed by name and by folder. The lookups hand out
// pointers into all_, so all add calls must come before the first lookup: a later one could
// reallocate the vector and leave those pointers dangling.
class Candidates {
 public:
  void add(const stdfs::path& p) {
    size_t i = all_.size();
    Candidate c;
    c.path = p;
    c.folder_key = path_key(p.parent_path());
    all_.push_back(std::move(c));
    by_name_[to_lower(path_utf8(p.filename()))].push_back(i);
    // Reads the key from the stored element because c has already been moved from.
    by_folder_[all_.back().folder_key].push_back(i);
  }
  std::vector<Candidate*> named(const std::string& filename) {
    return pick(by_name_, to_lower(filename));
  }
  std::vector<Candidate*> in_folder(const stdfs::path& folder) {
    return pick(by_folder_, path_key(folder));
  }
  // Hashes a file when first asked and remembers the outcome, so only files that a lookup brings
  // up are read in full.
  const std::optional<std::string>& fingerprint(Candidate& c) {
    if (!c.hashed) {
      // Set before the attempt, so an unreadable file is logged once and not read again for each
      // entry that asks.
      c.hashed = true;
      try {
        c.fingerprint = indexer::file_hash(c.path);
      } catch (const std::exception& e) {
        log(TAG, "housekeeping cannot read " + c.path.string() + ": " + e.what());
      }
    }
    return c.fingerprint;
  }

 private:
  std::vector<Candidate*> pick(const std::unordered_map<std::string, std::vector<size_t>>& index,
                               const std::string& key) {
    std::vector<Candidate*> out;
    auto it = index.find(key);
    if (it == index.end()) return out;
    for (size_t i : it->second)
      if (!all_[i].taken) out.push_back(&all_[i]);
    return out;
  }
  std::vector<Candidate> all_;
  std::unordered_map<std::string, std::vector<size_t>> by_name_, by_folder_;
};

// Every regular file below the master folder outside dot folders, apart from entries' own files
// and empty ones, in path order. Links are never followed.
void walk_candidates(const stdfs::path& master, const std::unordered_set<std::string>& in_use,
                     Candidates& out) {
  std::vector<stdfs::path> found;
  std::error_code ec;
  stdfs::recursive_directory_iterator it(master, stdfs::directory_options::skip_permission_denied,
                                         ec);
  // Failing to open the master folder ends the pass here. Going on with an empty candidate list
  // would make every missing file look impossible to find.
  if (ec) throw stdfs::filesystem_error("cannot list the master folder", master, ec);
  for (; it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) {
      log(TAG, "housekeeping cannot list part of " + master.string() + ": " + ec.message());
      ec.clear();
      continue;
    }
    const auto& entry = *it;
    if (path_utf8(entry.path().filename()).starts_with(".")) {
      // Skipping the name alone would still descend into the folder, so the recursion is stopped
      // too. The same name test passes over the hidden ".download" files of fetch_to.
      if (entry.is_directory(ec)) it.disable_recursion_pending();
      continue;
    }
    // Looks at the entry itself and not at a link's target, so a link is never offered as a lost
    // file.
    auto st = entry.symlink_status(ec);
    if (ec || st.type() != stdfs::file_type::regular) continue;
    if (in_use.count(path_key(entry.path()))) continue;
    auto size = entry.file_size(ec);
    if (ec || size == 0) continue;
    found.push_back(entry.path());
  }
  // Directory listing order is unspecified. Sorting makes the choice among several matching files
  // the same on each run.
  std::sort(found.begin(), found.end(), [](const stdfs::path& a, const stdfs::path& b) {
    return a.generic_string() < b.generic_string();
  });
  for (const auto& p : found) out.add(p);
}

// Whether another row already has this fingerprint. Rows that were set aside count as well, since
// deleted_at is not tested. Callers ask before giving a row a new hash, so that two rows don't end
// up with the same one.
bool fingerprint_of_other_row(db::Database& db, const std::string& fp, int64_t id) {
  return db.fetchone("SELECT 1 FROM media WHERE hash = ? AND id <> ? LIMIT 1", {fp, id})
      .has_value();
}

void write_log(db::Database& db, const char* action, std::optional<int64_t> media_id,
               const std::optional<std::string>& filename, const std::string& detail) {
  db.execute(
      "INSERT INTO housekeeping_log (action, media_id, filename, detail) VALUES (?, ?, ?, ?)",
      {action, media_id, filename, detail});
}

// Flushes a folder so that a rename in it is on disk before the database records it. A failure
// throws, and nothing in this pass catches it.
void sync_folder(const stdfs::path& dir) {
  if (auto ec = platform::sync_directory(dir))
    throw stdfs::filesystem_error("cannot flush the folder", dir, ec);
}

// The stem of a name the agent numbered on a clash, or nothing.
std::optional<std::string> numbered_base(const std::string& stem) {
  // The greedy stem gives up only the last number: "IMG_12_3" yields "IMG_12", not "IMG". A name
  // such as "_3" has no stem and doesn't match.
  static const indexer::PcreRegex NUMBERED("^(?P<stem>.+)_(?P<n>\\d+)$");
  auto m = NUMBERED.find(stem);
  if (!m.found) return std::nullopt;
  return std::string(m.group[1]);
}

// A match and the wording that goes in brackets into the log line.
struct Found {
  Candidate* file = nullptr;
  const char* how = "";
};

// Tries the surest evidence first: same name and same content, then a name only one free file has,
// then a numbered variant in the expected folder. The last two don't prove the content, so the
// caller must still check the fingerprint before moving anything.
std::optional<Found> look_for(const Entry& e, Candidates& candidates) {
  std::string name = e.filename.empty() ? path_utf8(e.expected.filename()) : e.filename;
  auto named = candidates.named(name);
  for (auto* c : named) {
    const auto& fp = candidates.fingerprint(*c);
    if (fp && *fp == e.hash) return Found{c, "same file, moved"};
  }
  // With two or more files of this name and none of the right content, any choice would be a
  // guess, so the search goes on to numbered names.
  if (named.size() == 1) return Found{named.front(), "only file with this name"};
  std::string stem = path_utf8(e.expected.stem());
  std::string ext = to_lower(path_utf8(e.expected.extension()));
  std::vector<Candidate*> numbered;
  for (auto* c : candidates.in_folder(e.expected.parent_path())) {
    if (to_lower(path_utf8(c->path.extension())) != ext) continue;
    auto base = numbered_base(path_utf8(c->path.stem()));
    // For an expected "a.jpg", "a_1.JPG" in the same folder qualifies. The extension is compared
    // without regard to case, the stem exactly.
    if (base && *base == stem) numbered.push_back(c);
  }
  if (numbered.size() == 1) return Found{numbered.front(), "renamed with a number"};
  return std::nullopt;
}

// `already`: the file was in place before; `in_place`: downloaded and verified just now.
enum class Fetched { already, in_place, later, mismatch };

// The default, `later` with no MD5, is what a passing failure returns as {}: nothing changed on
// disk and the next pass may try again.
struct FetchResult {
  Fetched how = Fetched::later;
  std::string md5;  // of the file now in place
};

// Fetches `key` into a hidden sibling of `dest` and lets the bytes take the name only when
// `verified` accepts them, so a damaged transfer never replaces the entry's content or its
// fingerprint. Only an empty file at `dest` may be replaced. NotInCloudCopy passes through.
FetchResult fetch_to(
    const std::string& key, const stdfs::path& dest, bool replace_empty, const Download& download,
    const std::function<bool(const std::string& md5, const stdfs::path&)>& verified,
    const std::string& wanted) {
  stdfs::path folder = dest.parent_path();
  stdfs::create_directories(folder);
  // In the destination's own folder, so the final step is a rename within one file system and not
  // a copy. The random part keeps attempts from sharing a name.
  stdfs::path tmp =
      folder / path_from_utf8("." + path_utf8(dest.filename()) + "." + random_hex(4) + ".download");
  std::string md5;
  try {
    md5 = download(key, tmp);
  } catch (const NotInCloudCopy&) {
    // Absence is passed on and not turned into `later`, because callers treat the two differently:
    // after absence an entry may be set aside, after other failures it waits.
    platform::remove_file(tmp);
    throw;
  } catch (const std::exception& ex) {
    platform::remove_file(tmp);
    log(TAG, "housekeeping could not download " + key + " for now: " + describe_exception(ex));
    return {};
  }
  if (!verified(md5, tmp)) {
    platform::remove_file(tmp);
    log(TAG, "housekeeping discarded the download of " + key + ": it is not the uploaded " +
                 wanted + " (MD5 " + md5 + ")");
    return {Fetched::mismatch, md5};
  }
  // Without replace_empty, a file that has turned up at the destination since the check is kept.
  // The rename then fails and the download is dropped.
  auto ec =
      replace_empty ? platform::rename_replace(tmp, dest) : platform::rename_no_replace(tmp, dest);
  if (ec) {
    platform::remove_file(tmp);
    log(TAG, "housekeeping could not put the download at " + dest.string() + ": " + ec.message());
    return {};
  }
  sync_folder(folder);
  return {Fetched::in_place, md5};
}

FetchResult fetch_again(const Entry& e, Kind kind, const Download& download) {
  // The uploaded bytes may have a different fingerprint from the row. With hash A and uploaded
  // hash B, a download of either A or B is accepted. If it is B, the caller moves the row to B
  // unless another row has it.
  std::string expected = e.uploaded_hash.empty() ? e.hash : e.uploaded_hash;
  return fetch_to(
      e.cloud_key, e.expected, kind == Kind::Empty, download,
      [&](const std::string& md5, const stdfs::path&) { return md5 == expected || md5 == e.hash; },
      "fingerprint " + expected);
}

// The entry's viewing copy in its place: already there (a non-empty file is never replaced), or
// fetched again and of the size that went up. NotInCloudCopy passes through.
Fetched fetch_copy(const Entry& e, const Download& download) {
  std::error_code ec;
  auto size = stdfs::file_size(e.copy_path, ec);
  // This comes before the check for a download function, so a copy already on disk is enough even
  // when nothing can be fetched.
  if (!ec && size > 0 && stdfs::is_regular_file(e.copy_path, ec)) return Fetched::already;
  if (!download) return Fetched::later;
  return fetch_to(
             e.copy_key, e.copy_path, !ec && size == 0, download,
             [&](const std::string&, const stdfs::path& tmp) {
               // Only the size is known for a viewing copy, so the size decides here and the MD5
               // is ignored.
               std::error_code sec;
               auto got = stdfs::file_size(tmp, sec);
               return !sec && got > 0 && static_cast<int64_t>(got) == e.copy_size;
             },
             "size " + std::to_string(e.copy_size) + " bytes")
      .how;
}

// A damaged download is told once in the log, not at every pass that tries it again.
void log_mismatch(db::Database& db, const Entry& e, const std::string& detail) {
  // Only the entry's newest log line is compared. The same mismatch is written again once some
  // other action has been logged for it in between.
  auto last = db.fetchone(
      "SELECT action, detail FROM housekeeping_log WHERE media_id = ? ORDER BY id DESC LIMIT 1",
      {e.id});
  if (last && last->get("action").as_text() == MISMATCH_ACTION &&
      last->get("detail").as_text() == detail)
    return;
  write_log(db, MISMATCH_ACTION, e.id, e.filename, detail);
}

}  // namespace

HousekeepingResult run_housekeeping(db::Database& db, const Download& download) {
  HousekeepingResult out;
  auto master_opt = db::master_path(db);
  std::error_code ec;
  // Stops before any row is read. With the master folder away, its files would all look missing
  // and entries could be set aside for nothing.
  if (!master_opt || !stdfs::is_directory(*master_opt, ec)) {
    out.state = "folder_unavailable";
    return out;
  }
  const stdfs::path master = *master_opt;

  std::map<int64_t, stdfs::path> available;
  for (const auto& lib :
       db.fetchall("SELECT id, name, slug, folder, root_path FROM libraries ORDER BY id")) {
    auto root = db::library_root_from_row(db, lib);
    // A library with no usable root is passed over without being reported, while one whose folder
    // is absent is named in the result. Entries of both are left alone.
    if (!root) continue;
    if (stdfs::is_directory(*root, ec))
      available[lib.get("id").as_int()] = *root;
    else
      out.unavailable_libraries.push_back(lib.get("name").as_text());
  }

  int64_t live = 0;
  std::vector<Problem> problems;
  std::unordered_set<std::string> in_use;
  // Both subqueries use the same filter and order, so copy_key and copy_size come from the same
  // cloud_derived row. If one changes, the other must follow.
  auto rows = db.fetchall(
      "SELECT m.id, m.hash, m.filename, m.library_id, m.rel_path, m.original_elsewhere, "
      "m.playable_status, m.playable_ext, u.cloud_key, u.hash AS uploaded_hash, "
      "(SELECT d.cloud_key FROM cloud_derived d WHERE d.hash = m.hash AND d.kind = 'playable' "
      "ORDER BY d.rowid LIMIT 1) AS copy_key, "
      "(SELECT d.size_bytes FROM cloud_derived d WHERE d.hash = m.hash AND d.kind = 'playable' "
      "ORDER BY d.rowid LIMIT 1) AS copy_size "
      "FROM media m LEFT JOIN cloud_uploads u ON u.media_id = m.id WHERE m.deleted_at IS NULL "
      "ORDER BY m.id");
  for (const auto& row : rows) {
    // Counts rows of unreachable libraries too, so the share of problems further down is measured
    // against all live entries.
    ++live;
    auto lib = available.find(row.get("library_id").as_int(-1));
    // Stored paths may use backslashes, which only Windows treats as separators.
    std::string rel = replace_all(row.get("rel_path").as_text(), "\\", "/");
    if (lib == available.end() || rel.empty()) continue;
    Entry e{row.get("id").as_int(),
            row.get("hash").as_text(),
            row.get("filename").as_text(),
            row.get("cloud_key").as_text(),
            row.get("uploaded_hash").as_text(),
            (lib->second / path_from_utf8(rel)).lexically_normal(),
            {},
            -1,
            {}};
    std::string copy_ext = row.get("playable_ext").as_text();
    // Unless all of this holds, copy_key stays empty, and that alone turns off the viewing-copy
    // step later.
    if (row.get("playable_status").as_text() == "ok" && !copy_ext.empty() && !e.hash.empty() &&
        !row.get("copy_key").as_text().empty()) {
      e.copy_key = row.get("copy_key").as_text();
      e.copy_size = row.get("copy_size").as_int(-1);
      e.copy_path = indexer::playable_path(lib->second, e.hash, copy_ext).lexically_normal();
    }
    bool elsewhere = row.get("original_elsewhere").as_int(0) != 0;
    // Follows links, unlike the candidate walk: an entry whose path is a link to a regular file
    // counts as present.
    auto st = stdfs::status(e.expected, ec);
    if (!ec && st.type() == stdfs::file_type::regular) {
      auto size = stdfs::file_size(e.expected, ec);
      if (!ec && size == 0) {
        problems.push_back({std::move(e), Kind::Empty});
        continue;
      }
      // Keeps files that belong to an entry out of the search, so a missing entry can't take
      // another entry's file.
      in_use.insert(path_key(e.expected));
      // The original is back in its place, so the entry stops being a copy-only item.
      if (elsewhere) db.execute("UPDATE media SET original_elsewhere = 0 WHERE id = ?", {e.id});
    } else if (!elsewhere) {
      problems.push_back({std::move(e), Kind::Missing});
    }
  }

  if (!problems.empty()) {
    int64_t problem_count = static_cast<int64_t>(problems.size());
    // The count must exceed both the fixed floor and the share of live entries. The floor keeps a
    // few lost files in a small library from raising the alarm. Suspicion only stops setting
    // aside: reconnecting and downloading still go on.
    bool suspicious = static_cast<double>(problem_count) >
                      std::max(static_cast<double>(SUSPICIOUS_FLOOR), SUSPICIOUS_SHARE * live);
    if (suspicious) out.state = "suspicious";

    bool any_missing = std::any_of(problems.begin(), problems.end(),
                                   [](const Problem& p) { return p.kind == Kind::Missing; });
    Candidates candidates;
    // The walk lists the whole master folder, so it is left out when all problems are empty files,
    // which are never searched for.
    if (any_missing) walk_candidates(master, in_use, candidates);

    for (const auto& p : problems) {
      const Entry& e = p.entry;
      if (p.kind == Kind::Missing) {
        if (auto found = look_for(e, candidates)) {
          const auto& fp = candidates.fingerprint(*found->file);
          // An unreadable file is not moved, and neither is one whose different content belongs to
          // another row. In both cases the entry goes on to the cloud steps.
          if (fp && (*fp == e.hash || !fingerprint_of_other_row(db, *fp, e.id))) {
            stdfs::path from = found->file->path;
            stdfs::create_directories(e.expected.parent_path());
            organizer::move_file(from, e.expected);
            found->file->taken = true;
            sync_folder(e.expected.parent_path());
            sync_folder(from.parent_path());
            db::Transaction tx(db);
            // A match by name or number can have other content than the row recorded, so the row
            // takes over the fingerprint of the file it now points to.
            if (*fp != e.hash && !fingerprint_of_other_row(db, *fp, e.id))
              db.execute("UPDATE media SET hash = ? WHERE id = ?", {*fp, e.id});
            write_log(db, "reconnected", e.id, e.filename,
                      rel_to_master(from, master) + " " + ARROW + " " +
                          rel_to_master(e.expected, master) + " (" + found->how + ")");
            tx.commit();
            ++out.reconnected;
            continue;
          }
        }
      }

      bool original_in_cloud = !e.cloud_key.empty();
      if (download && original_in_cloud) {
        try {
          auto got = fetch_again(e, p.kind, download);
          // The download failed for now or was not the expected content. The entry stays live and
          // is tried again at the next pass, without being set aside.
          if (got.how != Fetched::in_place) {
            if (got.how == Fetched::mismatch)
              log_mismatch(db, e, rel_to_master(e.expected, master) + MISMATCH_DETAIL);
            ++out.still_missing;
            continue;
          }
          const std::string& md5 = got.md5;
          db::Transaction tx(db);
          if (md5 != e.hash && !fingerprint_of_other_row(db, md5, e.id))
            db.execute("UPDATE media SET hash = ? WHERE id = ?", {md5, e.id});
          write_log(db, "redownloaded", e.id, e.filename,
                    rel_to_master(e.expected, master) + " downloaded again from the cloud copy");
          tx.commit();
          ++out.redownloaded;
          continue;
        } catch (const NotInCloudCopy&) {
          // Nothing to fetch: the entry may be set aside.
          original_in_cloud = false;
        }
      }

      // An original that never went up (a RAW photo, an old video) may still have its viewing
      // copy in the cloud, as after a restore whose copy download failed for now. Such an entry
      // is never set aside while that copy may be there: it becomes a copy-only item, or waits.
      if (p.kind == Kind::Missing && !original_in_cloud && !e.copy_key.empty()) {
        Fetched copy = Fetched::later;
        bool absent = false;
        try {
          copy = fetch_copy(e, download);
        } catch (const NotInCloudCopy&) {
          absent = true;
        }
        if (copy == Fetched::already || copy == Fetched::in_place) {
          db::Transaction tx(db);
          // With this flag set, the next pass no longer counts the absent original as a problem.
          db.execute("UPDATE media SET original_elsewhere = 1 WHERE id = ?", {e.id});
          if (copy == Fetched::in_place) {
            write_log(db, "redownloaded", e.id, e.filename,
                      rel_to_master(e.copy_path, master) + " downloaded again from the cloud copy");
            ++out.redownloaded;
          }
          tx.commit();
          continue;
        }
        // Not known to be absent means the copy may still come, so the entry waits. Only a
        // definite absence lets it go on to be set aside.
        if (!absent) {
          if (copy == Fetched::mismatch)
            log_mismatch(db, e, rel_to_master(e.copy_path, master) + MISMATCH_DETAIL);
          ++out.still_missing;
          continue;
        }
      }

      if (suspicious) {
        ++out.still_missing;
        continue;
      }
      bool empty = p.kind == Kind::Empty;
      db::Transaction tx(db);
      auto cur = db.execute(
          "UPDATE media SET deleted_at = datetime('now'), deleted_reason = ? WHERE id = ? AND "
          "deleted_at IS NULL",
          {empty ? "unreadable" : "missing", e.id});
      // No row changes if the entry was set aside in the meantime. Then nothing is logged, counted
      // or committed.
      if (cur.rowcount > 0) {
        write_log(db, "set_aside", e.id, e.filename,
                  empty ? "the file is empty and can't be opened"
                        : "the file is missing and there's no cloud copy");
        tx.commit();
        ++out.set_aside;
      }
    }

    // One summary line for the pass, tied to no entry. still_missing also includes entries waiting
    // for a download, so the line can appear when those are all that is left.
    if (suspicious && out.still_missing > 0)
      write_log(db, "paused", std::nullopt, std::nullopt,
                std::to_string(problem_count) + " of " + std::to_string(live) +
                    " photos have no file; that looks like a folder problem, so nothing was set "
                    "aside");
  }

  // The viewing-copy pass writes to the same log, so it is kept short on every pass.
  db.execute(
      "DELETE FROM housekeeping_log WHERE id NOT IN (SELECT id FROM housekeeping_log ORDER BY id "
      "DESC LIMIT ?)",
      {LOG_KEEP});
  return out;
}

ojson activity(db::Database& db, int64_t limit) {
  // Keeps the limit usable whatever the caller passes: 0 becomes 1 and 5000 becomes 1000.
  limit = std::clamp<int64_t>(limit, 1, 1000);
  ojson out = ojson::array();
  for (const auto& row : db.fetchall(
           "SELECT at, action, filename, detail FROM housekeeping_log ORDER BY id DESC LIMIT ?",
           {limit}))
    out.push_back(row.to_json());
  return out;
}

}  // namespace orvane::maintenance
