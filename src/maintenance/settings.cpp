/*
 * Answers the settings screen's questions about configuration, storage and the archive folder, and
 * changes which archive is used. Most calls read the open database and return JSON. Initializing
 * or switching the archive instead takes a typed path, expands and checks it, and saves it as the
 * preferred master folder. The open database is not touched by that, so both answers tell the
 * caller that a restart is required.
 */
#include "maintenance/settings.h"

#include <cmath>

#include "base/fs.h"
#include "db/discovery.h"
#include "db/paths.h"
#include "db/preferences.h"
#include "organizer/libraries.h"

namespace orvane::maintenance {

namespace stdfs = std::filesystem;

namespace {

// Rounds to one decimal: 3,000,000 bytes is 2.861 MB, times 10 rounds to 29, giving 2.9. Anything
// under about 52 KB comes out as 0.0.
double megabytes(double bytes) {
  return std::round(bytes / 1048576.0 * 10.0) / 10.0;
}

ojson key_value(const std::string& key, const std::string& value) {
  ojson j;
  j["key"] = key;
  j["value"] = value;
  return j;
}

ojson restart_answer(const stdfs::path& target) {
  ojson j;
  j["path"] = path_utf8(target);
  j["restart_required"] = true;
  return j;
}

}  // namespace

// Only a bare "~" or one followed by a slash or backslash is expanded; "~name/x" is returned as an
// ordinary path. Both leading characters are cut because joining home with "/Pictures" would
// discard the home folder, while "Pictures" lands inside it.
stdfs::path expand_home(const std::string& path) {
  if (path == "~") return home_dir();
  if (path.starts_with("~/") || path.starts_with("~\\"))
    return home_dir() / path_from_utf8(path.substr(2));
  return path_from_utf8(path);
}

ojson list_config(db::Database& db) {
  ojson items = ojson::array();
  for (const auto& row : db.fetchall("SELECT key, value, updated_at FROM config ORDER BY key"))
    items.push_back(row.to_json());
  ojson j;
  j["items"] = std::move(items);
  return j;
}

// A key stored with an empty value is returned normally; only an absent key throws.
ojson get_config(db::Database& db, const std::string& key) {
  auto v = db::config_get(db, key);
  if (!v) throw ConfigKeyNotFound("Config key not found: " + key);
  return key_value(key, *v);
}

ojson put_config(db::Database& db, const std::string& key, const std::string& value) {
  db::config_set(db, key, value);
  return key_value(key, value);
}

ojson storage_summary(db::Database& db) {
  ojson j;
  j["db_path"] = path_utf8(db.db_path());
  std::error_code ec;
  auto size = stdfs::file_size(db.db_path(), ec);
  // An unreadable size is reported as 0.0 rather than failing the whole summary.
  j["db_size_mb"] = ec ? 0.0 : megabytes(static_cast<double>(size));
  auto orvane = db::config_get(db, "orvane_path");
  // An empty orvane_path counts as unset and falls back to master_path; the answer is null only
  // when that key is absent too.
  if (!orvane || orvane->empty()) orvane = db::config_get(db, "master_path");
  j["orvane_path"] = orvane ? ojson(*orvane) : ojson(nullptr);
  ojson libs = ojson::array();
  // Rows in the trash (deleted_at set) count towards neither items nor bytes. SUM over no rows is
  // NULL, so COALESCE gives an empty library 0.
  for (const auto& row : db.fetchall(
           "SELECT l.id, l.name, l.slug, l.folder, l.root_path, l.is_default, "
           "(SELECT COUNT(*) FROM media m WHERE m.library_id = l.id AND m.deleted_at IS NULL) AS "
           "item_count, "
           "(SELECT COALESCE(SUM(m.file_size), 0) FROM media m WHERE m.library_id = l.id AND "
           "m.deleted_at IS NULL) AS bytes FROM libraries l ORDER BY l.id")) {
    ojson l;
    l["id"] = row.get("id").as_int();
    l["name"] = row.get("name").to_json();
    l["slug"] = row.get("slug").to_json();
    l["folder"] = row.get("folder").to_json();
    auto root = db::library_root_from_row(db, row);
    // When no root can be worked out, the stored column is shown as it is, which may be null.
    l["root_path"] = root ? ojson(path_utf8(*root)) : row.get("root_path").to_json();
    l["is_default"] = row.get("is_default").as_int() != 0;
    l["item_count"] = row.get("item_count").as_int();
    l["size_mb"] = megabytes(row.get("bytes").as_double());
    libs.push_back(std::move(l));
  }
  j["libraries"] = std::move(libs);
  return j;
}

ojson master_path_state(db::Database& db) {
  auto current = db::master_path(db);
  ojson j;
  std::error_code ec;
  j["current"] = current ? ojson(path_utf8(*current)) : ojson(nullptr);
  // Testing current first keeps an unset path from being dereferenced. The error code overloads
  // turn a failed lookup into false instead of an exception.
  j["current_exists"] = current && stdfs::is_directory(*current, ec);
  j["db_exists"] = current && stdfs::exists(*current / db::INDEX_FOLDER / db::DB_FILENAME, ec);
  j["suggested_default"] = path_utf8(db::default_master_path());
  return j;
}

// All checks come before init_orvane, so a refused name or path creates nothing.
ojson initialize_master(const std::string& path,
                        const std::optional<std::vector<std::string>>& libraries) {
  auto refuse = [](const std::string& why) {
    return MasterPathRefused("Could not initialize: " + why);
  };
  if (path.empty()) throw refuse("No folder was given.");
  // A name is a folder inside the new archive: "../x" or "/x" would lead out of it.
  for (const auto& name : libraries.value_or(std::vector<std::string>{}))
    if (auto problem = organizer::folder_name_problem(name)) throw refuse(*problem);
  stdfs::path target = resolve_path(expand_home(path));
  std::error_code ec;
  auto st = stdfs::status(target, ec);
  // A folder on a drive that is not there (or a mistyped parent) would otherwise be created from
  // scratch wherever the rest of the path happens to lead.
  if (st.type() == stdfs::file_type::not_found) {
    // Only the last folder may be missing: "D:/Photos/Archive" is accepted when "D:/Photos"
    // exists, and refused when it does not.
    if (!stdfs::is_directory(target.parent_path(), ec))
      throw refuse("The folder " + path_utf8(target.parent_path()) + " does not exist.");
  } else if (st.type() != stdfs::file_type::directory) {
    throw refuse(path_utf8(target) + " is not a folder.");
  }
  stdfs::path made;
  try {
    made = db::init_orvane(target, libraries);
  } catch (const std::exception& e) {
    throw refuse(e.what());
  }
  stdfs::path resolved = resolve_path(made);
  // Saved only once initialization has succeeded, so a failure leaves the previous preference in
  // place.
  db::save_master_preference(resolved);
  return restart_answer(resolved);
}

// Accepts only a folder that already holds an index file, and creates nothing itself. An empty
// path is refused even if the folder it resolves to has one.
ojson switch_master(const std::string& path) {
  stdfs::path target = resolve_path(expand_home(path));
  stdfs::path candidate = target / db::INDEX_FOLDER / db::DB_FILENAME;
  std::error_code ec;
  if (path.empty() || !stdfs::is_regular_file(candidate, ec))
    throw MasterPathRefused("No Orvane DB at " + path_utf8(candidate) +
                            ". Use Initialize to create one.");
  db::save_master_preference(target);
  return restart_answer(target);
}

}  // namespace orvane::maintenance
