/*
 * Turns what the database stores about libraries and media into absolute paths, and lays out a new
 * archive on disk. Lookups build on one another: a media row leads to its library, the library to
 * the master folder kept in the configuration, and a gap at one level either falls back to an
 * older style of location or ends in an absent result. init_orvane writes the configuration keys
 * and library rows that those lookups later read, so the two sides must agree on folder names and
 * keys.
 */
#include "db/paths.h"

#include "base/fs.h"
#include "base/log.h"
#include "base/strings.h"

namespace orvane::db {

namespace stdfs = std::filesystem;

std::string media_subfolder(const std::string& media_type) {
  return media_type == "video" ? VIDEO_FOLDER : PHOTO_FOLDER;
}

// Backslashes are turned round before the test, so "Originals\a.jpg" counts too. The trailing
// slash keeps a sibling such as "Originals2/a.jpg" out.
bool is_originals_rel(const std::optional<std::string>& rel_path) {
  if (!rel_path) return false;
  return replace_all(*rel_path, "\\", "/").starts_with("Originals/");
}

std::optional<stdfs::path> master_path(Database& db) {
  auto v = config_get(db, "master_path");
  if (!v || v->empty()) v = config_get(db, "orvane_path");
  if (!v || v->empty()) return std::nullopt;
  return path_from_utf8(*v);
}

// A folder below the master wins over the stored root_path, so the library follows when the master
// moves. The row must have been selected with both columns.
std::optional<stdfs::path> library_root_from_row(Database& db, const Row& lib) {
  auto master = master_path(db);
  auto folder = lib.get("folder").as_text();
  if (master && !folder.empty()) return *master / path_from_utf8(folder);
  auto root = lib.get("root_path").as_text();
  if (!root.empty()) return path_from_utf8(root);
  return std::nullopt;
}

std::optional<stdfs::path> library_root(Database& db, int64_t library_id) {
  auto lib = db.fetchone("SELECT id, folder, root_path FROM libraries WHERE id = ?", {library_id});
  if (!lib) return std::nullopt;
  return library_root_from_row(db, *lib);
}

std::optional<stdfs::path> thumb_dir_for_library(Database& db, int64_t library_id) {
  auto root = library_root(db, library_id);
  if (!root) return std::nullopt;
  return *root / THUMBS_FOLDER;
}

// A deleted item is looked for in the trash first, but only if a trashed path was recorded.
// Otherwise the library root plus the relative path is used, and the retrieval link comes last.
// The result is not checked for existence.
std::optional<stdfs::path> abs_path_for_row(Database& db, const Row& row) {
  if (!row.get("deleted_at").as_text().empty()) {
    auto trashed = row.get("trashed_path").as_text();
    if (!trashed.empty()) return path_from_utf8(trashed);
  }
  auto lib_id = row.get("library_id").opt_int();
  auto rel = row.get("rel_path").as_text();
  if (lib_id && !rel.empty()) {
    if (auto root = library_root(db, *lib_id))
      return *root / path_from_utf8(replace_all(rel, "\\", "/"));
  }
  auto link = row.get("retrieval_link").as_text();
  if (!link.empty()) return path_from_utf8(link);
  return std::nullopt;
}

std::optional<std::string> compute_rel_path(const stdfs::path& abs_path,
                                            const stdfs::path& library_folder) {
  std::error_code ec;
  // Both sides are made absolute and canonical first, because the comparison below is purely
  // textual and would be misled by links or "..".
  auto file = stdfs::weakly_canonical(stdfs::absolute(abs_path, ec), ec);
  if (ec) return std::nullopt;
  auto folder = stdfs::weakly_canonical(stdfs::absolute(library_folder, ec), ec);
  if (ec) return std::nullopt;
  auto rel = file.lexically_relative(folder);
  // Against /m/Personal, /m/Personal/Photos/a.jpg gives "Photos/a.jpg", while /m/Family/a.jpg
  // starts with ".." and is refused. The folder itself (".") has no relative path either.
  if (rel.empty() || rel == "." || *rel.begin() == "..") return std::nullopt;
  return rel.generic_string();
}

// Each run of other characters becomes a single dash, written only once a further letter or digit
// follows, so none trails: "Mom & Dad 2020!" gives "mom-dad-2020". Bytes outside ASCII count as
// symbols, and a name with nothing usable becomes "library".
std::string slugify(const std::string& name) {
  std::string lowered = to_lower(trim(name));
  std::string out;
  bool pending_dash = false;
  for (unsigned char c : lowered) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      if (pending_dash) out += '-';
      pending_dash = false;
      out += static_cast<char>(c);
    } else {
      pending_dash = true;
    }
  }
  // A leading run of symbols would otherwise leave a "-" at the front.
  while (!out.empty() && out.front() == '-') out.erase(out.begin());
  return out.empty() ? "library" : out;
}

stdfs::path init_orvane(const stdfs::path& target_in,
                        const std::optional<std::vector<std::string>>& names_in) {
  std::vector<std::string> names =
      names_in.value_or(std::vector<std::string>{"Personal", "Family"});
  stdfs::path target = resolve_path(target_in);
  stdfs::path db_file = target / INDEX_FOLDER / DB_FILENAME;
  // An existing database is left untouched and the requested names are ignored, so calling this
  // again on the same folder is harmless.
  if (stdfs::exists(db_file)) {
    log("init", "Already initialized: " + target.string() + " (" + db_file.string() + ")");
    return target;
  }
  stdfs::create_directories(target / INDEX_FOLDER);
  stdfs::create_directories(target / INDEX_FOLDER / "trash");
  Database db(db_file);
  db.connect();
  db.init_schema();
  // The archive is new and this connection its only user, so one Transaction may span the
  // folder creation.
  Transaction tx(db);
  config_set(db, "master_path", path_utf8(target));
  config_set(db, "orvane_path", path_utf8(target));
  std::vector<std::string> described;
  for (size_t i = 0; i < names.size(); ++i) {
    const auto& name = names[i];
    std::string base = slugify(name), slug = base;
    // Rows inserted earlier in this loop are visible to the query on the same connection, so
    // "Family" and "family!" get "family" and "family-2".
    for (int n = 2; db.fetchone("SELECT 1 FROM libraries WHERE slug = ?", {slug}); ++n)
      slug = base + "-" + std::to_string(n);
    stdfs::path lib = target / name;
    stdfs::create_directories(lib);
    stdfs::create_directories(lib / THUMBS_FOLDER);
    stdfs::create_directories(lib / PHOTO_FOLDER);
    stdfs::create_directories(lib / VIDEO_FOLDER);
    // The folder column holds the name relative to the master, as library_root_from_row expects.
    // The first name becomes the default library.
    db.execute(
        "INSERT INTO libraries (name, slug, folder, is_default, created_at) VALUES (?, ?, ?, ?, "
        "datetime('now'))",
        {name, slug, name, i == 0 ? 1 : 0});
    described.push_back(i == 0 ? name + " (default)" : name);
  }
  tx.commit();
  db.close();
  log("init", "Initialized Orvane at " + target.string() + " (" + db_file.string() +
                  "), libraries: " + join(described, ", "));
  return target;
}

std::vector<Row> list_sources(Database& db) {
  return db.fetchall(
      "SELECT id, source_type, name, label, root_path, mode, last_scan_at, total_files, created_at "
      "FROM sources ORDER BY id");
}

}  // namespace orvane::db
