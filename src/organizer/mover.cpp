#include "organizer/mover.h"

#include <cstdio>
#include <vector>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/log.h"
#include "db/paths.h"
#include "indexer/formats.h"
#include "organizer/exif_writer.h"
#include "platform/files.h"

namespace orvane::organizer {

namespace fs = std::filesystem;

namespace detail {
// Test seam for the one step no test can make fail for real everywhere: deleting the source after a
// cross-device copy. Empty in normal runs.
std::function<std::error_code(const fs::path&)> remove_source_for_testing;
}  // namespace detail

namespace {

[[noreturn]] void raise_move_error(const char* what, const fs::path& src, const fs::path& dst,
                                   const std::error_code& ec) {
  if (platform::is_file_in_use_error(ec)) throw FileInUse(ec);
  throw fs::filesystem_error(what, src, dst, ec);
}

// Something (file, link, folder) already has this name. A failure to look counts as taken, so that
// a name we cannot inspect is never chosen.
bool name_taken(const fs::path& p) {
  std::error_code ec;
  auto st = fs::symlink_status(p, ec);
  if (ec) return ec != std::errc::no_such_file_or_directory;
  return st.type() != fs::file_type::not_found;
}

// A hidden name beside `dst` that folder scans skip ("." prefix) and that says it is unfinished
// (".part").
fs::path temp_sibling(const fs::path& dst) {
  fs::path name = ".";
  name += dst.filename();
  name += "." + random_hex(4) + ".part";
  return dst.parent_path() / name;
}

std::error_code remove_source(const fs::path& src) {
  if (detail::remove_source_for_testing) return detail::remove_source_for_testing(src);
  return platform::remove_file(src);
}

// Across devices: copy under a hidden name beside the destination, flush, rename into place, then
// delete the source. Every failure before the source is gone leaves the source alone and no copy
// behind.
void move_across_devices(const fs::path& src, const fs::path& dst,
                         const std::error_code& rename_ec) {
  std::error_code ec;
  auto st = fs::symlink_status(src, ec);
  if (ec) raise_move_error("cannot move", src, dst, ec);
  // Links and special files are not copied: only a rename keeps them what they are.
  if (st.type() != fs::file_type::regular) raise_move_error("cannot move", src, dst, rename_ec);
  if (name_taken(dst))
    raise_move_error("cannot move", src, dst, std::make_error_code(std::errc::file_exists));

  fs::path tmp = temp_sibling(dst);
  if (auto e = platform::copy_file_synced(src, tmp)) raise_move_error("cannot copy", src, tmp, e);
  if (auto e = platform::rename_no_replace(tmp, dst)) {
    platform::remove_file(tmp, true);
    raise_move_error("cannot move", src, dst, e);
  }
  // The new name must be durable before the old file goes, or a crash could leave neither.
  if (auto e = platform::sync_directory(dst.parent_path())) {
    platform::remove_file(dst, true);
    raise_move_error("cannot move", src, dst, e);
  }
  if (auto e = remove_source(src)) {
    if (auto e2 = platform::remove_file(dst, true))
      log("mover",
          "could not remove the copy " + dst.string() + " after a failed move: " + e2.message());
    raise_move_error("cannot remove source after copy", src, dst, e);
  }
  platform::sync_directory(src.parent_path());
}

std::string media_type_of(const db::Row& row) {
  auto t = row.get("media_type").as_text();
  return t.empty() ? "photo" : t;
}

std::string forward_slashes(std::string s) {
  for (auto& c : s)
    if (c == '\\') c = '/';
  return s;
}

std::string parent_of_rel(const std::string& rel) {
  auto pos = rel.rfind('/');
  return pos == std::string::npos ? std::string() : rel.substr(0, pos);
}

fs::path normalized(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  return (ec ? p : abs).lexically_normal();
}

void check_date(int year, std::optional<int> month) {
  if (year < 1 || year > 9999) throw ValueError("Invalid year: " + std::to_string(year));
  if (month && (*month < 1 || *month > 12))
    throw ValueError("Invalid month: " + std::to_string(*month));
}

std::string first_of_month_iso(int year, int month) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-01T00:00:00", year, month);
  return buf;
}

// Writes the date into a photo's EXIF; an unsupported format is nothing written, other failures are
// logged and the edit goes on.
bool try_write_exif(const fs::path& file, int year, int month) {
  try {
    write_taken_at(file, ExifDateTime{year, month, 1, 0, 0, 0});
    return true;
  } catch (const UnsupportedFormatError&) {
    return false;
  } catch (const std::exception& e) {
    log("mover", "EXIF write failed for " + file.string() + ": " + e.what());
    return false;
  }
}

}  // namespace

void move_file(const fs::path& src, const fs::path& dst) {
  std::error_code ec = platform::rename_no_replace(src, dst);
  if (!ec) return;
  if (platform::is_file_in_use_error(ec)) throw FileInUse(ec);
  if (!platform::is_cross_device_error(ec)) throw fs::filesystem_error("cannot move", src, dst, ec);
  move_across_devices(src, dst, ec);
}

fs::path resolve_collision(const fs::path& dst) {
  if (!name_taken(dst)) return dst;
  std::string stem = path_utf8(dst.stem());
  std::string ext = path_utf8(dst.extension());
  for (int i = 1; i <= 999; ++i) {
    fs::path candidate = dst.parent_path() / (stem + "_" + std::to_string(i) + ext);
    if (!name_taken(candidate)) return candidate;
  }
  throw OrvaneError("Could not find free name for " + dst.string());
}

std::string build_dest_rel_path(const std::string& media_type, int year, std::optional<int>,
                                const std::optional<std::string>&, const std::string& filename) {
  return db::media_subfolder(media_type) + "/" + std::to_string(year) + "/" + filename;
}

fs::path derive_organized_root(const fs::path& abs_path, const std::string& rel_path) {
  size_t parts = 0;
  bool in_part = false;
  for (char c : rel_path) {
    bool sep = c == '/' || c == '\\';
    if (!sep && !in_part) ++parts;
    in_part = !sep;
  }
  fs::path root = abs_path;
  for (size_t i = 0; i < parts && root.has_relative_path(); ++i) root = root.parent_path();
  return root;
}

PlannedMove plan_move(const db::Row& row, int year, std::optional<int> month,
                      const std::optional<std::string>& event_name, db::Database& db) {
  check_date(year, month);
  int64_t id = row.get("id").as_int();
  std::optional<fs::path> src = db::abs_path_for_row(db, row);
  std::optional<fs::path> root;
  if (auto lib = row.get("library_id").opt_int()) root = db::library_root(db, *lib);
  auto link = row.get("retrieval_link").opt_text();
  if ((!src || !root) && link && !link->empty()) {
    src = normalized(*link);
    auto path = row.get("path").as_text();
    root = path.empty() ? std::nullopt : std::optional<fs::path>(derive_organized_root(*src, path));
  }
  if (!src) throw NotFoundError("Cannot resolve source path for media " + std::to_string(id));
  if (!root) throw NotFoundError("Cannot resolve library root for media " + std::to_string(id));

  std::string filename = row.get("filename").as_text();
  if (filename.empty()) filename = path_utf8(src->filename());
  std::string media_type = media_type_of(row);
  auto rel_path = row.get("rel_path").opt_text();
  std::string dst_rel = build_dest_rel_path(media_type, year, month, event_name, filename);
  if (db::is_originals_rel(rel_path))
    dst_rel = std::string(db::ORIGINALS_FOLDER) + "/" + std::to_string(year) + "/" + filename;
  // Already in the right folder: keep the name it has, "_N" suffix included.
  if (rel_path && !rel_path->empty()) {
    std::string current = forward_slashes(*rel_path);
    if (parent_of_rel(current) == parent_of_rel(dst_rel)) dst_rel = current;
  }

  PlannedMove plan;
  plan.media_id = id;
  plan.src_abs = *src;
  plan.dst_abs = normalized(*root / fs::path(dst_rel));
  plan.dst_rel = dst_rel;
  plan.year = year;
  plan.month = month.value_or(1);
  plan.event_name = event_name;
  plan.media_type = media_type;
  plan.taken_at = first_of_month_iso(year, plan.month);
  plan.date_precision = month ? "month" : "year";
  return plan;
}

MoveResult apply_move(db::Database& db, const PlannedMove& plan,
                      const std::optional<std::string>& location, bool write_exif) {
  const fs::path& src = plan.src_abs;
  std::error_code ec;
  if (!fs::exists(src, ec)) throw NotFoundError("Source missing: " + src.string());

  std::optional<std::string> source_folder;
  if (auto name = path_utf8(src.parent_path().filename()); !name.empty()) source_folder = name;

  bool stays = normalized(src) == normalized(plan.dst_abs);
  if (!stays && fs::exists(plan.dst_abs, ec)) stays = fs::equivalent(src, plan.dst_abs, ec) && !ec;
  fs::path final_abs = src;
  if (!stays) {
    final_abs = resolve_collision(plan.dst_abs);
    fs::create_directories(final_abs.parent_path());
  }

  bool exif_written =
      write_exif && plan.media_type == "photo" && try_write_exif(src, plan.year, plan.month);

  if (!stays) {
    try {
      move_file(src, final_abs);
    } catch (...) {
      if (exif_written) {
        try {
          refresh_hash(db, plan.media_id, src);
        } catch (const std::exception& e) {
          log("mover", "could not refresh the fingerprint of " + src.string() + ": " + e.what());
        }
      }
      throw;
    }
  }
  if (exif_written) refresh_hash(db, plan.media_id, final_abs);

  std::string rel_dir = parent_of_rel(plan.dst_rel);
  std::string new_rel =
      stays ? plan.dst_rel
            : (rel_dir.empty() ? "" : rel_dir + "/") + path_utf8(final_abs.filename());
  std::string new_native = path_utf8(path_from_utf8(new_rel).make_preferred());
  try {
    db.execute(
        "UPDATE media SET path = ?, rel_path = ?, retrieval_link = ?, taken_at = ?, date_source = "
        "'user', "
        "date_precision = ?, date_confidence = 'certain', date_reason = 'user confirmed', "
        "date_conflicts = NULL, "
        "event_name = COALESCE(?, event_name), location = COALESCE(?, location), "
        "source_folder = CASE WHEN source_folder IS NULL OR source_folder = '' THEN ? ELSE "
        "source_folder END, "
        "reviewed = 1, updated_at = datetime('now') WHERE id = ?",
        {new_native, new_rel, path_utf8(final_abs), plan.taken_at, plan.date_precision,
         plan.event_name, location, source_folder, plan.media_id});
  } catch (...) {
    // One statement: it either happened whole or not at all. Keep the file where the row says
    // it is.
    if (!stays) {
      try {
        move_file(final_abs, src);
      } catch (const std::exception& e) {
        log("mover",
            "could not move " + final_abs.string() + " back after a failed update: " + e.what());
      }
    }
    throw;
  }
  return MoveResult{plan.media_id, new_native, final_abs, exif_written};
}

void refresh_hash(db::Database& db, int64_t media_id, const fs::path& file) {
  std::string hash = indexer::file_hash(file);
  if (db.fetchone("SELECT id FROM media WHERE hash = ? AND id != ?", {hash, media_id})) return;
  db.execute("UPDATE media SET hash = ? WHERE id = ?", {hash, media_id});
}

MetadataEditResult update_metadata_in_place(db::Database& db, int64_t media_id,
                                            std::optional<int> year, std::optional<int> month,
                                            const std::optional<std::string>& event_name,
                                            const std::optional<std::string>& location,
                                            bool write_exif) {
  auto row = db.fetchone("SELECT * FROM media WHERE id = ?", {media_id});
  if (!row) throw ValueError("Media " + std::to_string(media_id) + " not found");
  if (year) check_date(*year, month);

  std::vector<std::string> sets;
  db::Params params;
  if (year) {
    sets.push_back(
        "taken_at = ?, date_source = 'user', date_precision = ?, date_confidence = 'certain', "
        "date_reason = 'user confirmed', date_conflicts = NULL");
    params.push_back(first_of_month_iso(*year, month.value_or(1)));
    params.push_back(month ? "month" : "year");
  }
  if (event_name) {
    sets.push_back("event_name = ?");
    params.push_back(*event_name);
  }
  if (location) {
    sets.push_back("location = ?");
    params.push_back(*location);
  }
  if (sets.empty()) return MetadataEditResult{media_id, false, std::nullopt};

  std::string sql = "UPDATE media SET ";
  for (const auto& s : sets) sql += s + ", ";
  sql += "reviewed = 1, updated_at = datetime('now') WHERE id = ?";
  params.push_back(media_id);
  db.execute(sql, params);

  bool exif_written = false;
  if (write_exif && year && media_type_of(*row) == "photo") {
    if (auto file = db::abs_path_for_row(db, *row)) {
      exif_written = try_write_exif(*file, *year, month.value_or(1));
      if (exif_written) {
        try {
          refresh_hash(db, media_id, *file);
        } catch (const std::exception& e) {
          log("mover", "could not refresh the fingerprint of " + file->string() + ": " + e.what());
        }
      }
    }
  }
  return MetadataEditResult{media_id, true, exif_written};
}

ojson MoveResult::to_json() const {
  ojson j;
  j["media_id"] = media_id;
  j["new_path"] = new_path;
  j["new_abs"] = path_utf8(new_abs);
  j["exif_written"] = exif_written;
  return j;
}

ojson MetadataEditResult::to_json() const {
  ojson j;
  j["media_id"] = media_id;
  j["changed"] = changed;
  if (changed && exif_written) j["exif_written"] = *exif_written;
  return j;
}

}  // namespace orvane::organizer
