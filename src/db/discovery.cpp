/*
 * Finds the archive database to open, and can create one when the search comes up empty. The
 * sources are tried in a fixed order: an explicit file, the ORVANE_PATH variable, the saved
 * preference, then the working directory and its parents. The first two are binding, so a miss
 * there ends the search, while a stale preference merely falls through to the next source. Setup
 * consults the same variable and preference again to choose where a new archive goes.
 */
#include "db/discovery.h"

#include <cstdlib>

#include "base/fs.h"
#include "base/log.h"
#include "db/paths.h"
#include "db/preferences.h"

namespace orvane::db {

namespace stdfs = std::filesystem;

static stdfs::path db_in(const stdfs::path& master) {
  return master / db::INDEX_FOLDER / db::DB_FILENAME;
}

std::optional<Discovered> discover_orvane(const std::optional<stdfs::path>& explicit_db) {
  std::error_code ec;
  if (explicit_db) {
    if (!stdfs::exists(*explicit_db, ec)) return std::nullopt;
    auto resolved = resolve_path(*explicit_db);
    Discovered d{std::nullopt, resolved};
    // A master is known only when the file sits in an index folder: /m/.orvane/orvane.db gives /m,
    // while /tmp/orvane.db leaves it unset.
    if (resolved.parent_path().filename() == db::INDEX_FOLDER)
      d.master = resolved.parent_path().parent_path();
    return d;
  }
  if (const char* env = std::getenv("ORVANE_PATH"); env && *env) {
    auto master = resolve_path(env);
    if (!stdfs::exists(db_in(master), ec)) return std::nullopt;
    return Discovered{master, db_in(master)};
  }
  if (auto pref = load_master_preference()) {
    auto master = resolve_path(*pref);
    if (stdfs::exists(db_in(master), ec)) return Discovered{master, db_in(master)};
  }
  auto cwd = stdfs::current_path(ec);
  if (!ec) {
    auto dir = cwd;
    for (int i = 0; i < 50; ++i) {
      if (stdfs::exists(db_in(dir), ec)) return Discovered{dir, db_in(dir)};
      if (dir == dir.root_path() || !dir.has_parent_path() || dir.parent_path() == dir) break;
      dir = dir.parent_path();
    }
    // Tried last: a bare database in the working directory itself, which has no master folder.
    if (stdfs::exists(cwd / db::DB_FILENAME, ec))
      return Discovered{std::nullopt, cwd / db::DB_FILENAME};
  }
  return std::nullopt;
}

stdfs::path default_master_path() {
  if (const char* env = std::getenv("ORVANE_PATH"); env && *env) return resolve_path(env);
  if (auto pref = load_master_preference()) return resolve_path(*pref);
  return resolve_path(home_dir() / "Master library");
}

Discovered discover_or_setup(const std::optional<stdfs::path>& explicit_db) {
  if (auto found = discover_orvane(explicit_db)) return *found;
  auto target = default_master_path();
  log_line("No Orvane folder found \xE2\x80\x94 initializing at " + target.string());
  auto master = db::init_orvane(target);
  return Discovered{master, db_in(master)};
}

}  // namespace orvane::db
