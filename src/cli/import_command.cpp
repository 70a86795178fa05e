// `orvane import`: the console's import of a folder or a .zip file into the archive.
#include <sqlite3.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/strings.h"
#include "cli/command_group.h"
#include "cli/commands.h"
#include "db/database.h"
#include "db/discovery.h"
#include "db/paths.h"
#include "organizer/import/job.h"
#include "organizer/import/pipeline.h"

namespace orvane::cli {

namespace fs = std::filesystem;

namespace {

const std::vector<std::string> MODES{"copy", "move"};
// The libraries a new archive gets (their slugs), named in the help before any archive exists.
const std::vector<std::string> NEW_ARCHIVE_SLUGS{"personal", "family"};

constexpr const char* DISCOVERY_HELP =
    "The archive is found as the agent finds it: the folder named by ORVANE_PATH; else the "
    "master folder saved in ~/.orvane/preferences.json; else the nearest of the working folder "
    "and its parents that holds .orvane/orvane.db; else orvane.db in the working folder. When "
    "none is found, a new archive with the libraries Personal and Family is created at "
    "ORVANE_PATH, the saved master folder or ~/Master library (a dry run creates nothing).\n\n"
    "Exit status: 0 when every file went in or was skipped (already in the archive, or thrown "
    "away before); 1 when a file failed or the import could not run; 2 for a wrong command "
    "line (unknown option or value, missing source, unknown library).";

std::optional<std::string> given(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

struct Options {
  std::string source;
  std::string label;
  std::string mode = "copy";
  bool move = false;
  std::string master;
  std::string library;
  bool dry_run = false;
  std::string db;
};

// Library slugs of an archive, read without changing anything in it (not even a migration);
// default first. Empty when it cannot be read.
std::vector<std::string> peek_library_slugs(const fs::path& db_path) {
  std::vector<std::string> slugs;
  // A path's "?", "#" or "%" would end or change the file name of the URI; a URI separates
  // folders with "/" on every system.
  std::string file;
  for (char ch : path_utf8(db_path)) {
    if (ch == '\\')
      file += '/';
    else if (ch == '?')
      file += "%3f";
    else if (ch == '#')
      file += "%23";
    else if (ch == '%')
      file += "%25";
    else
      file += ch;
  }
  // Read-only first; a WAL archive that no one has open has no shared-memory file to read through,
  // and then only the immutable form opens it.
  for (const char* how : {"mode=ro", "immutable=1"}) {
    sqlite3* c = nullptr;
    std::string uri = "file:" + file + "?" + how;
    int rc = sqlite3_open_v2(uri.c_str(), &c, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
    sqlite3_stmt* st = nullptr;
    if (rc == SQLITE_OK &&
        sqlite3_prepare_v2(c, "SELECT slug FROM libraries ORDER BY is_default DESC, id", -1, &st,
                           nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW)
        if (auto* t = sqlite3_column_text(st, 0))
          slugs.emplace_back(reinterpret_cast<const char*>(t));
    }
    sqlite3_finalize(st);
    sqlite3_close_v2(c);
    if (!slugs.empty()) break;
  }
  return slugs;
}

std::string library_help() {
  std::string text = "Slug of the library to import into (default: the archive's default library)";
  std::optional<db::Discovered> found;
  try {
    found = db::discover_orvane();
  } catch (const std::exception&) {
    // Only a help text hangs on it: an archive that cannot be looked at is named like a new one.
  }
  std::vector<std::string> slugs = found ? peek_library_slugs(found->db) : NEW_ARCHIVE_SLUGS;
  if (slugs.empty()) return text;
  text += found ? "; the archive at " + path_utf8(found->master.value_or(found->db)) + " has: "
                : "; a new archive has: ";
  return text + join(slugs, ", ");
}

// The archive's library slugs for an error message.
std::string known_slugs(db::Database& db) {
  std::vector<std::string> slugs;
  for (const auto& row : db.fetchall("SELECT slug FROM libraries ORDER BY is_default DESC, id"))
    slugs.push_back(row["slug"].as_text());
  return slugs.empty() ? "none" : join(slugs, ", ");
}

std::string elapsed_text(std::chrono::steady_clock::duration d) {
  double s = std::chrono::duration<double>(d).count();
  char buf[64];
  if (s < 60) {
    std::snprintf(buf, sizeof buf, "%.1f s", s);
  } else if (s < 3600) {
    auto whole = static_cast<long>(s);
    std::snprintf(buf, sizeof buf, "%ld min %02ld s", whole / 60, whole % 60);
  } else {
    auto whole = static_cast<long>(s);
    std::snprintf(buf, sizeof buf, "%ld h %02ld min", whole / 3600, (whole % 3600) / 60);
  }
  return buf;
}

// A dry run against an archive that does not exist yet counts against an empty stand-in made in
// the temporary folder, so that nothing appears where the real archive would go.
class StandInArchive {
 public:
  StandInArchive() {
    dir_ = fs::temp_directory_path() / ("orvane-dry-run-" + random_hex(8));
    std::FILE* before = set_log_stream(nullptr);  // its set-up is no news to the user
    try {
      db::init_orvane(dir_);
    } catch (...) {
      set_log_stream(before);
      remove();
      throw;
    }
    set_log_stream(before);
  }
  ~StandInArchive() { remove(); }
  StandInArchive(const StandInArchive&) = delete;
  StandInArchive& operator=(const StandInArchive&) = delete;
  fs::path db() const { return dir_ / db::INDEX_FOLDER / db::DB_FILENAME; }
  const fs::path& master() const { return dir_; }

 private:
  void remove() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

struct Line {
  const char* marker;
  std::string text;
};

Line outcome_line(const organizer::ImportCounters& c, bool dry_run) {
  switch (c.last_outcome) {
    case organizer::ItemOutcome::imported:
      return {"+", dry_run ? "would import" : "imported"};
    case organizer::ItemOutcome::duplicate:
      return {"=", "duplicate, already in the archive"};
    case organizer::ItemOutcome::deleted_before:
      return {"-", "thrown away before, skipped"};
    case organizer::ItemOutcome::error:
      return {"!", "error: " + c.last_error};
  }
  return {"?", ""};
}

int run_import(const Options& o) {
  // Standard output is the report; what the subsystems log goes beside it.
  set_log_stream(stderr);
  const auto started = std::chrono::steady_clock::now();
  const bool do_move = o.move || o.mode == "move";

  // Everything the user typed is checked before any archive is looked for or made.
  fs::path src_root = resolve_path(path_from_utf8(o.source));
  std::error_code ec;
  if (!fs::exists(src_root, ec))
    throw UsageError("Source path does not exist: " + path_utf8(src_root));
  if (!fs::is_directory(src_root, ec) && !organizer::is_zip(src_root))
    throw UsageError("Source path is not a folder or .zip file: " + path_utf8(src_root));
  std::optional<fs::path> master_override;
  if (!o.master.empty()) {
    master_override = resolve_path(path_from_utf8(o.master));
    if (!fs::is_directory(*master_override, ec))
      throw UsageError("Master path does not exist: " + path_utf8(*master_override));
  }

  // The archive.
  auto found = find_archive(o.db);
  std::unique_ptr<StandInArchive> stand_in;
  std::string archive_note;
  fs::path db_path;
  std::optional<fs::path> archive_master;
  if (found) {
    db_path = found->db;
    archive_master = found->master;
  } else if (o.dry_run) {
    stand_in = std::make_unique<StandInArchive>();
    db_path = stand_in->db();
    archive_master = db::default_master_path();
    archive_note = " (does not exist yet; a real run creates it)";
  } else {
    db::Discovered made = db::discover_or_setup();
    db_path = made.db;
    archive_master = made.master;
    archive_note = " (new)";
  }

  db::ScopedDatabase sdb(db_path);
  db::Database& db = *sdb;
  // Before the first write (the source's row): while another program imports, restores or
  // reorganizes this archive, nothing of this run is written at all.
  std::optional<organizer::ArchiveLock> archive_lock;
  if (!o.dry_run) archive_lock.emplace(db);
  std::optional<db::Row> library;
  fs::path master;
  std::string shown_root;
  if (master_override) {
    master = *master_override;
  } else {
    try {
      library = organizer::resolve_library(db, given(o.library));
    } catch (const organizer::LibraryError& e) {
      if (!o.library.empty())
        throw UsageError(std::string(e.what()) + ". This archive has: " + known_slugs(db));
      throw;
    }
    auto r = db::library_root_from_row(db, *library);
    if (!r)
      throw OrvaneError(
          "Library has no resolvable root. Set config.master_path and libraries.folder (or legacy "
          "root_path) first.");
    master = resolve_path(*r);
    if (!fs::exists(master, ec))
      throw OrvaneError("Library root does not exist: " + path_utf8(master));
    shown_root = path_utf8(master);
    if (stand_in && archive_master)
      shown_root = path_utf8(*archive_master / path_from_utf8((*library)["folder"].as_text()));
  }

  db::Row source;
  if (o.dry_run) {
    auto existing = db.fetchone(
        "SELECT * FROM sources WHERE source_type = 'local' AND root_path = ? ORDER BY id LIMIT 1",
        {path_text(src_root)});
    source = existing ? *existing
                      : db::Row::from({{"source_type", "local"},
                                       {"name", o.label.empty() ? path_text(src_root) : o.label},
                                       {"label", given(o.label)},
                                       {"root_path", path_text(src_root)},
                                       {"mode", "one_time"}});
  } else {
    source = organizer::get_or_create_source(db, src_root, "local", given(o.label), "one_time");
  }

  std::ostream& out = std::cout;
  out << "Archive:   " << (archive_master ? path_utf8(*archive_master) : path_utf8(db_path))
      << archive_note << "\n";
  out << "Source:    " << path_utf8(src_root) << "\n";
  if (library)
    out << "Library:   " << (*library)["name"].as_text() << " (" << (*library)["slug"].as_text()
        << ") at " << shown_root << "\n";
  else
    out << "Target:    " << path_utf8(master) << " (no library)\n";
  out << "Operation: " << (do_move ? "move" : "copy") << (o.dry_run ? " (dry run)" : "")
      << std::endl;

  // Counted before the run, which in move mode takes the media files away.
  const organizer::SourceCounts counts = organizer::count_source_files(src_root);
  struct Failure {
    std::string origin, reason;
  };
  std::vector<Failure> failures;
  auto progress = [&](int64_t processed, int64_t total, const std::string& current,
                      const organizer::ImportCounters& c) {
    Line line = outcome_line(c, o.dry_run);
    out << "  " << line.marker << " " << current << "  (" << processed << "/" << total << ")  "
        << line.text << std::endl;
    if (c.last_outcome == organizer::ItemOutcome::error)
      failures.push_back({c.last_origin.empty() ? current : c.last_origin, c.last_error});
  };
  organizer::ImportResult r = organizer::import_source_with_db(
      db, source, library, master, src_root, do_move, o.dry_run, progress);

  out << "\n";
  out << (o.dry_run ? "Would import:       " : "Imported new files: ") << r.imported << "\n";
  out << "Skipped duplicates: " << r.skipped_dup << "\n";
  out << "Thrown away before: " << r.skipped_deleted << "\n";
  out << "Non-media files:    " << counts.non_media << "\n";
  out << "Errors:             " << r.errors << "\n";
  out << "Elapsed:            " << elapsed_text(std::chrono::steady_clock::now() - started) << "\n";
  if (!failures.empty()) {
    out << "\nFailed files:\n";
    for (const auto& f : failures) out << "  " << f.origin << ": " << f.reason << "\n";
  }
  if (o.dry_run) out << "*** DRY RUN — no files or DB rows written ***\n";
  out.flush();
  return r.errors > 0 ? EXIT_FAILED : EXIT_OK;
}

}  // namespace

void add_import_command(CLI::App& app, CommandList& commands) {
  auto o = std::make_shared<Options>();
  auto* cmd = app.add_subcommand("import", "Import photos and videos from a folder or a .zip file");
  cmd->footer(DISCOVERY_HELP);
  cmd->add_option("source", o->source, "Folder or .zip file to import")->required();
  cmd->add_option("--mode", o->mode,
                  "How the files come in: copy (the source stays as it is) or move")
      ->check(CLI::IsMember(MODES))
      ->capture_default_str();
  cmd->add_flag("--move", o->move, "The same as --mode move");
  auto* library = cmd->add_option("--library", o->library, "Slug of the library to import into");
  // The archive is looked at only when this command is used, not for every console command.
  cmd->preparse_callback([library](std::size_t) { library->description(library_help()); });
  cmd->add_option("--label", o->label, "Label recorded for the source");
  cmd->add_option("--master", o->master, "Import into this existing folder instead of a library");
  cmd->add_flag("--dry-run", o->dry_run,
                "Show what would be imported; writes nothing, creates no archive");
  cmd->add_option("--db", o->db,
                  "Archive database to use instead of finding the archive (must exist)");
  commands.push_back({cmd, [o] { return run_import(*o); }});
}

}  // namespace orvane::cli
