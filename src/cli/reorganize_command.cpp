#include <CLI/CLI.hpp>
#include <filesystem>
#include <iostream>
#include <string>

#include "base/errors.h"
#include "base/fs.h"
#include "cli/command_group.h"
#include "cli/commands.h"
#include "db/database.h"
#include "db/discovery.h"
#include "maintenance/reorganize.h"

namespace orvane::cli {

namespace {

struct ReorganizeOptions {
  bool dry_run = false;
  bool purge_missing = false;
  bool report = false;
  std::string db;
};

ReorganizeOptions& options() {
  static ReorganizeOptions o;
  return o;
}

int run_reorganize_command() {
  auto& o = options();
  auto found = require_archive(o.db);
  db::ScopedDatabase db(found.db);
  auto on_progress = [](const std::string& phase, int64_t processed, int64_t total) {
    std::cout << "  " << phase << " " << processed;
    if (total > 0) std::cout << "/" << total;
    std::cout << std::endl;
  };
  auto report = maintenance::run_reorganize(*db, o.dry_run, o.purge_missing, on_progress);
  std::cout << (o.report ? report.to_json() : report.summary()).dump(2) << std::endl;
  return EXIT_OK;
}

}  // namespace

void add_reorganize_command(CLI::App& app, CommandList& commands) {
  auto& o = options();
  auto* cmd = app.add_subcommand(
      "reorganize",
      "Heal the archive's folders against its index (files are moved, never deleted)");
  cmd->add_flag("--dry-run", o.dry_run, "Report what would change without changing anything");
  cmd->add_flag("--purge-missing", o.purge_missing,
                "Move items whose files cannot be found to the trash");
  cmd->add_flag("--report", o.report, "Print every entry of the report, not only the counts");
  cmd->add_option("--db", o.db, "Archive database (default: the discovered archive)");
  commands.push_back({cmd, [] { return run_reorganize_command(); }});
}

}  // namespace orvane::cli
